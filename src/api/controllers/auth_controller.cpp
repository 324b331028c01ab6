/*
 * Signs users in with name and password and returns the profile of the user behind the current
 * request. Login hands both values to the auth service and answers with a token and the profile;
 * Me relies on the user already attached to the request context. Both build the profile through
 * toProfile, so a client can read it the same way after login and after a reload.
 */
#include "api/controllers/auth_controller.hpp"

#include "api/controllers/request_body.hpp"
#include "api/middlewares/auth.hpp"
#include "core/sentinels.hpp"
#include "metrics/registry.hpp"
#include "services/auth_service.hpp"
#include "services/security_service.hpp"

namespace uploader::api {

core::Json toProfile(const domain::User& user) {
    core::Json j = core::Json::object();
    j["id"] = user.ID;
    j["username"] = user.Username;
    j["email"] = user.Email;
    j["first_name"] = user.FirstName;
    j["last_name"] = user.LastName;
    j["display_name"] = user.FullName();
    j["roles"] = user.RoleNames();
    const auto codes = user.PermissionCodes();
    j["permissions"] = codes.empty() ? core::Json(nullptr) : core::Json(codes);
    return j;
}

Status AuthController::Login(http::Context& ctx) const {
    auto body = parseBody(ctx);
    if (!body) return fail(body.error());
    std::string username;
    std::string password;
    const core::JsonFields fields(*body, "controllers.loginRequest");
    if (auto r = bodyField(fields.Read("username", username)); !r) return r;
    if (auto r = bodyField(fields.Read("password", password)); !r) return r;
    // Stops before the auth service, so an incomplete form is neither counted nor recorded as a
    // failed login.
    if (username.empty() || password.empty()) {
        return fail(Error::Status(400, "username und password sind erforderlich"));
    }

    auto result = auth_->Login(username, password);
    if (!result) {
        // Both cases get the same 401 text, so the answer does not reveal that an account exists
        // but is disabled. Other errors are passed on unchanged and do not count against the
        // client's IP.
        if (is(result.error(), ErrInvalidCredentials) || is(result.error(), ErrUserDisabled)) {
            metrics::Global().loginsFailed.Inc();
            if (security_) {
                security_->RecordFailure(ctx.req.clientIP, services::KindBadPassword, services::DetailAdminLogin);
            }
            return fail(Error::Status(401, "ungültige Anmeldedaten"));
        }
        return fail(result.error());
    }
    core::Json out = core::Json::object();
    out["token"] = result->Token;
    out["user"] = toProfile(result->User);
    return ctx.JSON(out);
}

Status AuthController::Me(http::Context& ctx) const {
    const auto user = CurrentUser(ctx);
    if (!user) return fail(Error::Status(401, "Anmeldung erforderlich"));
    return ctx.JSON(toProfile(*user));
}

}  // namespace uploader::api
