/*
 * Finds out who sends a request and guards routes by it. Authenticate stores the user in the
 * request's locals; RequireAuth and RequirePermission only read it back through CurrentUser, so
 * Authenticate has to run before them. It lets anonymous requests pass and leaves the 401 to these
 * guards.
 */
#include "api/middlewares/auth.hpp"

#include <any>

#include "services/api_key_service.hpp"
#include "services/auth_service.hpp"

namespace uploader::api {

namespace {

constexpr std::string_view kBearer = "Bearer ";

}  // namespace

std::shared_ptr<const domain::User> CurrentUser(const http::Context& ctx) {
    const std::any* value = ctx.Local(UserLocalKey);
    if (value == nullptr) return nullptr;
    // The pointer form of any_cast gives null on another type instead of throwing. The type must
    // match exactly: a shared_ptr to a non-const User would not be found, which is why
    // SetCurrentUser fixes the parameter type.
    if (const auto* user = std::any_cast<std::shared_ptr<const domain::User>>(value)) return *user;
    return nullptr;
}

void SetCurrentUser(http::Context& ctx, std::shared_ptr<const domain::User> user) {
    ctx.SetLocal(UserLocalKey, std::move(user));
}

// Any method not named here counts as mutating, unknown ones included, so a read-only key is
// refused for them.
bool isMutating(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

http::Handler Authenticate(std::shared_ptr<services::APIKeyService> apiKeys, std::shared_ptr<services::AuthService> auth) {
    return [apiKeys = std::move(apiKeys), auth = std::move(auth)](http::Context& ctx) -> Status {
        const std::string_view key = ctx.req.Header("X-API-Key");
        if (!key.empty()) {
            if (apiKeys) {
                if (auto valid = apiKeys->Validate(key)) {
                    // Checked before the user is stored; the failure ends the chain, so no later
                    // handler runs.
                    if (valid->APIKey.IsReadOnly() && isMutating(ctx.req.method)) {
                        return fail(Error::Status(403, "API-Key hat nur Lese-Rechte (scope: read)"));
                    }
                    SetCurrentUser(ctx, std::move(valid->User));
                }
            }
            // Reached for an invalid key too, and without a key service: the Authorization header
            // is then not consulted.
            return ctx.Next();
        }
        const std::string_view authorization = ctx.req.Header("Authorization");
        if (auth && authorization.starts_with(kBearer)) {
            if (auto user = auth->ValidateToken(authorization.substr(kBearer.size()))) {
                SetCurrentUser(ctx, std::make_shared<const domain::User>(std::move(*user)));
            }
        }
        return ctx.Next();
    };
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
        // Also protects the dereference below, so this guard works without RequireAuth in front of
        // it.
        if (!user) return fail(Error::Status(401, "Anmeldung erforderlich"));
        if (!user->HasPermission(code)) return fail(Error::Status(403, "fehlende Berechtigung: " + code));
        return ctx.Next();
    };
}

}  // namespace uploader::api
