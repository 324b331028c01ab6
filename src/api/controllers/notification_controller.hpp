#pragma once

#include <memory>

#include "core/error.hpp"
#include "http/router.hpp"

namespace uploader::services {
class NotificationService;
}

namespace uploader::api {

// GET and PUT /api/v1/links/:id/notifications: a link's mail and webhook notifications and its
// recent deliveries.
class NotificationController {
public:
    explicit NotificationController(std::shared_ptr<services::NotificationService> notifications)
        : notifications_(std::move(notifications)) {}

    Status Get(http::Context& ctx) const;
    // Changes only the fields the body has: notify_email, notify_addresses, webhook_url and
    // rotate_webhook_secret. The answer carries webhook_secret once, when this request made one.
    Status Update(http::Context& ctx) const;

private:
    std::shared_ptr<services::NotificationService> notifications_;
};

}  // namespace uploader::api
