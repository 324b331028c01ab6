/*
 * Reads and changes the notification settings of one link. Both handlers take the link ID from the
 * route, call the notification service and return its view as JSON, with service errors mapped to
 * HTTP ones. An update first gathers the wanted changes as optionals, so the service can tell a
 * field left out from one set to an empty value.
 */
#include "api/controllers/notification_controller.hpp"

#include "api/controllers/request_body.hpp"
#include "api/errors.hpp"
#include "services/notification_service.hpp"

namespace uploader::api {

namespace {

// A field that changes only when the body has it (not null).
template <class T>
Status readChanged(const core::JsonFields& fields, std::string_view key, std::optional<T>& target) {
    const core::Json* v = fields.Find(key);
    if (v == nullptr || v->is_null()) return {};
    // Reads into a fresh value first, so a failed read leaves target empty. An empty webhook_url
    // counts as a change; null does not.
    T value{};
    if (auto r = bodyField(fields.Read(key, value)); !r) return r;
    target = std::move(value);
    return {};
}

}  // namespace

Status NotificationController::Get(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    auto view = notifications_->Get(*id);
    if (!view) return fail(mapServiceError(view.error()));
    return ctx.JSON(services::ToJson(*view));
}

Status NotificationController::Update(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    auto body = parseBody(ctx);
    if (!body) return fail(body.error());
    services::NotificationChange change;
    std::optional<bool> rotate;
    const core::JsonFields fields(*body, "controllers.linkNotificationsRequest");
    if (auto r = readChanged(fields, "notify_email", change.notifyEmail); !r) return r;
    if (auto r = readChanged(fields, "notify_addresses", change.notifyAddresses); !r) return r;
    if (auto r = readChanged(fields, "webhook_url", change.webhookURL); !r) return r;
    if (auto r = readChanged(fields, "rotate_webhook_secret", rotate); !r) return r;
    // Rotation is a plain yes or no for the service, so a missing key or null means no.
    change.rotateSecret = rotate.value_or(false);
    auto view = notifications_->Update(*id, change);
    if (!view) return fail(mapServiceError(view.error()));
    return ctx.JSON(services::ToJson(*view));
}

}  // namespace uploader::api
