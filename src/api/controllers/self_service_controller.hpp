#pragma once

#include <cstdint>
#include <memory>

#include "core/error.hpp"
#include "http/router.hpp"

namespace uploader::services {
class SelfServiceService;
class UploadService;
class SecurityService;
struct LinkWithFiles;
}  // namespace uploader::services

namespace uploader::api {

// Staff management of start-page passwords.
class SelfServiceController {
public:
    SelfServiceController(std::shared_ptr<services::SelfServiceService> codes,
                          std::shared_ptr<services::UploadService> uploads)
        : codes_(std::move(codes)), uploads_(std::move(uploads)) {}

    Status List(http::Context& ctx) const;
    Status Create(http::Context& ctx) const;
    Status Update(http::Context& ctx) const;
    Status Delete(http::Context& ctx) const;

private:
    std::shared_ptr<services::SelfServiceService> codes_;
    std::shared_ptr<services::UploadService> uploads_;
};

// The two endpoints open to everyone: the start page and the link view.
class PublicController {
public:
    PublicController(std::shared_ptr<services::SelfServiceService> selfService,
                     std::shared_ptr<services::UploadService> uploads,
                     std::shared_ptr<services::SecurityService> security)
        : selfService_(std::move(selfService)), uploads_(std::move(uploads)), security_(std::move(security)) {}

    // POST /api/v1/self-service/start
    Status Start(http::Context& ctx) const;
    // GET /api/v1/upload/:token
    Status LinkInfo(http::Context& ctx) const;
    // The same answer for a link already resolved (a quick route's lookup), with the current size limit.
    static Status LinkInfoOf(http::Context& ctx, const services::LinkWithFiles& view, std::int64_t maxUploadBytes);

private:
    std::shared_ptr<services::SelfServiceService> selfService_;
    std::shared_ptr<services::UploadService> uploads_;
    std::shared_ptr<services::SecurityService> security_;
};

}  // namespace uploader::api
