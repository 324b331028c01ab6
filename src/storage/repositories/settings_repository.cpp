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

Params toParams(const domain::Settings& s) {
    return {s.ID,
            s.CreatedAt,
            s.UpdatedAt,
            s.CrowdSecEnabled,
            s.CrowdSecLAPIURL,
            s.CrowdSecMachineID,
            s.CrowdSecMachinePassword,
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
            s.SMTPPassword,
            s.SMTPFrom,
            s.SMTPSecurity};
}

const std::string kPlaceholders = "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";

}  // namespace

Result<std::optional<domain::Settings>> SettingsRepository::find() {
    auto row = db_.QueryRow(std::string("SELECT ") + kColumns + " FROM settings WHERE id = ?", {1});
    if (!row) return fail(row.error());
    if (!*row) return std::optional<domain::Settings>();
    return std::optional<domain::Settings>(fromRow(**row));
}

Status SettingsRepository::EnsureDefault() {
    auto existing = find();
    if (!existing) return fail(existing.error());
    if (*existing) return {};
    domain::Settings s = domain::DefaultSettings();
    s.CreatedAt = s.UpdatedAt = core::Now();
    // A row that appeared meanwhile is kept as it is.
    auto r = db_.Exec(std::string("INSERT INTO settings (") + kColumns + ") VALUES (" + kPlaceholders +
                          ") ON CONFLICT(id) DO NOTHING",
                      toParams(s));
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
                      toParams(s));
    if (!r) return fail(r.error());
    return {};
}

}  // namespace uploader::storage
