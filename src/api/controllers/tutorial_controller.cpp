/*
 * Handlers that list tutorial steps, mark one as done for the signed-in user and change a step's
 * texts. Input is checked before the tutorial service is called, and the outcome leaves as JSON,
 * as an empty 204 or as an error.
 */
#include "api/controllers/tutorial_controller.hpp"

#include "api/controllers/request_body.hpp"
#include "api/errors.hpp"
#include "api/middlewares/auth.hpp"
#include "services/tutorial_service.hpp"

namespace uploader::api {

Status TutorialController::ListSteps(http::Context& ctx) const {
    const auto user = CurrentUser(ctx);
    // Listing works without a signed-in user: the service then gets user ID 0.
    auto steps = tutorial_->ListSteps(user ? user->ID : 0);
    if (!steps) return fail(steps.error());
    core::Json out = core::Json::array();
    for (const auto& s : *steps) out.push_back(services::ToJson(s));
    return ctx.JSON(out);
}

Status TutorialController::CompleteStep(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    const auto user = CurrentUser(ctx);
    // The path ID was parsed first, so a malformed one gives 400 here even when nobody is signed
    // in.
    if (!user) return fail(Error::Status(401, "Anmeldung erforderlich"));
    if (auto r = tutorial_->CompleteStep(user->ID, *id); !r) return fail(mapServiceError(r.error()));
    ctx.res.status = 204;
    return {};
}

Status TutorialController::UpdateStep(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    auto body = parseBody(ctx);
    if (!body) return fail(body.error());
    std::string title;
    std::string text;
    const core::JsonFields fields(*body, "controllers.updateStepRequest");
    if (auto r = bodyField(fields.Read("title", title)); !r) return r;
    if (auto r = bodyField(fields.Read("body", text)); !r) return r;
    auto step = tutorial_->UpdateStep(*id, title, text);
    if (!step) return fail(mapServiceError(step.error()));
    return ctx.JSON(domain::ToJson(*step));
}

}  // namespace uploader::api
