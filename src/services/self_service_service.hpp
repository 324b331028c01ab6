#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "domain/self_service_code.hpp"
#include "domain/upload.hpp"

namespace uploader::storage {
class SelfServiceRepository;
}

namespace uploader::services {

class UploadService;

inline constexpr std::size_t MinCodePasswordBytes = 8;
inline constexpr std::int64_t DefaultLinkTTLHours = 24;

// What a code is created or updated with.
struct CodeInput {
    std::string Label;
    std::string Password;
    std::string BaseTargetDir;
    std::int64_t LinkTTLHours = 0;
    bool Active = false;
    std::optional<core::Time> ExpiresAt;
};

// The visitor's link from the start page, and whether an earlier start of the day had minted it.
struct StartedLink {
    domain::UploadLink link;
    bool reused = false;
};

// Start-page passwords and the links they mint.
class SelfServiceService {
public:
    // dummyHash: checked against when no code matches, so that a refusal costs as much as a success.
    SelfServiceService(std::shared_ptr<storage::SelfServiceRepository> codes, std::shared_ptr<UploadService> uploads,
                       std::string dummyHash);
    // Hashes its dummy text once; fails when that hash cannot be made.
    static Result<std::shared_ptr<SelfServiceService>> Create(std::shared_ptr<storage::SelfServiceRepository> codes,
                                                               std::shared_ptr<UploadService> uploads);

    storage::SelfServiceRepository& Codes() const { return *codes_; }

    // The visitor's personal link: ErrNameRequired, ErrStartDenied, or the link. The same name with the
    // same code on the same day leads to the same link while it is usable; otherwise a new one is minted.
    Result<StartedLink> Start(const std::string& name, const std::string& password);
    Result<domain::SelfServiceCode> Create(const CodeInput& in);
    Result<domain::SelfServiceCode> Update(std::int64_t id, const CodeInput& in);
    // ErrCodeNotFound when there is none.
    Status Delete(std::int64_t id);
    Result<std::vector<domain::SelfServiceCode>> List();

private:
    std::shared_ptr<storage::SelfServiceRepository> codes_;
    std::shared_ptr<UploadService> uploads_;
    std::string dummyHash_;
};

// "%s-%s" of the slug of the name and the local date (YYYY-MM-DD) of now.
std::string mintedFolderName(const std::string& name, const core::Time& now);

}  // namespace uploader::services
