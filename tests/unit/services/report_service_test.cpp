/*
 * Checks the daily upload report end to end without a mail server: size formatting, report text,
 * subject, local day bounds, the decision whether a mail is due, and the handling of mail
 * settings. The fixture joins an in-memory database, the settings service, the upload repository
 * and a sender that records mails instead of delivering them. Tests pass explicit times to
 * CheckAndSend and then compare the recorded mails, the stored day of the last report and the
 * captured log. The last test leaves the fixture and runs two services on one database file from
 * two threads. TZ is process-wide state, so code that changes it puts the former value back.
 */
#include <atomic>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "../storage/test_support.hpp"
#include "core/secret_box.hpp"
#include "core/utf8.hpp"
#include "services/report_service.hpp"
#include "services/settings_service.hpp"
#include "storage/repositories/settings_repository.hpp"
#include "storage/repositories/upload_link_repository.hpp"
#include "storage/schema.hpp"
#include "test_support/settings_update.hpp"

using namespace uploader;
using services::MailSender;
using services::ReportService;

namespace {

// Local wall-clock time in the zone the fixture sets.
core::Time local(int y, int mo, int d, int h, int mi, int s = 0) {
    // std::tm counts years from 1900 and months from 0, so March 2026 becomes 126 and 2.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative tm_isdst lets mktime work out from the zone whether summer time applies. With a
    // fixed 0, times after the change at the end of March would come out an hour off.
    tm.tm_isdst = -1;
    return core::InLocal(std::chrono::time_point_cast<std::chrono::nanoseconds>(core::Clock::from_time_t(std::mktime(&tm))));
}

// The parameters follow the reading order of a report (label, name, directory, path), while the
// aggregate starts with the path and takes the directory before the name. All four are strings, so
// a mix-up here would still compile.
domain::DailyUpload upload(std::string label, std::string name, std::string dir, std::string path, std::int64_t size,
                           core::Time at, bool verified = true) {
    return domain::DailyUpload{std::move(path), size, at, verified, std::move(label), std::move(dir), std::move(name),
                               "manual"};
}

// One call of the mail sender, with copies of its arguments so that tests can inspect them after
// the call has returned.
struct SentMail {
    mail::Context ctx;
    mail::Message msg;
    mail::Config cfg;
};

// Gives each test its own migrated database and a ReportService whose sender is a lambda, in the
// Berlin zone, so that local() and the day bounds do not depend on the machine's zone.
class ReportServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied because the pointer from getenv may become invalid with the setenv
        // below. The optional keeps "not set" apart from "set to an empty string", which TearDown
        // has to restore differently.
        savedTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();

