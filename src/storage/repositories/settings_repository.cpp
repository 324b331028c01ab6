#include "storage/repositories/settings_repository.hpp"

namespace uploader::storage {

namespace {

constexpr const char* kColumns =
    "id, created_at, updated_at, crowd_sec_enabled, crowd_sec_l_api_url, crowd_sec_machine_id, "
    "crowd_sec_machine_password, crowd_sec_scenario, crowd_sec_ban_minutes, local_block_enabled, "
    "local_block_minutes, max_password_attempts, max_link_guesses, abuse_window_minutes, max_upload_bytes, "
    "storage_base_path, report_enabled, report_recipients, report_hour, report_last_sent_on, smtp_host, "
    "smtp_port, smtp_user, smtp_password, smtp_from, smtp_security";

domain::Settings fromRow(const Row& r) {
    domain::Settings s;
    std::size_t i = 0;
    s.ID = r.Int(i++);
    s.CreatedAt = r.Time(i++);
    s.UpdatedAt = r.Time(i++);
    s.CrowdSecEnabled = r.Bool(i++);
    s.CrowdSecLAPIURL = r.Text(i++);
    s.CrowdSecMachineID = r.Text(i++);
    s.CrowdSecMachinePassword = r.Text(i++);
    s.CrowdSecScenario = r.Text(i++);
    s.CrowdSecBanMinutes = r.Int(i++);
    s.LocalBlockEnabled = r.Bool(i++);
    s.LocalBlockMinutes = r.Int(i++);
    s.MaxPasswordAttempts = r.Int(i++);
    s.MaxLinkGuesses = r.Int(i++);
    s.AbuseWindowMinutes = r.Int(i++);
    s.MaxUploadBytes = r.Int(i++);
    s.StorageBasePath = r.Text(i++);
    s.ReportEnabled = r.Bool(i++);
    s.ReportRecipients = r.Text(i++);
    s.ReportHour = r.Int(i++);
    s.ReportLastSentOn = r.Text(i++);
    s.SMTPHost = r.Text(i++);
    s.SMTPPort = r.Int(i++);
    s.SMTPUser = r.Text(i++);
    s.SMTPPassword = r.Text(i++);
    s.SMTPFrom = r.Text(i++);
    s.SMTPSecurity = r.Text(i++);
    return s;
}

// Sealed passwords are passed in, replacing the clear ones of the record.
Params toParams(const domain::Settings& s, const std::string& crowdsecPassword, const std::string& smtpPassword) {
    return {s.ID,
            s.CreatedAt,
            s.UpdatedAt,
            s.CrowdSecEnabled,
            s.CrowdSecLAPIURL,
            s.CrowdSecMachineID,
            crowdsecPassword,
            s.CrowdSecScenario,
            s.CrowdSecBanMinutes,
            s.LocalBlockEnabled,
            s.LocalBlockMinutes,
            s.MaxPasswordAttempts,
            s.MaxLinkGuesses,
            s.AbuseWindowMinutes,
            s.MaxUploadBytes,
            s.StorageBasePath,
            s.ReportEnabled,
            s.ReportRecipients,
            s.ReportHour,
            s.ReportLastSentOn,
            s.SMTPHost,
            s.SMTPPort,
            s.SMTPUser,
            smtpPassword,
            s.SMTPFrom,
            s.SMTPSecurity};
}

const std::string kPlaceholders = "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";

}  // namespace

Result<std::string> SettingsRepository::seal(const std::string& plain) const {
    if (plain.empty()) return std::string();
    if (!secrets_) return fail("kein schlüssel für gespeicherte passwörter");
    return secrets_->Seal(plain);
}

Result<std::string> SettingsRepository::open(const std::string& stored, std::string_view what) const {
    if (stored.empty()) return std::string();
    if (!secrets_) {
        if (core::SecretBox::IsSealed(stored)) return fail(wrap(what, Error("kein schlüssel für gespeicherte passwörter")));
        return stored;
    }
    auto plain = secrets_->Open(stored);
    if (!plain) return fail(wrap(what, plain.error()));
    return plain;
}

// Passwords stored in the clear by an older version are sealed as soon as they are read; a failure
// leaves them as they are until the next save.
void SettingsRepository::sealLegacy(const std::string& crowdsecStored, const std::string& smtpStored) {
    const auto legacy = [](const std::string& v) { return !v.empty() && !core::SecretBox::IsSealed(v); };
    if (!secrets_ || (!legacy(crowdsecStored) && !legacy(smtpStored))) return;
    auto crowdsec = legacy(crowdsecStored) ? secrets_->Seal(crowdsecStored) : Result<std::string>(crowdsecStored);
    auto smtp = legacy(smtpStored) ? secrets_->Seal(smtpStored) : Result<std::string>(smtpStored);
    if (!crowdsec || !smtp) return;
    (void)db_.Exec("UPDATE settings SET crowd_sec_machine_password = ?, smtp_password = ? WHERE id = ?",
                   {*crowdsec, *smtp, 1});
}

Result<std::optional<domain::Settings>> SettingsRepository::find() {
    auto row = db_.QueryRow(std::string("SELECT ") + kColumns + " FROM settings WHERE id = ?", {1});
    if (!row) return fail(row.error());
    if (!*row) return std::optional<domain::Settings>();
    domain::Settings s = fromRow(**row);
    const std::string crowdsecStored = s.CrowdSecMachinePassword;
    const std::string smtpStored = s.SMTPPassword;
    auto crowdsec = open(crowdsecStored, "crowdsec-passwort");
    if (!crowdsec) return fail(crowdsec.error());
    auto smtp = open(smtpStored, "smtp-passwort");
    if (!smtp) return fail(smtp.error());
    s.CrowdSecMachinePassword = std::move(*crowdsec);
    s.SMTPPassword = std::move(*smtp);
    sealLegacy(crowdsecStored, smtpStored);
    return std::optional<domain::Settings>(std::move(s));
}

Status SettingsRepository::EnsureDefault() {
    domain::Settings s = domain::DefaultSettings();
    s.CreatedAt = s.UpdatedAt = core::Now();
    // An existing row is kept as it is and never read here, so seeding needs no key for its passwords.
    auto r = db_.Exec(std::string("INSERT INTO settings (") + kColumns + ") VALUES (" + kPlaceholders +
                          ") ON CONFLICT(id) DO NOTHING",
                      toParams(s, "", ""));
    if (!r) return fail(r.error());
    return {};
}

Result<domain::Settings> SettingsRepository::Get() {
    auto existing = find();
    if (!existing) return fail(existing.error());
    if (*existing) return std::move(**existing);
    if (auto r = EnsureDefault(); !r) return fail(r.error());
    existing = find();
    if (!existing) return fail(existing.error());
    if (!*existing) return fail(ErrNotFound);
    return std::move(**existing);
}

Status SettingsRepository::Save(domain::Settings& s) {
    auto crowdsec = seal(s.CrowdSecMachinePassword);
    if (!crowdsec) return fail(wrap("crowdsec-passwort", crowdsec.error()));
    auto smtp = seal(s.SMTPPassword);
    if (!smtp) return fail(wrap("smtp-passwort", smtp.error()));
    const core::Time now = core::Now();
    s.ID = 1;
    if (s.CreatedAt.at == core::TimePoint{}) s.CreatedAt = now;
    s.UpdatedAt = now;
    auto r = db_.Exec(std::string("INSERT INTO settings (") + kColumns + ") VALUES (" + kPlaceholders +
                          ") ON CONFLICT(id) DO UPDATE SET "
                          "updated_at = excluded.updated_at, crowd_sec_enabled = excluded.crowd_sec_enabled, "
                          "crowd_sec_l_api_url = excluded.crowd_sec_l_api_url, "
                          "crowd_sec_machine_id = excluded.crowd_sec_machine_id, "
                          "crowd_sec_machine_password = excluded.crowd_sec_machine_password, "
                          "crowd_sec_scenario = excluded.crowd_sec_scenario, "
                          "crowd_sec_ban_minutes = excluded.crowd_sec_ban_minutes, "
                          "local_block_enabled = excluded.local_block_enabled, "
                          "local_block_minutes = excluded.local_block_minutes, "
                          "max_password_attempts = excluded.max_password_attempts, "
                          "max_link_guesses = excluded.max_link_guesses, "
                          "abuse_window_minutes = excluded.abuse_window_minutes, "
                          "max_upload_bytes = excluded.max_upload_bytes, "
                          "storage_base_path = excluded.storage_base_path, "
                          "report_enabled = excluded.report_enabled, "
                          "report_recipients = excluded.report_recipients, report_hour = excluded.report_hour, "
                          "report_last_sent_on = excluded.report_last_sent_on, smtp_host = excluded.smtp_host, "
                          "smtp_port = excluded.smtp_port, smtp_user = excluded.smtp_user, "
                          "smtp_password = excluded.smtp_password, smtp_from = excluded.smtp_from, "
                          "smtp_security = excluded.smtp_security",
                      toParams(s, *crowdsec, *smtp));
    if (!r) return fail(r.error());
    return {};
}

Result<bool> SettingsRepository::SwapReportLastSentOn(const std::string& expected, const std::string& day) {
    auto changed = db_.Exec(
        "UPDATE settings SET report_last_sent_on = ?, updated_at = ? WHERE id = ? AND report_last_sent_on IS ?",
        {day, core::Now(), 1, expected});
    if (!changed) return fail(changed.error());
    return *changed == 1;
}

}  // namespace uploader::storage
