/*
 * Answers the HTTP requests that list, create and revoke API keys. Each handler reads its input
 * from the request context, calls the service behind apiKeys_ and passes a service error through
 * mapServiceError. Only creation needs keyExpiry, which turns a number of days into an instant
 * before the service is called.
 */
#include "api/controllers/api_key_controller.hpp"

#include <ctime>

#include <fmt/format.h>

#include "api/controllers/request_body.hpp"
#include "api/errors.hpp"
#include "api/middlewares/auth.hpp"
#include "domain/api_key.hpp"
#include "services/api_key_service.hpp"

namespace uploader::api {

// Zero or negative days give an empty optional, not an error.
Result<std::optional<core::Time>> keyExpiry(const core::Time& now, std::int64_t days) {
    if (days <= 0) return std::optional<core::Time>();
    if (days > MaxKeyValidityDays) {
        return fail(ValidationError(fmt::format("expires_in_days darf höchstens {} sein", MaxKeyValidityDays)));
    }
    const auto sinceEpoch = now.at.time_since_epoch();
    // time_t holds whole seconds, so the fraction is split off here and added back after mktime.
    // floor keeps it non-negative even before 1970.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto fraction = sinceEpoch - seconds;
    std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&t, &local);
    // mktime normalises the day overflow into months and years and picks the offset valid then.
    local.tm_mday += static_cast<int>(days);
    // localtime_r set this flag for today. Kept at 0 from winter, 12:00 plus 180 days could come
    // out as 13:00 summer time; -1 keeps the wall clock at 12:00.
    local.tm_isdst = -1;
    const std::time_t later = std::mktime(&local);
    const core::TimePoint at{std::chrono::seconds(later) + fraction};
    return std::optional<core::Time>(core::InLocal(at));
}

Status APIKeyController::List(http::Context& ctx) const {
    auto keys = apiKeys_->List();
    if (!keys) return fail(mapServiceError(keys.error()));
    // Starting from an array makes an empty list encode as [] instead of null.
    core::Json out = core::Json::array();
    for (const auto& k : *keys) out.push_back(domain::ToJson(k));
    return ctx.JSON(out);
}

Status APIKeyController::Create(http::Context& ctx) const {
    auto body = parseBody(ctx);
    if (!body) return fail(body.error());
    std::string name;
    std::string scope;
    std::int64_t days = 0;
    const core::JsonFields fields(*body, "controllers.createKeyRequest");
    if (auto r = bodyField(fields.Read("name", name)); !r) return r;
    if (auto r = bodyField(fields.Read("scope", scope)); !r) return r;
    if (auto r = bodyField(fields.Read("expires_in_days", days)); !r) return r;
    if (name.empty()) return fail(Error::Status(400, "name ist erforderlich"));

    auto expiry = keyExpiry(core::Now(), days);
    if (!expiry) return fail(mapServiceError(expiry.error()));
    // The user is looked up last, so a bad body or expiry is reported before a missing login.
    const auto user = CurrentUser(ctx);
    if (!user) return fail(Error::Status(401, "Anmeldung erforderlich"));
    auto created = apiKeys_->Create(name, user->ID, scope, *expiry);
    if (!created) return fail(mapServiceError(created.error()));
    core::Json out = core::Json::object();
    out["key"] = created->Key;
    out["api_key"] = domain::ToJson(created->APIKey);
    return ctx.JSON(out, 201);
}

Status APIKeyController::Revoke(http::Context& ctx) const {
    auto id = paramID(ctx);
    if (!id) return fail(id.error());
    if (auto r = apiKeys_->Revoke(*id); !r) return fail(mapServiceError(r.error()));
    ctx.res.status = 204;
    return {};
}

}  // namespace uploader::api
