/*
 * Implements the defaults, the JSON output and the reading of changes by looping over
 * SettingsColumns, so no setting is named here.
 */
#include "domain/settings.hpp"

#include "domain/json_forms.hpp"
#include "domain/settings_columns.hpp"

namespace uploader::domain {

Settings DefaultSettings() {
    Settings s;
    s.ID = 1;
    for (const auto& c : SettingsColumns) {
        // byDefault is a string_view for text members, so this assignment copies the text into the
        // string.
        std::visit([&](const auto& f) { s.*f.member = f.byDefault; }, c.field);
    }
    return s;
}

core::Json ToJson(const Settings& s) {
    core::Json j = core::Json::object();
    j["id"] = s.ID;
    j["created_at"] = TimeJson(s.CreatedAt);
    j["updated_at"] = TimeJson(s.UpdatedAt);
    for (const auto& c : SettingsColumns) {
        if (!c.IsSecret()) VisitMember(c, s, [&](const auto& v) { j[std::string(c.key)] = v; });
    }
    return j;
}

Status ReadChange(const core::JsonFields& f, Settings& into) {
    Status ok;
    for (const auto& c : SettingsColumns) {
        if (c.change == SettingsChange::Never) continue;
        // Members are written as they are read, so after an error the earlier ones already hold
        // their new values; use into only when the result is ok.
        VisitMember(c, into, [&](auto& v) { ok = f.Read(c.key, v); });
        if (!ok) return ok;
    }
    return ok;
}

}  // namespace uploader::domain
