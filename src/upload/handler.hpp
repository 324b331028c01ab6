#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "http/router.hpp"
#include "logging/logger.hpp"
#include "upload/expiry.hpp"
#include "upload/tus_handler.hpp"
#include "upload/upload_locks.hpp"

namespace uploader::services {
class UploadService;
class SettingsService;
class SecurityService;
}  // namespace uploader::services

namespace uploader::upload {

struct Deps {
    std::shared_ptr<services::UploadService> Uploads;
    std::shared_ptr<services::SettingsService> Settings;
    std::shared_ptr<services::SecurityService> Security;
    std::string StagingDir;
    std::string BasePath;
    std::string PublicBaseURL;
    std::int64_t MaxUploadBytes = 0;
    std::shared_ptr<const logging::Logger> Logger;  // empty: the process's default logger
    std::optional<UploadLocks::Shared> SharedLock;   // set: other instances share the uploads
};

// The upload endpoint: our tus server with the admission and completion rules of upload links.
class Handler {
public:
    static Result<std::unique_ptr<Handler>> New(Deps deps);

    // Mount for every method on /api/v1/upload/tus and below, as a streaming route.
    http::Handler HTTPHandler() { return tus_->HTTPHandler(); }

    // Removes what abandoned uploads left in staging once the expiry setting has passed: uploads
    // without a new byte, info files without a record, records without staging files, hash states
    // and data without an info file. Uploads a request holds are left alone. Logs each removal; stops
    // between two uploads once stop is requested.
    void CleanUpStaging(std::stop_token stop = {});
    // Uploads in staging, their bytes and the oldest last activity.
    StagingUsage Usage() const;

private:
    explicit Handler(Deps deps);

    std::expected<Admission, HookResponse> preCreate(const CreateEvent& event);
    std::optional<HookResponse> preFinish(const FinishEvent& event);
    Result<std::optional<CompletedUpload>> completed(const std::string& id) const;
    // The limit of the current settings; the one at start-up when they cannot be read.
    std::int64_t maxUploadBytes() const;
    // The expiry setting; zero (never) when the settings cannot be read.
    std::chrono::hours expiry() const;
    // An upload that expired in front of a request: its "uploading" record goes.
    void expired(const std::string& id);
    // Notes in the upload's info file where its data file is about to be moved, with its checksum.
    Status recordPlacement(const std::string& id, const std::string& candidate, const std::string& checksum, bool checksummed);
    // Completes the record of a placed upload, then removes its info file.
    std::optional<HookResponse> finishPlaced(const FinishEvent& event, const std::string& placed, const std::string& computed,
                                             bool checksummed);

    Deps deps_;
    std::shared_ptr<const logging::Logger> log_;
    std::unique_ptr<TusHandler> tus_;
};

}  // namespace uploader::upload
