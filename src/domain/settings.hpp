#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"

namespace uploader::domain {

// The runtime settings: one row with id 1. Members start at their zero values; DefaultSettings()
// gives the row a new database receives. Each setting is described once in SettingsColumns
// (settings_columns.hpp), which drives the defaults, the JSON forms and the database row.
struct Settings {
    std::int64_t ID = 0;
    core::Time CreatedAt;
    core::Time UpdatedAt;
    bool CrowdSecEnabled = false;
    std::string CrowdSecLAPIURL;
    std::string CrowdSecMachineID;
    std::string CrowdSecMachinePassword;  // never serialised
    std::string CrowdSecScenario;
    std::int64_t CrowdSecBanMinutes = 0;
    bool LocalBlockEnabled = false;
    std::int64_t LocalBlockMinutes = 0;
    std::int64_t MaxPasswordAttempts = 0;
    std::int64_t MaxLinkGuesses = 0;
    std::int64_t AbuseWindowMinutes = 0;
    std::int64_t MaxUploadBytes = 0;
    std::string StorageBasePath;
    bool ReportEnabled = false;
    std::string ReportRecipients;
    std::int64_t ReportHour = 0;
    std::string ReportLastSentOn;
    std::string SMTPHost;
    std::int64_t SMTPPort = 0;
    std::string SMTPUser;
    std::string SMTPPassword;  // never serialised
    std::string SMTPFrom;
    std::string SMTPSecurity;
    std::int64_t UploadExpiryHours = 0;  // an upload without a new byte for this long expires; 0: never
};

Settings DefaultSettings();

// The stamps and every setting except the secrets, in column order.
core::Json ToJson(const Settings& s);

// Reads every setting a change may carry (secrets included) from the fields of a JSON object; a
// missing key leaves its member as it is. Stops at the first value of the wrong type.
Status ReadChange(const core::JsonFields& f, Settings& into);

}  // namespace uploader::domain
