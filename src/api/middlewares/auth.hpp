#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "domain/user.hpp"
#include "http/router.hpp"

namespace uploader::services {
class APIKeyService;
class AuthService;
}  // namespace uploader::services

namespace uploader::api {

// Request locals key of the signed-in user (loaded with roles and permissions for this request).
inline constexpr const char* UserLocalKey = "auth.user";

// The user stored in the request, or nullptr when none (or something else) is stored there.
std::shared_ptr<const domain::User> CurrentUser(const http::Context& ctx);
void SetCurrentUser(http::Context& ctx, std::shared_ptr<const domain::User> user);

// False for exactly "GET", "HEAD" and "OPTIONS".
bool isMutating(std::string_view method);

// X-API-Key (when present and non-empty) decides alone; otherwise "Bearer <token>". A valid key or
// token stores its user; an invalid one leaves the request anonymous. A read-only key on a mutating
// method fails with 403 "API-Key hat nur Lese-Rechte (scope: read)". Absent services are skipped.
http::Handler Authenticate(std::shared_ptr<services::APIKeyService> apiKeys, std::shared_ptr<services::AuthService> auth);

// 401 "Anmeldung erforderlich" without a signed-in user.
http::Handler RequireAuth();
// 401 without a signed-in user, 403 "fehlende Berechtigung: <code>" without the permission.
http::Handler RequirePermission(std::string code);

}  // namespace uploader::api
