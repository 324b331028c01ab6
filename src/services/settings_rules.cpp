// The rules a settings change must pass, in the order of their messages: the first broken rule is
// reported and nothing is stored. Texts are trimmed first; passwords are replaced only by a non-empty
// value, and fields the service writes itself are never taken from a change.
#include "services/settings_rules.hpp"

#include <concepts>
#include <functional>
#include <limits>
#include <type_traits>
#include <vector>

#include <boost/url/parse.hpp>

#include "core/path.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "domain/settings_columns.hpp"
#include "mail/recipients.hpp"

namespace uploader::services {

namespace {

using domain::Settings;

// A rule sees the change (text already trimmed) and the stored row; it may bring its own setting
// into the form it is stored in.
using Rule = std::function<Status(Settings& change, const Settings& stored)>;

Status invalid(std::string message) { return fail(ValidationError(std::move(message))); }

Rule whileOn(bool Settings::*on, Rule rule) {
    return [on, rule = std::move(rule)](Settings& change, const Settings& stored) -> Status {
        if (!(change.*on)) return {};
        return rule(change, stored);
    };
}

Rule required(std::string Settings::*member, std::string message) {
    return [member, message = std::move(message)](Settings& change, const Settings&) -> Status {
        if ((change.*member).empty()) return invalid(message);
        return {};
    };
}

Rule between(std::int64_t Settings::*member, std::int64_t min, std::int64_t max, std::string message) {
    return [=, message = std::move(message)](Settings& change, const Settings&) -> Status {
        if (change.*member < min || change.*member > max) return invalid(message);
        return {};
    };
}

Rule atLeast(std::int64_t Settings::*member, std::int64_t min, std::string message) {
    return between(member, min, std::numeric_limits<std::int64_t>::max(), std::move(message));
}

// Checked only while reporting is on, but always stored without trailing slashes.
Status lapiURL(Settings& change, const Settings&) {
    std::string& url = change.CrowdSecLAPIURL;
    if (change.CrowdSecEnabled) {
        if (auto r = ValidateLAPIURL(url); !r) return r;
    }
    while (!url.empty() && url.back() == '/') url.pop_back();
    return {};
}

// A path given is made to exist right away, so that one the service cannot use is refused when it
// is set rather than at the first upload.
Status storageBasePath(Settings& change, const Settings&) {
    std::string& path = change.StorageBasePath;
    if (path.empty()) return {};
    if (path.front() != '/') {
        return invalid("Das Basisverzeichnis muss ein absoluter Pfad sein, z. B. /daten/uploads.");
    }
    if (core::ContainsControl(path)) return invalid("Das Basisverzeichnis darf keine Steuerzeichen enthalten.");
    path = core::CleanPath(path);
    if (auto r = core::MkdirAll(path, 0750); !r) {
        return invalid("Basisverzeichnis kann nicht angelegt werden: " + r.error().text());
    }
    return {};
}

Status reportRecipients(Settings& change, const Settings&) {
    if (auto r = mail::ParseRecipients(change.ReportRecipients); !r) {
        return invalid("Empfänger des Tagesberichts: " + r.error().text());
    }
    return {};
}

// A new password or the stored one would travel in the clear.
Status smtpPasswordEncrypted(Settings& change, const Settings& stored) {
    if ((!change.SMTPPassword.empty() || !stored.SMTPPassword.empty()) && change.SMTPSecurity == "none") {
        return invalid("Ein SMTP-Passwort darf nicht unverschlüsselt übertragen werden. Bitte STARTTLS oder TLS wählen.");
    }
    return {};
}

Status smtpPort(Settings& change, const Settings&) { return ValidateSMTPPort(change.SMTPPort); }

Status smtpSecurity(Settings& change, const Settings&) { return ValidateSMTPSecurity(change.SMTPSecurity); }

// In the order they are checked: of several broken rules, the first is reported.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> list{
        whileOn(&Settings::CrowdSecEnabled,
                required(&Settings::CrowdSecLAPIURL, "Bitte die CrowdSec-LAPI-URL angeben, wenn das Melden aktiv ist.")),
        whileOn(&Settings::CrowdSecEnabled, required(&Settings::CrowdSecMachineID,
                                                     "Bitte die CrowdSec-Machine-ID angeben, wenn das Melden aktiv ist.")),
        lapiURL,
        atLeast(&Settings::AbuseWindowMinutes, 1, "Das Zeitfenster der Missbrauchserkennung muss größer als 0 sein."),
        atLeast(&Settings::MaxPasswordAttempts, 1, "Die Schwellenwerte müssen größer als 0 sein."),
        atLeast(&Settings::MaxLinkGuesses, 1, "Die Schwellenwerte müssen größer als 0 sein."),
        atLeast(&Settings::MaxUploadBytes, 0, "Die maximale Dateigröße darf nicht negativ sein."),
        between(&Settings::UploadExpiryHours, 0, kMaxUploadExpiryHours,
                "Die Ablaufzeit abgebrochener Uploads muss zwischen 0 (nie) und 8760 Stunden liegen."),
        storageBasePath,
        whileOn(&Settings::ReportEnabled, reportRecipients),
        whileOn(&Settings::ReportEnabled,
                required(&Settings::SMTPHost, "Bitte den SMTP-Server angeben, wenn der Tagesbericht aktiv ist.")),
        whileOn(&Settings::ReportEnabled,
                required(&Settings::SMTPFrom, "Bitte eine Absenderadresse angeben, wenn der Tagesbericht aktiv ist.")),
        // Checked with the report off too: the mail client refuses any other port, 0 included.
        smtpPort,
        whileOn(&Settings::ReportEnabled,
                between(&Settings::ReportHour, 0, 23, "Die Berichtsstunde muss zwischen 0 und 23 liegen.")),
        whileOn(&Settings::ReportEnabled, smtpPasswordEncrypted),
        smtpSecurity,
    };
    return list;
}

