#pragma once

// The one table of runtime settings: column, JSON key, member, default, how a change sets it, and
// whether it is a secret. Schema, repository, JSON output and change rules all iterate it, so a new
// setting is added in one place. The static_asserts keep every secret a text that starts empty and
// that a change can only replace, never clear.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "domain/settings.hpp"

namespace uploader::domain {

// One member of Settings and the value a new database gives it.
template <class T, class Default = T>
struct SettingsMember {
    T Settings::*member;
    Default byDefault;
};
using FlagMember = SettingsMember<bool>;
using NumberMember = SettingsMember<std::int64_t>;
using TextMember = SettingsMember<std::string, std::string_view>;
using SettingsField = std::variant<FlagMember, NumberMember, TextMember>;

// How a change sent by an administrator reaches the stored row.
enum class SettingsChange {
    Set,             // replaced by the value sent; text without its surrounding white space
    SetUnlessEmpty,  // replaced by the value sent exactly as it is, unless that is empty
    Never,           // not taken from a change: only the service itself writes it
};

// A write-only value (a password for an outside service): never in JSON output, sealed in the
// database. name labels it in error texts; storedKey is the output key telling whether one is stored.
struct SettingsSecret {
    std::string_view name;
    std::string_view storedKey;
};

// One runtime setting: its database column, its JSON key, its member and default, how a change
// sets it, and whether it is secret.
struct SettingsColumn {
    std::string_view column;
    std::string_view key;
    SettingsField field;
    SettingsChange change = SettingsChange::Set;
    SettingsSecret secret{};

    constexpr bool IsSecret() const { return !secret.name.empty(); }
    // The member of a text column (every secret is one).
    constexpr std::string Settings::*Text() const { return std::get<TextMember>(field).member; }
};

// Every setting in the order of the table's columns, which is also the order of the JSON output.
// The row's id, created_at and updated_at come first and are not listed here.
inline constexpr std::array SettingsColumns{
    SettingsColumn{"crowd_sec_enabled", "crowdsec_enabled", FlagMember{&Settings::CrowdSecEnabled, false}},
    SettingsColumn{"crowd_sec_l_api_url", "crowdsec_lapi_url",
                   TextMember{&Settings::CrowdSecLAPIURL, "http://127.0.0.1:8080"}},
    SettingsColumn{"crowd_sec_machine_id", "crowdsec_machine_id", TextMember{&Settings::CrowdSecMachineID, ""}},
    SettingsColumn{"crowd_sec_machine_password", "crowdsec_machine_password",
                   TextMember{&Settings::CrowdSecMachinePassword, ""}, SettingsChange::SetUnlessEmpty,
                   {"crowdsec-passwort", "crowdsec_password_set"}},
    SettingsColumn{"crowd_sec_scenario", "crowdsec_scenario", TextMember{&Settings::CrowdSecScenario, "uploader/abuse"}},
    SettingsColumn{"crowd_sec_ban_minutes", "crowdsec_ban_minutes", NumberMember{&Settings::CrowdSecBanMinutes, 240}},
    SettingsColumn{"local_block_enabled", "local_block_enabled", FlagMember{&Settings::LocalBlockEnabled, true}},
    SettingsColumn{"local_block_minutes", "local_block_minutes", NumberMember{&Settings::LocalBlockMinutes, 60}},
    SettingsColumn{"max_password_attempts", "max_password_attempts", NumberMember{&Settings::MaxPasswordAttempts, 5}},
    SettingsColumn{"max_link_guesses", "max_link_guesses", NumberMember{&Settings::MaxLinkGuesses, 10}},
    SettingsColumn{"abuse_window_minutes", "abuse_window_minutes", NumberMember{&Settings::AbuseWindowMinutes, 10}},
    SettingsColumn{"max_upload_bytes", "max_upload_bytes", NumberMember{&Settings::MaxUploadBytes, 0}},
    SettingsColumn{"storage_base_path", "storage_base_path", TextMember{&Settings::StorageBasePath, ""}},
    SettingsColumn{"report_enabled", "report_enabled", FlagMember{&Settings::ReportEnabled, false}},
    SettingsColumn{"report_recipients", "report_recipients", TextMember{&Settings::ReportRecipients, ""}},
    SettingsColumn{"report_hour", "report_hour", NumberMember{&Settings::ReportHour, 20}},
    SettingsColumn{"report_last_sent_on", "report_last_sent_on", TextMember{&Settings::ReportLastSentOn, ""},
                   SettingsChange::Never},
    SettingsColumn{"smtp_host", "smtp_host", TextMember{&Settings::SMTPHost, ""}},
    SettingsColumn{"smtp_port", "smtp_port", NumberMember{&Settings::SMTPPort, 587}},
    SettingsColumn{"smtp_user", "smtp_user", TextMember{&Settings::SMTPUser, ""}},
    SettingsColumn{"smtp_password", "smtp_password", TextMember{&Settings::SMTPPassword, ""},
                   SettingsChange::SetUnlessEmpty, {"smtp-passwort", "smtp_password_set"}},
    SettingsColumn{"smtp_from", "smtp_from", TextMember{&Settings::SMTPFrom, ""}},
    SettingsColumn{"smtp_security", "smtp_security", TextMember{&Settings::SMTPSecurity, "starttls"},
                   SettingsChange::SetUnlessEmpty},
    SettingsColumn{"upload_expiry_hours", "upload_expiry_hours", NumberMember{&Settings::UploadExpiryHours, 168}},
};

// Secrets are text kept unless a new one is sent, which is what makes them write-only; they start
// empty, so a new database is seeded without a key to seal them.
static_assert(std::ranges::all_of(SettingsColumns, [](const SettingsColumn& c) {
    return !c.IsSecret() || (std::holds_alternative<TextMember>(c.field) &&
                             c.change == SettingsChange::SetUnlessEmpty && std::get<TextMember>(c.field).byDefault.empty());
}));
static_assert(std::ranges::none_of(SettingsColumns, [](const SettingsColumn& c) {
    return c.change == SettingsChange::SetUnlessEmpty && !std::holds_alternative<TextMember>(c.field);
}));

// Calls fn with the member of s that column c describes (bool&, std::int64_t& or std::string&,
// const when s is).
template <class S, class Fn>
void VisitMember(const SettingsColumn& c, S& s, Fn&& fn) {
    std::visit([&](const auto& f) { fn(s.*f.member); }, c.field);
}

}  // namespace uploader::domain