        db_ = uploader::testing::MustOpen(":memory:");
        ASSERT_TRUE(db_);
        ASSERT_TRUE(storage::Migrate(*db_));
        settings_ = std::make_shared<services::SettingsService>(
            std::make_shared<storage::SettingsRepository>(*db_, core::SecretBox::WithKey(std::string(32, 'k'))));
        links_ = std::make_shared<storage::UploadLinkRepository>(*db_);
        // Writes to the capture at Debug level, so tests can look for informational messages as
        // well as errors in log_.Text().
        logger_ = std::make_shared<logging::Logger>(logging::Level::Debug, log_.Fd());
        reports_ = std::make_shared<ReportService>(
            links_, settings_, logger_, [this](const mail::Context& ctx, const mail::Message& m, const mail::Config& c) {
                // Recorded before the failure is decided, so sent_ counts attempts, not
                // deliveries: two failures and one success leave three entries.
                sent_.push_back({ctx, m, c});
                if (failures_ > 0) {
                    --failures_;
                    return Status(fail("Verbindung zu mail.example.org:587: connection refused"));
                }
                return Status();
            });
    }
    void TearDown() override {
        // An originally missing TZ has to be removed again; setting it to an empty string would be
        // a different state.
        if (savedTZ_) ::setenv("TZ", savedTZ_->c_str(), 1); else ::unsetenv("TZ");
        ::tzset();
    }

    // Stores mail settings through the service, as the report will read them. Host and sender
    // carry blanks on purpose: the sending test expects them trimmed in mail::Config. An ASSERT in
    // this helper leaves only the helper, so the calling test would run on after a failure.
    void configure(bool enabled, int hour, const std::string& recipients = "a@example.org, Bea <b@example.org>") {
        domain::Settings s = domain::DefaultSettings();
        s.ID = 0;
        s.ReportEnabled = enabled;
        s.ReportHour = hour;
        s.ReportRecipients = recipients;
        s.SMTPHost = " mail.example.org ";
        s.SMTPPort = 587;
        s.SMTPUser = "user";
        s.SMTPFrom = " Uploader <u@example.org> ";
        s.SMTPSecurity = "starttls";
        auto r = uploader::test::UpdateSettings(*settings_, s, "", "geheim");
        ASSERT_TRUE(r) << r.error().text();
    }

    // Records a finished upload of 2048 bytes at the given time. The first call creates the link
    // that all files of the test share, so a test without uploads has no link either.
    void addCompleted(const std::string& path, const core::Time& at) {
        if (linkID_ == 0) {
            domain::UploadLink l;
            l.Token = "tok";
            l.Label = "Projekt";
            l.TargetDir = "projekt";
            l.ExpiresAt = local(2030, 1, 1, 0, 0);
            l.Source = "manual";
            l.Active = true;
            ASSERT_TRUE(links_->Create(l));
            // Create has filled in the ID by now; a value other than 0 makes later calls reuse
            // this link.
            linkID_ = l.ID;
        }
        domain::UploadedFile f;
        f.UploadLinkID = linkID_;
        f.RelativePath = path;
        f.Size = 2048;
        f.Status = domain::StatusComplete;
        f.CompletedAt = at;
        f.ChecksumVerified = true;
        ASSERT_TRUE(links_->CreateFile(f));
    }

    // The day as the fixture's own settings service sees it, in the form 2026-03-04, or empty
    // while no day is marked.
    std::string lastSentOn() { return settings_->Get().value().ReportLastSentOn; }

    std::optional<std::string> savedTZ_;
    // Members are destroyed in reverse order, so the services and repositories declared below go
    // before the database they were built on, and the logger goes before the capture whose
    // descriptor it uses.
    std::shared_ptr<storage::Database> db_;
    std::shared_ptr<services::SettingsService> settings_;
    std::shared_ptr<storage::UploadLinkRepository> links_;
    uploader::testing::Capture log_;
    std::shared_ptr<logging::Logger> logger_;
    std::shared_ptr<ReportService> reports_;
    std::vector<SentMail> sent_;
    // How many of the next send attempts shall fail; the sender counts it down to 0 and succeeds
    // from then on.
    int failures_ = 0;
    std::int64_t linkID_ = 0;
};

}  // namespace

