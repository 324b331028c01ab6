#pragma once

#include <memory>

#include "core/json.hpp"
#include "domain/user.hpp"
#include "http/router.hpp"

namespace uploader::services {
class AuthService;
class SecurityService;
}  // namespace uploader::services

namespace uploader::api {

// The profile of a user as login and "me" return it: id, username, email, first_name, last_name,
// display_name, roles (names) and permissions (distinct codes, null when none).
core::Json toProfile(const domain::User& user);

class AuthController {
public:
    // security may be absent; failures are then not recorded.
    AuthController(std::shared_ptr<services::AuthService> auth, std::shared_ptr<services::SecurityService> security)
        : auth_(std::move(auth)), security_(std::move(security)) {}

    // POST /api/v1/auth/login
    Status Login(http::Context& ctx) const;
    // GET /api/v1/auth/me
    Status Me(http::Context& ctx) const;

private:
    std::shared_ptr<services::AuthService> auth_;
    std::shared_ptr<services::SecurityService> security_;
};

}  // namespace uploader::api
