/*
 * Declares the handler that passes system information from the shared service to HTTP clients.
 */
#pragma once

#include <memory>

#include "http/router.hpp"
#include "services/system_service.hpp"

namespace uploader::api {

class SystemController {
public:
    explicit SystemController(std::shared_ptr<services::SystemService> system) : system_(std::move(system)) {}

    // GET /api/v1/system/info
    Status Info(http::Context& ctx) const;

private:
    // Must not be null, since Info calls through it unchecked.
    std::shared_ptr<services::SystemService> system_;
};

}  // namespace uploader::api