TEST(HumanSize, UnitChosenFirstThenRounded) {
    // 1048525 bytes are 1023.95 KB. The unit is picked while the value is still below 1024 KB, and
    // rounding then shows 1024.0 KB instead of 1.0 MB. PB is the largest unit, so 2^60 stays
    // 1024.0 PB, and 2^63 - 1 rounds to 8192.0 PB. Negative numbers are printed as plain bytes.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {-5, "-5 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048576, "1.0 MB"},
        {1048525, "1024.0 KB"},
        {123456789, "117.7 MB"},
        {std::int64_t{1} << 60, "1024.0 PB"},
        {std::numeric_limits<std::int64_t>::max(), "8192.0 PB"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(services::humanSize(n), want) << n;
}

TEST_F(ReportServiceTest, ReportTextGroupsOrdersAndAligns) {
    // The input is deliberately not in output order: Archiv comes third here but first in the
    // report. The entries cover a group with a person's name, one without, and a file without a
    // verified checksum.
    const std::vector<domain::DailyUpload> uploads = {
        upload("Projekt", "Erika", "projekt/erika", "scan.pdf", 123456789, local(2026, 3, 4, 9, 5)),
        upload("Projekt", "", "projekt", "a.txt", 10, local(2026, 3, 4, 9, 7), false),
        upload("Archiv", "", "archiv", "x/y.zip", 1536, local(2026, 3, 4, 10, 0)),
        upload("Projekt", "Erika", "projekt/erika", "foto.jpg", 1048576, local(2026, 3, 4, 17, 45)),
    };
    // The total is computed from the bytes, not from the rounded lines: 123456789 + 10 + 1536 +
    // 1048576 = 124506911 bytes, which is 118.7 MB. Sizes are right-aligned, so the spaces in
    // these literals are part of what is checked.
    EXPECT_EQ(services::buildReport(local(2026, 3, 4, 20, 0), uploads),
              "Uploads am 04.03.2026\n"
              "========================================\n"
              "\n"
              "4 Dateien von 3 Zugängen, zusammen 118.7 MB.\n"
              "\n"
              "Archiv\n"
              "  Ablage: archiv\n"
              "  10:00     1.5 KB  x/y.zip\n"
              "  (1 Dateien, 1.5 KB)\n"
              "\n"
              "Projekt\n"
              "  Ablage: projekt\n"
              "  09:07       10 B  a.txt  [ohne Prüfsumme]\n"
              "  (1 Dateien, 10 B)\n"
              "\n"
              "Projekt (Erika)\n"
              "  Ablage: projekt/erika\n"
              "  09:05   117.7 MB  scan.pdf\n"
              "  17:45     1.0 MB  foto.jpg\n"
              "  (2 Dateien, 118.7 MB)\n"
              "\n"
              "----------------------------------------\n"
              "Automatisch erzeugt vom Uploader. Es wird nur berichtet,\n"
              "wenn an dem Tag tatsächlich etwas hochgeladen wurde.\n");
}

TEST_F(ReportServiceTest, SameNameInTwoDirectoriesMakesTwoGroups) {
    // Label and name are equal throughout, so only the directory can separate the groups. The
    // third file has to join the first one although another group's file lies between them.
    const std::vector<domain::DailyUpload> uploads = {
        upload("Team", "", "team/a", "1.txt", 1, local(2026, 3, 4, 9, 0)),
        upload("Team", "", "team/b", "2.txt", 1, local(2026, 3, 4, 9, 1)),
        upload("Team", "", "team/a", "3.txt", 1, local(2026, 3, 4, 9, 2)),
    };
    const std::string text = services::buildReport(local(2026, 3, 4, 20, 0), uploads);
    EXPECT_NE(text.find("3 Dateien von 2 Zugängen"), std::string::npos) << text;
    EXPECT_NE(text.find("  Ablage: team/a\n  09:00        1 B  1.txt\n  09:02        1 B  3.txt\n  (2 Dateien, 2 B)\n"),
              std::string::npos)
        << text;
}

TEST(SubjectFor, SingularOnlyForExactlyOneFile) {
    // Without the fixture no zone is set, so the offset of 3600 seconds is given explicitly. The
    // instant is 09:20:30 UTC, or 10:20:30 local time.
    const core::Time now{core::TimePoint(std::chrono::seconds(1772616030)), 3600};  // 04.03.2026
    // Default entries are enough, because the subject depends on the number of files and not on
    // their contents.
    std::vector<domain::DailyUpload> files(1);
    EXPECT_EQ(services::subjectFor(now, files), "Uploader: 1 Datei am 04.03.2026");
    files.resize(2);
    EXPECT_EQ(services::subjectFor(now, files), "Uploader: 2 Dateien am 04.03.2026");
}

TEST_F(ReportServiceTest, SentOnceOnTheFirstCheckAtOrAfterTheHour) {
    configure(true, 20);
    addCompleted("heute.txt", local(2026, 3, 4, 9, 0));
    addCompleted("gestern.txt", local(2026, 3, 3, 23, 59, 59));

    // One second before the hour nothing may happen, and the day must stay unmarked, or the check
    // at 20:00 would find it done.
    reports_->CheckAndSend({}, local(2026, 3, 4, 19, 59, 59));
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(lastSentOn(), "");

    reports_->CheckAndSend({}, local(2026, 3, 4, 20, 0));
    ASSERT_EQ(sent_.size(), 1u);
    const SentMail& m = sent_[0];
    EXPECT_EQ(m.msg.Subject, "Uploader: 1 Datei am 04.03.2026");
    // The one settings string is split at the comma and trimmed; a display name stays with its
    // address.
    EXPECT_EQ(m.msg.To, (std::vector<std::string>{"a@example.org", "Bea <b@example.org>"}));
    EXPECT_NE(m.msg.Body.find("heute.txt"), std::string::npos);
    EXPECT_EQ(m.msg.Body.find("gestern.txt"), std::string::npos);
    EXPECT_EQ(m.cfg.Host, "mail.example.org");
    EXPECT_EQ(m.cfg.Port, 587);
    EXPECT_EQ(m.cfg.Username, "user");
    EXPECT_EQ(m.cfg.Password, "geheim");
    EXPECT_EQ(m.cfg.From, "Uploader <u@example.org>");
    EXPECT_EQ(m.cfg.Security, "starttls");
    // The test passes an empty context, so this deadline was added by the service. Because now()
    // is read after the send, a limit of 60 seconds from the start of sending still meets the
    // bound below.
    ASSERT_TRUE(m.ctx.deadline);
    EXPECT_LE(*m.ctx.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    EXPECT_EQ(lastSentOn(), "2026-03-04");
    EXPECT_NE(log_.Text().find("msg=\"Tagesbericht verschickt\" dateien=1 empfaenger=\"a@example.org, Bea <b@example.org>\""),
              std::string::npos)
        << log_.Text();

    // Later checks on the same day are past the hour too; what holds them back is the stored day.
    reports_->CheckAndSend({}, local(2026, 3, 4, 20, 5));
    reports_->CheckAndSend({}, local(2026, 3, 4, 23, 55));
    EXPECT_EQ(sent_.size(), 1u);

    // The next day is a new day.
    addCompleted("morgen.txt", local(2026, 3, 5, 8, 0));
    reports_->CheckAndSend({}, local(2026, 3, 5, 20, 1));
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(lastSentOn(), "2026-03-05");
}

TEST_F(ReportServiceTest, FailedDeliveryIsRetriedAndMarkedOnlyAfterSuccess) {
    configure(true, 20);
    addCompleted("a.txt", local(2026, 3, 4, 9, 0));
    // Covers the checks at 20:00 and 20:05; the one at 20:10 gets through.
    failures_ = 2;
    reports_->CheckAndSend({}, local(2026, 3, 4, 20, 0));
    reports_->CheckAndSend({}, local(2026, 3, 4, 20, 5));
    // A failed delivery must leave no mark behind, or the day would count as reported and the
    // retry would not happen.
    EXPECT_EQ(lastSentOn(), "");
    EXPECT_NE(log_.Text().find("msg=\"Tagesbericht konnte nicht verschickt werden\" error=\"Verbindung zu "
                               "mail.example.org:587: connection refused\""),
              std::string::npos)
        << log_.Text();

    addCompleted("b.txt", local(2026, 3, 4, 20, 7));  // completed meanwhile: part of the retry
    reports_->CheckAndSend({}, local(2026, 3, 4, 20, 10));
    // Two failed attempts and the successful one, which is why the delivered mail is at index 2.
    ASSERT_EQ(sent_.size(), 3u);
    EXPECT_EQ(sent_[2].msg.Subject, "Uploader: 2 Dateien am 04.03.2026");
    EXPECT_EQ(lastSentOn(), "2026-03-04");
}

// Two checks that both saw the day unreported, as two services on one database would: the second one's
// cache was read before the first check marked the day.
TEST_F(ReportServiceTest, TwoChecksOfOneDaySendOnce) {
    configure(true, 20);
    addCompleted("a.txt", local(2026, 3, 4, 9, 0));
    auto otherSettings = std::make_shared<services::SettingsService>(
        std::make_shared<storage::SettingsRepository>(*db_, core::SecretBox::WithKey(std::string(32, 'k'))));
    // This read matters beyond its assertion: it loads the empty day into the second service's
    // cache before the first service sends.
    ASSERT_EQ(otherSettings->Get()->ReportLastSentOn, "");
    std::vector<SentMail> otherSent;
    // Links and logger are shared with the fixture's service; the settings service and the sender
    // are separate, so the mails of the two can be told apart.
    ReportService other(links_, otherSettings, logger_,
                        [&](const mail::Context& ctx, const mail::Message& m, const mail::Config& c) {
                            otherSent.push_back({ctx, m, c});
                            return Status();
                        });

    reports_->CheckAndSend({}, local(2026, 3, 4, 20, 0));
    other.CheckAndSend({}, local(2026, 3, 4, 20, 0));
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_TRUE(otherSent.empty());
    EXPECT_EQ(otherSettings->Get()->ReportLastSentOn, "2026-03-04") << "the losing check learns the stored day";
    // Repeats the check with the refreshed cache, which now rules the day out from the start.
    other.CheckAndSend({}, local(2026, 3, 4, 20, 5));
    EXPECT_TRUE(otherSent.empty());
}

TEST_F(ReportServiceTest, ADayThatCannotBeMarkedIsNotSent) {
    configure(true, 20);
    addCompleted("a.txt", local(2026, 3, 4, 9, 0));
    // With the table renamed, storing the day fails, while the uploads remain readable. The mark
    // must therefore succeed before a mail leaves; together with the retry test this means it also
    // has to be gone again after a failed delivery.
    ASSERT_TRUE(db_->Exec("ALTER TABLE settings RENAME TO settings_away"));
    reports_->CheckAndSend({}, local(2026, 3, 4, 20, 0));
    EXPECT_TRUE(sent_.empty()) << "a mail whose day cannot be marked would go out again at every check";
    EXPECT_NE(log_.Text().find("msg=\"Berichtsdatum nicht speicherbar\""), std::string::npos) << log_.Text();

    // Once the table is back, the next check finds the day still unmarked and sends the report as
    // usual.
    ASSERT_TRUE(db_->Exec("ALTER TABLE settings_away RENAME TO settings"));
    reports_->CheckAndSend({}, local(2026, 3, 4, 20, 5));
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_EQ(lastSentOn(), "2026-03-04");
}

TEST_F(ReportServiceTest, NothingUploadedMarksTheDayWithoutMail) {
    // Hour 0 makes the report due right after midnight, so the check at 00:02 already settles the
    // day, and yesterday's file does not count for it.
    configure(true, 0);
    addCompleted("gestern.txt", local(2026, 3, 3, 23, 0));
    reports_->CheckAndSend({}, local(2026, 3, 4, 0, 2));
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(lastSentOn(), "2026-03-04");
    EXPECT_NE(log_.Text().find("msg=\"kein Tagesbericht — an diesem Tag wurde nichts hochgeladen\""), std::string::npos)
        << log_.Text();

    // Files later that day appear in no report.
    addCompleted("spaet.txt", local(2026, 3, 4, 12, 0));
    // The day was marked at 00:02, and the next day's report covers its own uploads only, so this
    // file falls between the two.
    reports_->CheckAndSend({}, local(2026, 3, 4, 12, 5));
    EXPECT_TRUE(sent_.empty());
}

TEST_F(ReportServiceTest, SwitchedOffSendsNothing) {
    configure(false, 0);
    addCompleted("a.txt", local(2026, 3, 4, 9, 0));
    reports_->CheckAndSend({}, local(2026, 3, 4, 23, 0));
    EXPECT_TRUE(sent_.empty());
    // Unlike a day without uploads, a check with the report switched off does not mark the day.
    EXPECT_EQ(lastSentOn(), "");
}

TEST_F(ReportServiceTest, DayBoundsAreLocalMidnightsAlsoOnA23HourDay) {
    // Clocks move forward on 2026-03-29 in Berlin: the day has 23 hours.
    addCompleted("vor-mitternacht", local(2026, 3, 28, 23, 59, 59));
    // The day is a half-open range: 00:00:00 belongs to it, while 00:00:00 of the 30th belongs to
    // the next day.
    addCompleted("erste-minute", local(2026, 3, 29, 0, 0));
    addCompleted("nach-umstellung", local(2026, 3, 29, 3, 30));
    addCompleted("letzte-sekunde", local(2026, 3, 29, 23, 59, 59));
    addCompleted("naechster-tag", local(2026, 3, 30, 0, 0));

    auto r = reports_->UploadsOnDay(local(2026, 3, 29, 12, 0));
    ASSERT_TRUE(r) << r.error().text();
    std::vector<std::string> got;
    for (const auto& u : *r) got.push_back(u.RelativePath);
    // Also fixes the order, which follows the completion time.
    EXPECT_EQ(got, (std::vector<std::string>{"erste-minute", "nach-umstellung", "letzte-sekunde"}));

    const auto [from, to] = services::dayBounds(local(2026, 3, 29, 12, 0));
    // The two offsets differ, so the range runs from 23:00 UTC on the 28th to 22:00 UTC on the
    // 29th. Adding 24 hours to the start would give 01:00 on the 30th and wrongly include
    // "naechster-tag".
    EXPECT_EQ(core::FormatDBTime(from), "2026-03-29 00:00:00+01:00");
    EXPECT_EQ(core::FormatDBTime(to), "2026-03-30 00:00:00+02:00");
}

TEST_F(ReportServiceTest, TestMessageUsesTheSettingsAndNeverMarksTheDay) {
    // The report is switched off here: a test message goes out regardless, so the settings can be
    // tried before the report is enabled.
    configure(false, 20);
    ASSERT_TRUE(reports_->SendTest({}));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].msg.Subject, "Uploader — Testnachricht");
    EXPECT_EQ(sent_[0].msg.To.size(), 2u);
    EXPECT_EQ(lastSentOn(), "");

    domain::Settings s = domain::DefaultSettings();
    s.SMTPHost = "mail.example.org";
    s.SMTPPort = 25;
    const std::pair<const char*, const char*> labels[] = {{"none", "(ohne Verschlüsselung)"}, {"tls", "(TLS)"},
                                                          {"starttls", "(STARTTLS)"}};
    for (const auto& [security, label] : labels) {
        s.SMTPSecurity = security;
        // Seconds are part of the time line, and the text ends directly after the label, without a
        // line break.
        EXPECT_EQ(services::testBody(s, local(2026, 3, 4, 9, 5, 7)),
                  std::string("Dies ist eine Testnachricht des Uploaders.\n"
                              "\n"
                              "Kommt sie an, stimmen SMTP-Zugang und Empfänger — der Tagesbericht\n"
                              "wird auf demselben Weg verschickt.\n"
                              "\n"
                              "Gesendet: 04.03.2026 09:05:07\n"
                              "Server:   mail.example.org:25 ") +
                      label);
    }
}

