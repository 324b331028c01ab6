#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "domain/daily_upload.hpp"
#include "domain/settings.hpp"
#include "logging/logger.hpp"
#include "mail/mail.hpp"

namespace uploader::storage {
class UploadLinkRepository;
}

namespace uploader::services {

class SettingsService;

// Delivers one message; mail::Send in production, a recorder in tests.
using MailSender = std::function<Status(const mail::Context&, const mail::Message&, const mail::Config&)>;

// The daily upload report and the test message.
class ReportService {
public:
    ReportService(std::shared_ptr<storage::UploadLinkRepository> links, std::shared_ptr<SettingsService> settings,
                  std::shared_ptr<const logging::Logger> logger, MailSender sender = {});

    // The periodic check: once the report hour is reached it marks the day and sends the day's report.
    // Every outcome is logged; a failure leaves the day unmarked for the next check, and a check that
    // finds the day marked by another one meanwhile sends nothing.
    void CheckAndSend(const mail::Context& ctx, const core::Time& now);
    // The complete files of now's local calendar day.
    Result<std::vector<domain::DailyUpload>> UploadsOnDay(const core::Time& now);
    // Sends the test message with the current settings.
    Status SendTest(const mail::Context& ctx);
    // Sends the test message with the report and SMTP values of an unsaved settings form (see
    // WithFormMailValues); nothing is stored.
    Status SendTest(const mail::Context& ctx, const domain::Settings& form);

private:
    Status send(const mail::Context& ctx, const domain::Settings& s, std::string subject, std::string body);
    // Sets the day of the last report from expected to day; false when another writer changed it first
    // or it could not be stored (logged).
    bool markSent(const std::string& day, const std::string& expected);

    std::shared_ptr<storage::UploadLinkRepository> links_;
    std::shared_ptr<SettingsService> settings_;
    std::shared_ptr<const logging::Logger> logger_;
    MailSender sender_;
};

// The stored settings with the recipients and SMTP values of form (texts trimmed, an empty encryption
// keeping the stored one), checked by the port and encryption rules of the settings. The stored SMTP
// password goes only to the server and user it was saved for: a form naming another host or user
// without a password of its own is tried without one.
Result<domain::Settings> WithFormMailValues(domain::Settings stored, const domain::Settings& form);

// The connection values of the stored SMTP settings (host and sender trimmed).
mail::Config SMTPConfigOf(const domain::Settings& s);

// "Uploader: 2 Dateien am 04.03.2026".
std::string subjectFor(const core::Time& now, const std::vector<domain::DailyUpload>& uploads);
// The report text, lines ended by LF.
std::string buildReport(const core::Time& now, const std::vector<domain::DailyUpload>& uploads);
// "1023 B", "1.5 KB", "117.7 MB", up to "PB".
std::string humanSize(std::int64_t bytes);
// The body of the test message.
std::string testBody(const domain::Settings& s, const core::Time& now);
// Local midnight at the start of t's calendar day and at the start of the next one.
std::pair<core::Time, core::Time> dayBounds(const core::Time& t);

}  // namespace uploader::services
