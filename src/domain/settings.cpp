#include "domain/settings.hpp"

#include "domain/json_forms.hpp"

namespace uploader::domain {

Settings DefaultSettings() {
    Settings s;
    s.ID = 1;
    s.CrowdSecEnabled = false;
    s.CrowdSecLAPIURL = "http://127.0.0.1:8080";
    s.CrowdSecScenario = "uploader/abuse";
    s.CrowdSecBanMinutes = 240;
    s.LocalBlockEnabled = true;
    s.LocalBlockMinutes = 60;
    s.MaxPasswordAttempts = 5;
    s.MaxLinkGuesses = 10;
    s.AbuseWindowMinutes = 10;
    s.MaxUploadBytes = 0;
    s.ReportEnabled = false;
    s.ReportHour = 20;
    s.SMTPPort = 587;
    s.SMTPSecurity = "starttls";
    return s;
}

core::Json ToJson(const Settings& s) {
    core::Json j = core::Json::object();
    j["id"] = s.ID;
    j["created_at"] = TimeJson(s.CreatedAt);
    j["updated_at"] = TimeJson(s.UpdatedAt);
    j["crowdsec_enabled"] = s.CrowdSecEnabled;
    j["crowdsec_lapi_url"] = s.CrowdSecLAPIURL;
    j["crowdsec_machine_id"] = s.CrowdSecMachineID;
    j["crowdsec_scenario"] = s.CrowdSecScenario;
    j["crowdsec_ban_minutes"] = s.CrowdSecBanMinutes;
    j["local_block_enabled"] = s.LocalBlockEnabled;
    j["local_block_minutes"] = s.LocalBlockMinutes;
    j["max_password_attempts"] = s.MaxPasswordAttempts;
    j["max_link_guesses"] = s.MaxLinkGuesses;
    j["abuse_window_minutes"] = s.AbuseWindowMinutes;
    j["max_upload_bytes"] = s.MaxUploadBytes;
    j["storage_base_path"] = s.StorageBasePath;
    j["report_enabled"] = s.ReportEnabled;
    j["report_recipients"] = s.ReportRecipients;
    j["report_hour"] = s.ReportHour;
    j["report_last_sent_on"] = s.ReportLastSentOn;
    j["smtp_host"] = s.SMTPHost;
    j["smtp_port"] = s.SMTPPort;
    j["smtp_user"] = s.SMTPUser;
    j["smtp_from"] = s.SMTPFrom;
    j["smtp_security"] = s.SMTPSecurity;
    return j;
}

}  // namespace uploader::domain
