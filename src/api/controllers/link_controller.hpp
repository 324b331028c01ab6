#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "domain/upload.hpp"
#include "http/router.hpp"

namespace uploader::services {
class UploadService;
}

namespace uploader::api {

// Reads an RFC 3339 instant from a JSON body field: a missing key or null leaves target unchanged;
// anything else that is not such a text is a 400 "ungültiger Request-Body".
Status readTimeField(const core::JsonFields& fields, std::string_view key, std::optional<core::Time>& target);

// The link with its counts, its state and (when not empty) the public base URL.
core::Json linkResponse(const domain::UploadLink& link, std::int64_t fileCount, std::int64_t completeCount,
                        const std::string& publicBaseURL);

class LinkController {
public:
    LinkController(std::shared_ptr<services::UploadService> uploads, std::string publicBaseURL)
        : uploads_(std::move(uploads)), publicBaseURL_(std::move(publicBaseURL)) {}

    Status List(http::Context& ctx) const;
    Status Create(http::Context& ctx) const;
    Status Get(http::Context& ctx) const;
    Status Files(http::Context& ctx) const;
    Status SetActive(http::Context& ctx) const;
    // PUT /api/v1/links/:id: label, note and expires_at, each changed only when the body has it.
    Status Update(http::Context& ctx) const;
    Status Delete(http::Context& ctx) const;
    Status PurgeFiles(http::Context& ctx) const;
    Status StorageOverview(http::Context& ctx) const;
    // GET /api/v1/health/storage: 200 ok, or 503 with the error text.
    Status StorageHealth(http::Context& ctx) const;

private:
    std::shared_ptr<services::UploadService> uploads_;
    std::string publicBaseURL_;
};

}  // namespace uploader::api
