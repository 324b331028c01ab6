// Admin endpoints for runtime settings, IP blocks, the security event log and the test mail. Settings
// answers say only whether a password is stored, never the password; an update (or a test mail with
// form values) missing a key leaves that setting at its zero value for the rules to judge.
#include "api/controllers/security_controller.hpp"

#include <charconv>

#include "api/errors.hpp"
#include "domain/settings_columns.hpp"

namespace uploader::api {

namespace {

Error badBody() { return Error::Status(400, "ungültiger Request-Body"); }

// Reads the update request into a settings record, new passwords in their members; a missing key
// stays at its zero value.
Result<domain::Settings> parseUpdate(std::string_view body) {
    auto json = core::ParseJSON(body);
    if (!json) return fail(badBody());
    const core::JsonFields f(*json, "controllers.updateSettingsRequest");
    domain::Settings change;
    if (!f.CheckObject() || !domain::ReadChange(f, change)) return fail(badBody());
    return change;
}

// Go's strconv.Atoi: optional sign, decimal digits, within 64 bits.
std::optional<std::int64_t> atoi(std::string_view s) {
    const bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

core::Json SettingsResponse(const domain::Settings& s) {
    core::Json j = domain::ToJson(s);
    for (const auto& c : domain::SettingsColumns) {
        if (c.IsSecret()) j[std::string(c.secret.storedKey)] = !(s.*c.Text()).empty();
    }
    return j;
}

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view name) {
    std::size_t start = 0;
    while (start <= rawQuery.size()) {
        const std::size_t amp = rawQuery.find('&', start);
        const std::string_view pair =
            rawQuery.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const std::size_t eq = pair.find('=');
        std::string key = http::PercentDecode(pair.substr(0, eq));
        if (key == name) {
            std::string value = eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
            for (char& c : value) c = c == '+' ? ' ' : c;
            return http::PercentDecode(value);
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return std::nullopt;
}

Status SecurityController::GetSettings(http::Context& ctx) const {
    auto s = settings_->Get();
    if (!s) return fail(s.error());
    return ctx.JSON(SettingsResponse(*s));
}

Status SecurityController::UpdateSettings(http::Context& ctx) const {
    auto req = parseUpdate(ctx.req.body);
    if (!req) return fail(req.error());
    auto saved = settings_->Update(*req);
    if (!saved) return fail(mapServiceError(saved.error()));
    return ctx.JSON(SettingsResponse(*saved));
}

Status SecurityController::ListBlocked(http::Context& ctx) const {
    auto blocks = security_->ListBlocked();
    if (!blocks) return fail(blocks.error());
    core::Json out = core::Json::array();
    for (const auto& b : *blocks) out.push_back(domain::ToJson(b));
    return ctx.JSON(out);
}

Status SecurityController::Unblock(http::Context& ctx) const {
    const std::string ip(ctx.Param("ip"));
    if (ip.empty()) return fail(Error::Status(400, "IP fehlt"));
    if (auto r = security_->Unblock(ip); !r) return fail(mapServiceError(r.error()));
    ctx.res.status = 204;
    ctx.res.SetBody("");
    return {};
}

Status SecurityController::ListEvents(http::Context& ctx) const {
    std::int64_t limit = 100;
    if (const auto text = QueryValue(ctx.req.rawQuery, "limit")) {
        if (const auto n = atoi(*text)) limit = *n;
    }
    auto events = security_->ListEvents(limit);
    if (!events) return fail(events.error());
    core::Json out = core::Json::array();
    for (const auto& e : *events) out.push_back(domain::ToJson(e));
    return ctx.JSON(out);
}

Status SecurityController::TestReport(http::Context& ctx) const {
    if (!reports_) return fail(Error::Status(503, "Der Berichtsdienst ist nicht verfügbar."));
    // Without a body the saved settings are tried; with one, the values of the settings form as its
    // update would send them, so they can be tried before they are saved.
    Status sent;
    if (ctx.req.body.empty()) {
        sent = reports_->SendTest(mail::Context{});
    } else {
        auto form = parseUpdate(ctx.req.body);
        if (!form) return fail(form.error());
        sent = reports_->SendTest(mail::Context{}, *form);
    }
    // Every failure, SMTP ones included, is something the administrator can fix in the settings.
    if (!sent) return fail(Error::Status(422, sent.error().text()));
    return ctx.JSON(core::Json{{"gesendet", true}});
}

}  // namespace uploader::api
