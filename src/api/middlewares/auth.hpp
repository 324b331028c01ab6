#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace uploader::api {

// The signed-in caller as the guards and controllers see it. The user record of the identity
// services implements it.
class Principal {
public:
    virtual ~Principal() = default;
    virtual std::int64_t ID() const = 0;
    virtual const std::string& Username() const = 0;
    // Exact, case-sensitive match of a permission code.
    virtual bool HasPermission(std::string_view code) const = 0;
};

// Request locals key of the principal.
inline constexpr const char* UserLocalKey = "auth.user";

// The principal stored in the request, or nullptr when none (or something else) is stored there.
std::shared_ptr<const Principal> CurrentUser(const http::Context& ctx);
void SetCurrentUser(http::Context& ctx, std::shared_ptr<const Principal> user);

// 401 "Anmeldung erforderlich" without a principal.
http::Handler RequireAuth();
// 401 without a principal, 403 "fehlende Berechtigung: <code>" without the permission.
http::Handler RequirePermission(std::string code);

}  // namespace uploader::api
