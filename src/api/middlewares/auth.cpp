#include "api/middlewares/auth.hpp"

#include <any>

namespace uploader::api {

std::shared_ptr<const Principal> CurrentUser(const http::Context& ctx) {
    const std::any* value = ctx.Local(UserLocalKey);
    if (value == nullptr) return nullptr;
    if (const auto* user = std::any_cast<std::shared_ptr<const Principal>>(value)) return *user;
    return nullptr;
}

void SetCurrentUser(http::Context& ctx, std::shared_ptr<const Principal> user) {
    ctx.SetLocal(UserLocalKey, std::move(user));
}

http::Handler RequireAuth() {
    return [](http::Context& ctx) -> Status {
        if (!CurrentUser(ctx)) return fail(Error::Status(401, "Anmeldung erforderlich"));
        return ctx.Next();
    };
}

http::Handler RequirePermission(std::string code) {
    return [code = std::move(code)](http::Context& ctx) -> Status {
        const auto user = CurrentUser(ctx);
        if (!user) return fail(Error::Status(401, "Anmeldung erforderlich"));
        if (!user->HasPermission(code)) return fail(Error::Status(403, "fehlende Berechtigung: " + code));
        return ctx.Next();
    };
}

}  // namespace uploader::api