template <class T>
constexpr bool isText = std::same_as<std::remove_cvref_t<T>, std::string>;

void trimTexts(Settings& change) {
    for (const auto& c : domain::SettingsColumns) {
        if (c.change != domain::SettingsChange::Set) continue;
        domain::VisitMember(c, change, [](auto& v) {
            if constexpr (isText<decltype(v)>) v = std::string(core::TrimSpace(v));
        });
    }
}

void merge(Settings& row, Settings& change) {
    for (const auto& c : domain::SettingsColumns) {
        std::visit(
            [&](const auto& f) {
                auto& to = row.*f.member;
                auto& from = change.*f.member;
                if (c.change == domain::SettingsChange::Set) {
                    to = std::move(from);
                } else if constexpr (isText<decltype(from)>) {
                    if (c.change == domain::SettingsChange::SetUnlessEmpty && !from.empty()) to = std::move(from);
                }
            },
            c.field);
    }
}

}  // namespace

Status ApplyChange(Settings& row, Settings change) {
    trimTexts(change);
    for (const auto& rule : rules()) {
        if (auto r = rule(change, row); !r) return r;
    }
    merge(row, change);
    return {};
}

Status ValidateSMTPPort(std::int64_t port) {
    if (port < 1 || port > 65535) return invalid("Der SMTP-Port muss zwischen 1 und 65535 liegen.");
    return {};
}

// Empty keeps the stored choice.
Status ValidateSMTPSecurity(const std::string& security) {
    if (!security.empty() && security != "none" && security != "starttls" && security != "tls") {
        return invalid("Unbekannte SMTP-Verschlüsselung " + core::Quote(security) + ".");
    }
    return {};
}

Status ValidateLAPIURL(const std::string& url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return fail(ValidationError("Die CrowdSec-LAPI-URL ist keine gültige URL."));
    const std::string scheme = core::AsciiLower(parsed->scheme());
    if (scheme == "https") return {};
    if (scheme == "http") {
        const std::string host = parsed->host_address();
        if (host == "localhost" || host == "127.0.0.1" || host == "::1") return {};
        return fail(ValidationError(
            "Für eine entfernte CrowdSec-LAPI ist https:// erforderlich — sonst geht das Machine-Passwort im Klartext "
            "über das Netz."));
    }
    return fail(ValidationError("Die CrowdSec-LAPI-URL muss mit http:// (nur localhost) oder https:// beginnen."));
}

}  // namespace uploader::services