TEST_F(ReportServiceTest, TestMessageSettingsErrorsAreValidationErrors) {
    // A semicolon does not separate recipients, so the second case is taken as one invalid
    // address. A sender made of blanks counts as missing.
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"", "u@example.org"}, "Empfänger: kein Empfänger angegeben"},
        {{"a@example.org; b@example.org", "u@example.org"},
         "Empfänger: \"a@example.org; b@example.org\" ist keine gültige E-Mail-Adresse"},
        {{"a@example.org", "  "}, "Bitte eine Absenderadresse angeben."},
    };
    for (const auto& [input, want] : cases) {
        domain::Settings s = domain::DefaultSettings();
        s.ID = 0;
        s.ReportRecipients = input.first;
        s.SMTPFrom = input.second;
        // Saving accepts these values; the complaint comes only when SendTest uses them.
        ASSERT_TRUE(uploader::test::UpdateSettings(*settings_, s, "", ""));
        const Status r = reports_->SendTest({});
        ASSERT_FALSE(r) << want;
        EXPECT_EQ(r.error().text(), want);
        // The kind of error is checked besides its text, so that callers can tell wrong input from
        // a failed delivery.
        EXPECT_TRUE(is(r.error(), ErrValidation));
    }
    // All cases are refused before the sender is called.
    EXPECT_TRUE(sent_.empty());
}

