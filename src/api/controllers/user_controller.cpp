/*
 * Handlers that manage user accounts and list roles. Path ID and body are parsed before the user
 * service is called, so a malformed request never reaches it. Results leave as JSON built by
 * domain::ToJson. Create and UpdateRoles also tell the service which user is asking.
 */
#include "api/controllers/user_controller.hpp"

#include "api/controllers/request_body.hpp"
#include "api/errors.hpp"
#include "api/middlewares/auth.hpp"
#include "services/user_service.hpp"

namespace uploader::api {

Status UserController::List(http::Context& ctx) const {
    auto users = users_->ListUsers();
    // Goes out without mapServiceError, so an error that carries no status of its own ends as a
    // 500 in jsonErrorHandler.
    if (!users) return fail(users.error());
    core::Json out = core::Json::array();
    for (const auto& u : *users) out.push_back(domain::ToJson(u));
    return ctx.JSON(out);
}

Status UserController::Get(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    auto user = users_->GetUser(*id);
    if (!user) return fail(mapServiceError(user.error()));
    return ctx.JSON(domain::ToJson(*user));
}

Status UserController::Create(http::Context& ctx) const {
    auto body = parseBody(ctx);
    if (!body) return fail(body.error());
    services::NewUser input;
    const core::JsonFields fields(*body, "controllers.createUserRequest");
    // The pointers let Read write straight into input, and the first refused field ends the
    // request. The braced list compiles only when its pairs share one type, so a field of another
    // type needs its own Read.
    for (auto [key, target] : {std::pair{"username", &input.Username}, std::pair{"email", &input.Email},
                               std::pair{"password", &input.Password}, std::pair{"first_name", &input.FirstName},
                               std::pair{"last_name", &input.LastName}}) {
        if (auto r = bodyField(fields.Read(key, *target)); !r) return r;
    }
    if (auto r = bodyField(fields.Read("roles", input.Roles)); !r) return r;

    const auto caller = CurrentUser(ctx);
    // The service gets a plain pointer, null when nobody is signed in; the local shared_ptr keeps
    // the user alive during the call.
    auto user = users_->CreateUser(caller.get(), input);
    if (!user) return fail(mapServiceError(user.error()));
    return ctx.JSON(domain::ToJson(*user), 201);
}

Status UserController::UpdateRoles(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    auto body = parseBody(ctx);
    if (!body) return fail(body.error());
    std::vector<std::string> roles;
    const core::JsonFields fields(*body, "controllers.updateRolesRequest");
    if (auto r = bodyField(fields.Read("roles", roles)); !r) return r;

    const auto caller = CurrentUser(ctx);
    auto user = users_->UpdateUserRoles(caller.get(), *id, roles);
    if (!user) return fail(mapServiceError(user.error()));
    return ctx.JSON(domain::ToJson(*user));
}

Status UserController::Delete(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    if (auto r = users_->DeleteUser(*id); !r) return fail(mapServiceError(r.error()));
    // A 204 has no body, so only the status is set and the empty Status reports success.
    ctx.res.status = 204;
    return {};
}

Status UserController::ListRoles(http::Context& ctx) const {
    auto roles = users_->ListRoles();
    if (!roles) return fail(roles.error());
    core::Json out = core::Json::array();
    for (const auto& r : *roles) out.push_back(domain::ToJson(r));
    return ctx.JSON(out);
}

}  // namespace uploader::api
