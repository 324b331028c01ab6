#include "services/settings_service.hpp"

#include <boost/url/parse.hpp>

#include "core/path.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "mail/recipients.hpp"
#include "storage/repositories/settings_repository.hpp"

namespace uploader::services {

namespace {

std::string trim(const std::string& s) { return std::string(core::TrimSpace(s)); }

std::string withoutTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Checks a change against the rules and applies it to the stored row.
Status applyUpdate(domain::Settings& row, const domain::Settings& req, const std::string& newCrowdSecPassword,
                   const std::string& newSMTPPassword) {
    const std::string lapiURL = trim(req.CrowdSecLAPIURL);
    if (req.CrowdSecEnabled) {
        if (lapiURL.empty()) {
            return fail(ValidationError("Bitte die CrowdSec-LAPI-URL angeben, wenn das Melden aktiv ist."));
        }
        if (trim(req.CrowdSecMachineID).empty()) {
            return fail(ValidationError("Bitte die CrowdSec-Machine-ID angeben, wenn das Melden aktiv ist."));
        }
        if (auto r = ValidateLAPIURL(lapiURL); !r) return fail(r.error());
    }
    if (req.AbuseWindowMinutes <= 0) {
        return fail(ValidationError("Das Zeitfenster der Missbrauchserkennung muss größer als 0 sein."));
    }
    if (req.MaxPasswordAttempts <= 0 || req.MaxLinkGuesses <= 0) {
        return fail(ValidationError("Die Schwellenwerte müssen größer als 0 sein."));
    }
    if (req.MaxUploadBytes < 0) return fail(ValidationError("Die maximale Dateigröße darf nicht negativ sein."));

    std::string basePath = trim(req.StorageBasePath);
    if (!basePath.empty()) {
        if (basePath.front() != '/') {
            return fail(ValidationError("Das Basisverzeichnis muss ein absoluter Pfad sein, z. B. /daten/uploads."));
        }
        if (core::ContainsControl(basePath)) {
            return fail(ValidationError("Das Basisverzeichnis darf keine Steuerzeichen enthalten."));
        }
        basePath = core::CleanPath(basePath);
        if (auto r = core::MkdirAll(basePath, 0750); !r) {
            return fail(ValidationError("Basisverzeichnis kann nicht angelegt werden: " + r.error().text()));
        }
    }

    if (req.ReportEnabled) {
        if (auto r = mail::ParseRecipients(req.ReportRecipients); !r) {
            return fail(ValidationError("Empfänger des Tagesberichts: " + r.error().text()));
        }
        if (trim(req.SMTPHost).empty()) {
            return fail(ValidationError("Bitte den SMTP-Server angeben, wenn der Tagesbericht aktiv ist."));
        }
        if (trim(req.SMTPFrom).empty()) {
            return fail(ValidationError("Bitte eine Absenderadresse angeben, wenn der Tagesbericht aktiv ist."));
        }
        if (req.SMTPPort < 1 || req.SMTPPort > 65535) {
            return fail(ValidationError("Der SMTP-Port muss zwischen 1 und 65535 liegen."));
        }
        if (req.ReportHour < 0 || req.ReportHour > 23) {
            return fail(ValidationError("Die Berichtsstunde muss zwischen 0 und 23 liegen."));
        }
        if ((!newSMTPPassword.empty() || !row.SMTPPassword.empty()) && req.SMTPSecurity == "none") {
            return fail(ValidationError(
                "Ein SMTP-Passwort darf nicht unverschlüsselt übertragen werden. Bitte STARTTLS oder TLS wählen."));
        }
    }
    if (!req.SMTPSecurity.empty() && req.SMTPSecurity != "none" && req.SMTPSecurity != "starttls" &&
        req.SMTPSecurity != "tls") {
        return fail(ValidationError("Unbekannte SMTP-Verschlüsselung " + core::Quote(req.SMTPSecurity) + "."));
    }

    row.ID = 1;
    row.CrowdSecEnabled = req.CrowdSecEnabled;
    row.CrowdSecLAPIURL = withoutTrailingSlashes(lapiURL);
    row.CrowdSecMachineID = trim(req.CrowdSecMachineID);
    row.CrowdSecScenario = trim(req.CrowdSecScenario);
    row.CrowdSecBanMinutes = req.CrowdSecBanMinutes;
    row.LocalBlockEnabled = req.LocalBlockEnabled;
    row.LocalBlockMinutes = req.LocalBlockMinutes;
    row.MaxPasswordAttempts = req.MaxPasswordAttempts;
    row.MaxLinkGuesses = req.MaxLinkGuesses;
    row.AbuseWindowMinutes = req.AbuseWindowMinutes;
    row.MaxUploadBytes = req.MaxUploadBytes;
    row.StorageBasePath = basePath;
    if (!newCrowdSecPassword.empty()) row.CrowdSecMachinePassword = newCrowdSecPassword;
    row.ReportEnabled = req.ReportEnabled;
    row.ReportRecipients = trim(req.ReportRecipients);
    row.ReportHour = req.ReportHour;
    row.SMTPHost = trim(req.SMTPHost);
    row.SMTPPort = req.SMTPPort;
    row.SMTPUser = trim(req.SMTPUser);
    row.SMTPFrom = trim(req.SMTPFrom);
    if (!req.SMTPSecurity.empty()) row.SMTPSecurity = req.SMTPSecurity;
    if (!newSMTPPassword.empty()) row.SMTPPassword = newSMTPPassword;

    return {};
}

}  // namespace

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

SettingsService::SettingsService(std::shared_ptr<storage::SettingsRepository> repo) : repo_(std::move(repo)) {}

std::shared_ptr<const domain::Settings> SettingsService::store(std::shared_ptr<const domain::Settings> s,
                                                              std::uint64_t version) {
    std::unique_lock lock(mu_);
    if (!cached_ || version > cachedVersion_) {
        cached_ = std::move(s);
        cachedVersion_ = version;
    }
    return cached_;
}

Result<domain::Settings> SettingsService::Get() {
    std::shared_ptr<const domain::Settings> cur;
    {
        std::shared_lock lock(mu_);
        cur = cached_;
    }
    if (!cur) {
        auto loaded = repo_->Get();
        if (!loaded) return fail(loaded.error());
        // A change committed meanwhile has filled the cache with a newer row, which wins.
        cur = store(std::make_shared<const domain::Settings>(std::move(*loaded)), 0);
    }
    return *cur;
}

Result<domain::Settings> SettingsService::Update(const domain::Settings& req, const std::string& newCrowdSecPassword,
                                                 const std::string& newSMTPPassword) {
    domain::Settings row;
    std::uint64_t version = 0;
    // One rule reads the stored row (a stored SMTP password), so the rules run inside the transaction.
    auto done = repo_->Atomically([&]() -> Status {
        auto current = repo_->Get();
        if (!current) return fail(current.error());
        row = std::move(*current);
        if (auto r = applyUpdate(row, req, newCrowdSecPassword, newSMTPPassword); !r) return r;
        if (auto r = repo_->Save(row); !r) return r;
        version = ++versions_;
        return {};
    });
    if (!done) return fail(done.error());
    auto saved = std::make_shared<const domain::Settings>(std::move(row));
    store(saved, version);
    return *saved;
}

Result<bool> SettingsService::MarkReportSent(const std::string& day, const std::string& expected) {
    bool won = false;
    domain::Settings row;
    std::uint64_t version = 0;
    auto done = repo_->Atomically([&]() -> Status {
        auto swapped = repo_->SwapReportLastSentOn(expected, day);
        if (!swapped) return fail(swapped.error());
        won = *swapped;
        auto current = repo_->Get();
        if (!current) return fail(current.error());
        row = std::move(*current);
        version = ++versions_;
        return {};
    });
    if (!done) return fail(done.error());
    store(std::make_shared<const domain::Settings>(std::move(row)), version);
    return won;
}

}  // namespace uploader::services