TEST(WithFormMailValues, TheStoredPasswordStaysWithItsServerAndUser) {
    domain::Settings stored = domain::DefaultSettings();
    stored.SMTPHost = "mail.example.org";
    stored.SMTPUser = "bericht";
    stored.SMTPPassword = "gespeichert";
    stored.SMTPSecurity = "tls";
    // An empty password field means "keep the stored one", but only if host and user still match
    // after trimming; otherwise the result stays empty, so the password is not offered to another
    // server or account. A typed password wins in any case and keeps its blanks, as " neu " shows.
    const struct {
        const char* name;
        const char *host, *user, *password;
        const char* want;
    } cases[] = {
        {"same server and user", " mail.example.org ", "bericht ", "", "gespeichert"},
        {"typed password", "mail.example.org", "bericht", " neu ", " neu "},
        {"other server", "mail.example.net", "bericht", "", ""},
        {"other user", "mail.example.org", "jemand", "", ""},
        {"other server with a typed password", "mail.example.net", "bericht", "neu", "neu"},
    };
    for (const auto& c : cases) {
        domain::Settings form = domain::DefaultSettings();
        form.SMTPHost = c.host;
        form.SMTPUser = c.user;
        form.SMTPPassword = c.password;
        form.SMTPPort = 465;
        // The stored choice is "tls", set above, so the expected value can come only from there.
        form.SMTPSecurity = "";
        form.ReportRecipients = " a@example.org ";
        form.SMTPFrom = " f@example.org ";
        auto got = services::WithFormMailValues(stored, form);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->SMTPPassword, c.want) << c.name;
        EXPECT_EQ(got->SMTPHost, std::string(core::TrimSpace(c.host))) << c.name;
        EXPECT_EQ(got->SMTPPort, 465) << c.name;
        EXPECT_EQ(got->SMTPSecurity, "tls") << c.name;  // empty keeps the stored choice
        EXPECT_EQ(got->ReportRecipients, "a@example.org") << c.name;
        EXPECT_EQ(got->SMTPFrom, "f@example.org") << c.name;
    }
}

