/*
 * Declares the handlers for user accounts and roles; they keep no data between requests and work
 * through one shared service.
 */
#pragma once

#include <memory>

#include "http/router.hpp"

namespace uploader::services {
// The header needs only the name for its shared_ptr.
class UserService;
}

namespace uploader::api {

class UserController {
public:
    explicit UserController(std::shared_ptr<services::UserService> users) : users_(std::move(users)) {}

    // GET /api/v1/users
    Status List(http::Context& ctx) const;
    // GET /api/v1/users/:id
    Status Get(http::Context& ctx) const;
    // POST /api/v1/users
    Status Create(http::Context& ctx) const;
    // PUT /api/v1/users/:id/roles
    Status UpdateRoles(http::Context& ctx) const;
    // DELETE /api/v1/users/:id
    Status Delete(http::Context& ctx) const;
    // GET /api/v1/roles
    Status ListRoles(http::Context& ctx) const;

private:
    // The handlers dereference this without a check, so it must not be null.
    std::shared_ptr<services::UserService> users_;
};

}  // namespace uploader::api
