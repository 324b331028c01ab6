/*
 * Answers the system info request with the system service's report as JSON.
 */
#include "api/controllers/system_controller.hpp"

namespace uploader::api {

Status SystemController::Info(http::Context& ctx) const { return ctx.JSON(system_->Info()); }

}  // namespace uploader::api