TEST(WithFormMailValues, RefusesWhatTheSettingsRefuse) {
    domain::Settings form = domain::DefaultSettings();
    form.SMTPPort = 0;
    EXPECT_EQ(services::WithFormMailValues(domain::DefaultSettings(), form).error().text(),
              "Der SMTP-Port muss zwischen 1 und 65535 liegen.");
    // A valid port, so that the encryption is the value refused this time. The comparison is
    // case-sensitive: "starttls" is accepted elsewhere, "STARTTLS" is not.
    form.SMTPPort = 25;
    form.SMTPSecurity = "STARTTLS";
    EXPECT_EQ(services::WithFormMailValues(domain::DefaultSettings(), form).error().text(),
              "Unbekannte SMTP-Verschlüsselung \"STARTTLS\".");
}

// Two report services on one database file, each with its own settings cache and pooled connection,
// check the same day at the same moment, day after day: each day goes out exactly once.
TEST(ConcurrentReportChecks, OneMailPerDay) {
    // Declared before the database, so the directory is removed only after the database object has
    // been destroyed.
    uploader::testing::TempDir dir;
    auto db = uploader::testing::MustOpen(dir.File("app.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(storage::Migrate(*db));
    auto links = std::make_shared<storage::UploadLinkRepository>(*db);
    domain::UploadLink l;
    l.Token = "tok";
    l.Label = "Projekt";
    l.TargetDir = "projekt";
    l.ExpiresAt = core::Now();
    l.Source = "manual";
    ASSERT_TRUE(links->Create(l));

    constexpr int kDays = 20;
    const auto day0 = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1);
    for (int d = 0; d < kDays; ++d) {
        domain::UploadedFile f;
        f.UploadLinkID = l.ID;
        f.RelativePath = "f.txt";
        f.Status = domain::StatusComplete;
        // 09:00 UTC is 14:45 at the +05:45 used by the checks. Their day runs from 18:15 UTC on
        // the previous date to 18:15 UTC, so each day holds exactly one of these files.
        f.CompletedAt = core::Time{day0 + std::chrono::days(d) + std::chrono::hours(9), 0};
        f.TusID = "t" + std::to_string(d);
        ASSERT_TRUE(links->CreateFile(f));
    }
    uploader::testing::Capture log;
    // Captures errors only. It is expected to be empty at the end, so losing the race for a day
    // must not be logged as an error.
    auto logger = std::make_shared<logging::Logger>(logging::Level::Error, log.Fd());
    // Atomic because the sender may be called from either thread. It reports success every time,
    // so no retry can add to the count.
    std::atomic<int> mails{0};
    const MailSender count = [&](const mail::Context&, const mail::Message&, const mail::Config&) {
        ++mails;
        return Status();
    };
    // Each call builds a separate settings service over the same database, while links, logger and
    // mail counter are shared. Marking the day in the database is thus what the two have to agree
    // on.
    const auto makeReports = [&] {
        auto settings = std::make_shared<services::SettingsService>(
            std::make_shared<storage::SettingsRepository>(*db, core::SecretBox::WithKey(std::string(32, 'k'))));
        return std::make_pair(settings, std::make_shared<ReportService>(links, settings, logger, count));
    };
    auto [settingsA, reportsA] = makeReports();
    auto [settingsB, reportsB] = makeReports();
    domain::Settings s = domain::DefaultSettings();
    s.ReportEnabled = true;
    s.ReportHour = 20;
    s.ReportRecipients = "a@example.org";
    s.SMTPHost = "mail.example.org";
    s.SMTPFrom = "u@example.org";
    // Saved through the first service only; the second has to get these values from the database.
    ASSERT_TRUE(uploader::test::UpdateSettings(*settingsA, s, "", ""));

    // 21:00 at +05:45 while the process runs in UTC: the day's bounds then come from the offset alone,
    // not from mktime, whose zone state is locked in a way the thread sanitizer cannot see.
    const char* tz = std::getenv("TZ");
    const std::optional<std::string> savedTZ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 20700 seconds. 21:00 local time is then 15:15 UTC, an hour past the configured 20:00 in the
    // offset of the given time, though not in UTC.
    constexpr int kOffset = 5 * 3600 + 45 * 60;
    for (int d = 0; d < kDays; ++d) {
        // Both caches show the previous day as the last one reported, so both checks find this one due.
        const core::Time at{day0 + std::chrono::days(d) + std::chrono::hours(21) - std::chrono::seconds(kOffset),
                            kOffset};
        // Start line for the two threads: each reports in and spins until the other is there, so
        // that the checks overlap as closely as possible. It is new for each day and outlives the
        // threads, which are joined within the same pass.
        std::atomic<int> ready{0};
        const auto check = [&](ReportService& r) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            r.CheckAndSend({}, at);
        };
        // std::thread copies its arguments, so std::ref is needed to hand over the service itself.
        std::thread a(check, std::ref(*reportsA));
        std::thread b(check, std::ref(*reportsB));
        a.join();
        b.join();
        // The count runs on over the days: after day 3 it must be 4, and a missing or double mail
        // shows at once. EXPECT keeps the loop going; an ASSERT would return here and leave TZ at
        // UTC for later tests.
        EXPECT_EQ(mails.load(), d + 1) << "day " << d;
    }
    if (savedTZ) {
        ::setenv("TZ", savedTZ->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    EXPECT_EQ(log.Text(), "");
}
