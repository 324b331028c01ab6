/*
 * Checks the settings service in front of the one stored row: defaults, cache, the rules for a
 * change, and the mark for the daily report. Get() answers from the cache once a read has
 * succeeded, so a test that edits the row with raw SQL can tell a cached answer from a fresh read.
 * An update trims and checks the request, keeps certain stored values and then renews row and
 * cache together, while a refused one touches neither. MarkReportSent() writes the report day on
 * its own and only over the day the caller expects. The last test runs both writers against each
 * other.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "../storage/test_support.hpp"
#include "core/secret_box.hpp"
#include "services/settings_service.hpp"
#include "storage/repositories/settings_repository.hpp"
#include "storage/schema.hpp"
#include "test_support/settings_update.hpp"

using namespace uploader;
using services::SettingsService;
using uploader::testing::CountRows;
using uploader::testing::MustOpen;

namespace {

class SettingsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = MustOpen(":memory:");
        ASSERT_TRUE(db_);
        ASSERT_TRUE(storage::Migrate(*db_));
        // A fixed key is enough, since one repository both writes and reads the encrypted
        // passwords.
        repo_ = std::make_shared<storage::SettingsRepository>(*db_, core::SecretBox::WithKey(std::string(32, 'k')));
        service_ = std::make_shared<SettingsService>(repo_);
    }

    // A request that passes every rule: the defaults as the web interface would send them.
    static domain::Settings validRequest() {
        // The request carries no row id; the service has to keep the stored one.
        domain::Settings s = domain::DefaultSettings();
        s.ID = 0;
        return s;
    }

    // Joins the columns to one text, so that a comparison before and after shows a change in any
    // of them. Without a row it is empty.
    std::string storedRow() {
        auto row = db_->Get("SELECT * FROM settings");
        if (!row) return "";
        std::string out;
        for (std::size_t i = 0; i < row->Size(); ++i) {
            // The time of the last write is left out, so the comparison is about the values alone.
            if (row->Columns()[i] != "updated_at") out += row->Text(i) + "|";
        }
        return out;
    }

    // Gives each test real paths for the storage directory and for the database file of the race
    // test.
    uploader::testing::TempDir dir_;
    std::shared_ptr<storage::Database> db_;
    std::shared_ptr<storage::SettingsRepository> repo_;
    std::shared_ptr<SettingsService> service_;
};

}  // namespace

TEST_F(SettingsServiceTest, FirstGetCreatesTheDefaultRow) {
    // Whatever Migrate left behind, the first Get() meets an empty table and has to create the row
    // itself.
    ASSERT_TRUE(db_->Exec("DELETE FROM settings"));
    auto s = service_->Get();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ID, 1);
    EXPECT_FALSE(s->CrowdSecEnabled);
    EXPECT_EQ(s->CrowdSecLAPIURL, "http://127.0.0.1:8080");
    EXPECT_EQ(s->CrowdSecScenario, "uploader/abuse");
    // The security service tests build on several of these numbers: 5 attempts in 10 minutes, 10
    // guesses, 60 minutes of local block and a ban of 240 minutes. Changing a default changes
    // their expected texts as well.
    EXPECT_EQ(s->CrowdSecBanMinutes, 240);
    EXPECT_TRUE(s->LocalBlockEnabled);
    EXPECT_EQ(s->LocalBlockMinutes, 60);
    EXPECT_EQ(s->MaxPasswordAttempts, 5);
    EXPECT_EQ(s->MaxLinkGuesses, 10);
    EXPECT_EQ(s->AbuseWindowMinutes, 10);
    EXPECT_EQ(s->MaxUploadBytes, 0);
    EXPECT_EQ(s->StorageBasePath, "");
    EXPECT_FALSE(s->ReportEnabled);
    EXPECT_EQ(s->ReportHour, 20);
    EXPECT_EQ(s->SMTPPort, 587);
    EXPECT_EQ(s->SMTPSecurity, "starttls");
    EXPECT_EQ(CountRows(*db_, "settings"), 1);
}

TEST_F(SettingsServiceTest, GetServesPrivateCopiesFromTheCacheWithoutTheDatabase) {
    auto first = service_->Get();
    ASSERT_TRUE(first);
    // Had Get() handed out the cached record itself, the second call would return 999.
    first->MaxLinkGuesses = 999;  // the caller's copy only

    ASSERT_TRUE(db_->Exec("DELETE FROM settings"));  // behind the cache's back
    auto second = service_->Get();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->MaxLinkGuesses, 10);
    EXPECT_EQ(CountRows(*db_, "settings"), 0);  // no read (a read would have re-created the row)
}

TEST_F(SettingsServiceTest, AFailedFirstReadCachesNothing) {
    ASSERT_TRUE(db_->Exec("ALTER TABLE settings RENAME TO settings_away"));
    // The failure must not be remembered as a result, or the service would stay without settings
    // after the database has recovered.
    EXPECT_FALSE(service_->Get());
    ASSERT_TRUE(db_->Exec("ALTER TABLE settings_away RENAME TO settings"));
    EXPECT_TRUE(service_->Get());
}

TEST_F(SettingsServiceTest, UpdateRulesInOrderWithTheirMessages) {
    // A plain file used as the parent of a directory makes mkdir fail with a predictable message.
    const std::string file = dir_.File("a-file");
    std::ofstream(file) << "x";
    using Mutate = std::function<void(domain::Settings&, std::string& smtpPassword)>;
    // Each case spoils a valid request and names the one message expected. Entries with two
    // mistakes fix the order of the rules: with a missing CrowdSec URL and a window of 0, the URL
    // is reported. Reordering the checks changes what the user is told first.
    const struct {
        const char* name;
        // The SMTP password is a separate argument because the update takes it beside the settings
        // record.
        Mutate mutate;
        std::string want;
    } cases[] = {
        {"crowdsec url missing, window also bad",
         [](auto& s, auto&) { s.CrowdSecEnabled = true; s.CrowdSecLAPIURL = "  "; s.CrowdSecMachineID = "m"; s.AbuseWindowMinutes = 0; },
         "Bitte die CrowdSec-LAPI-URL angeben, wenn das Melden aktiv ist."},
        {"crowdsec machine id missing",
         [](auto& s, auto&) { s.CrowdSecEnabled = true; s.CrowdSecMachineID = " \t"; },
         "Bitte die CrowdSec-Machine-ID angeben, wenn das Melden aktiv ist."},
        {"crowdsec remote http",
         [](auto& s, auto&) { s.CrowdSecEnabled = true; s.CrowdSecMachineID = "m"; s.CrowdSecLAPIURL = "http://lapi.example.org"; },
         "Für eine entfernte CrowdSec-LAPI ist https:// erforderlich — sonst geht das Machine-Passwort im Klartext über das Netz."},
        {"crowdsec other scheme",
         [](auto& s, auto&) { s.CrowdSecEnabled = true; s.CrowdSecMachineID = "m"; s.CrowdSecLAPIURL = "ftp://lapi"; },
         "Die CrowdSec-LAPI-URL muss mit http:// (nur localhost) oder https:// beginnen."},
        {"crowdsec unparseable",
         [](auto& s, auto&) { s.CrowdSecEnabled = true; s.CrowdSecMachineID = "m"; s.CrowdSecLAPIURL = "http://[::1"; },
         "Die CrowdSec-LAPI-URL ist keine gültige URL."},
        {"window zero with everything off",
         [](auto& s, auto&) { s.LocalBlockEnabled = false; s.AbuseWindowMinutes = 0; },
         "Das Zeitfenster der Missbrauchserkennung muss größer als 0 sein."},
        {"password attempts", [](auto& s, auto&) { s.MaxPasswordAttempts = 0; },
         "Die Schwellenwerte müssen größer als 0 sein."},
        {"link guesses", [](auto& s, auto&) { s.MaxLinkGuesses = -1; }, "Die Schwellenwerte müssen größer als 0 sein."},
        {"negative size", [](auto& s, auto&) { s.MaxUploadBytes = -1; },
         "Die maximale Dateigröße darf nicht negativ sein."},
        {"relative storage path", [](auto& s, auto&) { s.StorageBasePath = " daten/uploads "; },
         "Das Basisverzeichnis muss ein absoluter Pfad sein, z. B. /daten/uploads."},
        {"control character in the storage path",
         [this](auto& s, auto&) { s.StorageBasePath = dir_.File("base") + std::string("\0x", 2); },
         "Das Basisverzeichnis darf keine Steuerzeichen enthalten."},
        {"storage path not creatable", [file](auto& s, auto&) { s.StorageBasePath = file + "/sub"; },
         "Basisverzeichnis kann nicht angelegt werden: mkdir " + file + ": not a directory"},
        {"report without recipients", [](auto& s, auto&) { s.ReportEnabled = true; s.ReportRecipients = " , "; },
         "Empfänger des Tagesberichts: kein Empfänger angegeben"},
        {"report with a bad recipient",
         [](auto& s, auto&) { s.ReportEnabled = true; s.ReportRecipients = "a@example.org; b@example.org"; },
         "Empfänger des Tagesberichts: \"a@example.org; b@example.org\" ist keine gültige E-Mail-Adresse"},
        {"report without host",
         [](auto& s, auto&) { s.ReportEnabled = true; s.ReportRecipients = "a@example.org"; s.SMTPFrom = "f@example.org"; },
         "Bitte den SMTP-Server angeben, wenn der Tagesbericht aktiv ist."},
        {"report without sender",
         [](auto& s, auto&) { s.ReportEnabled = true; s.ReportRecipients = "a@example.org"; s.SMTPHost = "mail"; s.SMTPFrom = " "; },
         "Bitte eine Absenderadresse angeben, wenn der Tagesbericht aktiv ist."},
        {"report port before hour",
         [](auto& s, auto&) {
             // Recipients, host and sender are valid, so the check gets past their rules and
             // reaches the port.
             s.ReportEnabled = true; s.ReportRecipients = "a@example.org"; s.SMTPHost = "mail"; s.SMTPFrom = "f@example.org";
             // Both values are out of range; the port is reported because it is checked before the
             // hour.
             s.SMTPPort = 0; s.ReportHour = 99;
         },
         "Der SMTP-Port muss zwischen 1 und 65535 liegen."},
        {"report port too high",
         [](auto& s, auto&) {
             s.ReportEnabled = true; s.ReportRecipients = "a@example.org"; s.SMTPHost = "mail"; s.SMTPFrom = "f@example.org";
             // One above the highest port, 65535.
             s.SMTPPort = 65536;
         },
         "Der SMTP-Port muss zwischen 1 und 65535 liegen."},
        {"port zero with the report off", [](auto& s, auto&) { s.SMTPPort = 0; s.ReportHour = 99; },
         "Der SMTP-Port muss zwischen 1 und 65535 liegen."},
        {"port too high with the report off", [](auto& s, auto&) { s.SMTPPort = 65536; },
         "Der SMTP-Port muss zwischen 1 und 65535 liegen."},
        {"report hour negative",
         [](auto& s, auto&) {
             s.ReportEnabled = true; s.ReportRecipients = "a@example.org"; s.SMTPHost = "mail"; s.SMTPFrom = "f@example.org";
             // One below the lowest hour; hours run from 0 to 23.
             s.ReportHour = -1;
         },
         "Die Berichtsstunde muss zwischen 0 und 23 liegen."},
        {"new smtp password without encryption",
         [](auto& s, auto& pw) {
             s.ReportEnabled = true; s.ReportRecipients = "a@example.org"; s.SMTPHost = "mail"; s.SMTPFrom = "f@example.org";
             // Neither value is wrong alone: the new password together with a transport without
             // encryption is what is refused.
             s.SMTPSecurity = "none"; pw = "geheim";
         },
         "Ein SMTP-Passwort darf nicht unverschlüsselt übertragen werden. Bitte STARTTLS oder TLS wählen."},
        {"unknown smtp security with the report off", [](auto& s, auto&) { s.SMTPSecurity = "STARTTLS"; },
         "Unbekannte SMTP-Verschlüsselung \"STARTTLS\"."},
        {"smtp security is not trimmed", [](auto& s, auto&) { s.SMTPSecurity = "tls "; },
         "Unbekannte SMTP-Verschlüsselung \"tls \"."},
    };
    // Makes sure that the row exists and is cached, so the comparisons below have something to
    // compare.
    ASSERT_TRUE(service_->Get());
    const std::string before = storedRow();
    for (const auto& c : cases) {
        // Starts from a valid request each time, so no mistake is carried over into the next case.
        domain::Settings req = validRequest();
        std::string smtpPassword;
        c.mutate(req, smtpPassword);
        auto r = uploader::test::UpdateSettings(*service_, req, "", smtpPassword);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(is(r.error(), ErrValidation)) << c.name;
        EXPECT_EQ(r.error().text(), c.want) << c.name;
        // A refused request leaves no trace in the row, not even of those fields that were valid.
        EXPECT_EQ(storedRow(), before) << c.name;
        // One case asks for -1 link guesses; had it reached the cache before the check, the 10
        // would be gone.
        EXPECT_EQ(service_->Get()->MaxLinkGuesses, 10) << c.name;
    }
}

TEST_F(SettingsServiceTest, AStoredSMTPPasswordForbidsPlainTransportOnlyWithTheReportOn) {
    domain::Settings req = validRequest();
    // Stores a password while the transport is still the default, STARTTLS.
    ASSERT_TRUE(uploader::test::UpdateSettings(*service_, req, "", "geheim"));
    req.SMTPSecurity = "none";
    ASSERT_TRUE(uploader::test::UpdateSettings(*service_, req, "", ""));  // report off: accepted
    req.ReportEnabled = true;
    req.ReportRecipients = "a@example.org";
    req.SMTPHost = "mail";
    req.SMTPFrom = "f@example.org";
    // The request brings no password, but an empty one means that the stored one stays. The rule
    // therefore has to look at the password that would be in force after the update.
    auto r = uploader::test::UpdateSettings(*service_, req, "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Ein SMTP-Passwort darf nicht unverschlüsselt übertragen werden. Bitte STARTTLS oder TLS wählen.");
}

TEST_F(SettingsServiceTest, ValidateLAPIURL) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://localhost", nullptr},
        {"http://localhost:8080/", nullptr},
        {"http://127.0.0.1:8080", nullptr},
        {"http://[::1]:8080", nullptr},
        {"http://[::1]", nullptr},
        {"HTTP://localhost", nullptr},
        {"https://lapi.example.org", nullptr},
        {"https://10.0.0.5:8080", nullptr},
        {"http://LOCALHOST", "Für eine entfernte"},
        {"http://127.0.0.2", "Für eine entfernte"},
        {"http://localhost.example.org", "Für eine entfernte"},
        {"http://", "Für eine entfernte"},
        {"localhost:8080", "Die CrowdSec-LAPI-URL muss mit"},
        {"//localhost:8080", "Die CrowdSec-LAPI-URL muss mit"},
        {"127.0.0.1:8080", "Die CrowdSec-LAPI-URL ist keine gültige URL."},
        {"http://local host", "Die CrowdSec-LAPI-URL ist keine gültige URL."},
    };
    for (const auto& [url, want] : cases) {
        auto r = services::ValidateLAPIURL(url);
        if (want == nullptr) {
            // The streamed text is evaluated only when the check fails, so error() is not asked
            // for on a success.
            EXPECT_TRUE(r) << url << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << url;
            EXPECT_TRUE(r.error().text().starts_with(want)) << url << ": " << r.error().text();
        }
    }
}

TEST_F(SettingsServiceTest, UpdateAppliesTheRequestTrimmedAndKeepsWhatItMust) {
    auto original = service_->Get();
    ASSERT_TRUE(original);
    domain::Settings req = validRequest();
    // With reporting off, the remote http address below is not refused, but it is still tidied:
    // blanks and all trailing slashes go.
    req.CrowdSecEnabled = false;  // unchecked while off, but stored trimmed
    req.CrowdSecLAPIURL = "  http://lapi.example.org///  ";
    req.CrowdSecMachineID = "  maschine ";
    req.CrowdSecScenario = " ";
    // Zero is stored as it is for both durations and not replaced by a default here.
    req.CrowdSecBanMinutes = 0;
    req.LocalBlockMinutes = 0;
    req.MaxUploadBytes = 1 << 20;
    // Blanks around it, a step back through "x", a double slash and one at the end: the result
    // must be the plain path daten/uploads, and that directory must exist afterwards.
    req.StorageBasePath = " " + dir_.File("x/../daten//uploads/") + " ";
    req.ReportRecipients = "  a@example.org  ";
    req.ReportHour = 99;  // unchecked while the report is off
    req.SMTPPort = 65535;
    req.SMTPHost = " mail ";
    req.SMTPUser = " user ";
    req.SMTPFrom = " f@example.org ";
    req.SMTPSecurity = "";  // keeps the stored one
    // The report day belongs to MarkReportSent(). A value in the request is ignored, or saving the
    // form could suppress or repeat a report.
    req.ReportLastSentOn = "2099-01-01";
    // Ignored as well: there is one row, and it keeps id 1.
    req.ID = 77;

    auto saved = uploader::test::UpdateSettings(*service_, req, " cs pw ", " smtp pw ");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->ID, 1);
    EXPECT_EQ(saved->CrowdSecLAPIURL, "http://lapi.example.org");
    EXPECT_EQ(saved->CrowdSecMachineID, "maschine");
    EXPECT_EQ(saved->CrowdSecScenario, "");
    EXPECT_EQ(saved->CrowdSecBanMinutes, 0);
    EXPECT_EQ(saved->LocalBlockMinutes, 0);
    EXPECT_EQ(saved->StorageBasePath, dir_.File("daten/uploads"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.File("daten/uploads")));
    EXPECT_EQ(saved->ReportRecipients, "a@example.org");
    EXPECT_EQ(saved->ReportHour, 99);
    EXPECT_EQ(saved->SMTPPort, 65535);
    EXPECT_EQ(saved->SMTPHost, "mail");
    EXPECT_EQ(saved->SMTPUser, "user");
    EXPECT_EQ(saved->SMTPFrom, "f@example.org");
    EXPECT_EQ(saved->SMTPSecurity, "starttls");
    EXPECT_EQ(saved->ReportLastSentOn, "");
    // Passwords are the exception to trimming, since blanks may be part of them.
    EXPECT_EQ(saved->CrowdSecMachinePassword, " cs pw ");
    EXPECT_EQ(saved->SMTPPassword, " smtp pw ");
    // An update changes the existing row and does not replace it with a new one.
    EXPECT_EQ(saved->CreatedAt, original->CreatedAt);

    // The cache and the row hold the saved record.
    auto cached = service_->Get();
    EXPECT_EQ(cached->CrowdSecMachineID, "maschine");
    // Read through the repository, so this comes from the table and not from the cache.
    EXPECT_EQ(repo_->Get()->SMTPPassword, " smtp pw ");

    // Empty passwords keep the stored ones; an empty storage path is stored empty.
    req.StorageBasePath = "";
    req.SMTPSecurity = "tls";
    auto again = uploader::test::UpdateSettings(*service_, req, "", "");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->CrowdSecMachinePassword, " cs pw ");
    EXPECT_EQ(again->SMTPPassword, " smtp pw ");
    EXPECT_EQ(again->StorageBasePath, "");
    EXPECT_EQ(again->SMTPSecurity, "tls");
}

TEST_F(SettingsServiceTest, CrowdSecRulesApplyOnlyWhenReportingIsOn) {
    domain::Settings req = validRequest();
    // Remote and without encryption, which matters only once reports are to be sent there.
    req.CrowdSecLAPIURL = "http://remote.example.org/";
    ASSERT_TRUE(uploader::test::UpdateSettings(*service_, req, "", ""));
    // The unchanged address is now refused: switching reporting on checks what was accepted while
    // it was off.
    req.CrowdSecEnabled = true;
    req.CrowdSecMachineID = "m";
    EXPECT_FALSE(uploader::test::UpdateSettings(*service_, req, "", ""));
    // The local address passes, and its trailing slash is removed as in any update.
    req.CrowdSecLAPIURL = "http://[::1]:8080/";
    auto saved = uploader::test::UpdateSettings(*service_, req, "", "");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->CrowdSecLAPIURL, "http://[::1]:8080");
}

TEST_F(SettingsServiceTest, MarkReportSentSetsTheDayOnlyOverTheExpectedOne) {
    ASSERT_TRUE(service_->Get());
    // The cache still has the old hour, so the 7 below can only come from a row read again by the
    // mark.
    ASSERT_TRUE(db_->Exec("UPDATE settings SET report_hour = 7"));  // behind the cache's back
    // The second argument is the day the caller believes to be stored, empty if no report has been
    // sent. The new day is written only if that still holds.
    auto won = service_->MarkReportSent("2026-03-04", "");
    ASSERT_TRUE(won) << won.error().text();
    EXPECT_TRUE(*won);
    EXPECT_EQ(service_->Get()->ReportLastSentOn, "2026-03-04");
    EXPECT_EQ(service_->Get()->ReportHour, 7) << "the cache holds the row as stored";
    EXPECT_EQ(repo_->Get()->ReportLastSentOn, "2026-03-04");

    // Another writer got there first: nothing changes, and the cache learns the stored day.
    ASSERT_TRUE(db_->Exec("UPDATE settings SET report_last_sent_on = '2026-03-05'"));
    // The stored day equals the wanted one, but not the expected one. The answer is false, since
    // true means that this very call set the day and its caller may send the report.
    won = service_->MarkReportSent("2026-03-05", "2026-03-04");
    ASSERT_TRUE(won);
    EXPECT_FALSE(*won);
    ASSERT_TRUE(db_->Exec("UPDATE settings SET report_last_sent_on = '2026-03-06'"));
    // Stored is the 6th, expected was the 5th: the day stays, and the losing call still brings the
    // cache up to date.
    won = service_->MarkReportSent("2026-03-07", "2026-03-05");
    ASSERT_TRUE(won);
    EXPECT_FALSE(*won);
    EXPECT_EQ(repo_->Get()->ReportLastSentOn, "2026-03-06");
    EXPECT_EQ(service_->Get()->ReportLastSentOn, "2026-03-06");

    // A database error is returned and the cache stays as it was.
    ASSERT_TRUE(db_->Exec("ALTER TABLE settings RENAME TO settings_away"));
    // An error differs from losing: the result holds no value at all, whereas a lost mark holds
    // false.
    EXPECT_FALSE(service_->MarkReportSent("2026-03-08", "2026-03-06"));
    EXPECT_EQ(service_->Get()->ReportLastSentOn, "2026-03-06");
}

// Admin saves and report marks on two threads, each with its own pooled connection to one file: every
// save must keep the report day, every mark must keep the admin's values, and the cache must never go
// back to an older row.
TEST_F(SettingsServiceTest, ConcurrentUpdatesAndReportMarksLoseNothing) {
    // A file and not ":memory:", because in SQLite each connection to ":memory:" would get a
    // database of its own.
    auto db = uploader::testing::MustOpen(dir_.File("race.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(storage::Migrate(*db));
    auto repo = std::make_shared<storage::SettingsRepository>(*db, core::SecretBox::WithKey(std::string(32, 'k')));
    auto service = std::make_shared<SettingsService>(repo);
    // Creates the row before the threads start, so both of them work on an existing one.
    ASSERT_TRUE(service->Get());

    constexpr int kRounds = 300;
    // Gives the day n days after 1 January 2026, counted by the calendar: 1 gives 2026-01-02, 31
    // gives 2026-02-01 and 300 gives 2026-10-28.
    const auto dayText = [](int n) {
        const std::chrono::year_month_day d{std::chrono::sys_days(std::chrono::year(2026) / 1 / 1) + std::chrono::days(n)};
        return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                           static_cast<unsigned>(d.day()));
    };
    // Both threads count here, and the totals are judged after the joins.
    std::atomic<int> lostSaves{0}, lostDays{0}, staleReads{0}, errors{0};
    std::thread admin([&] {
        for (int i = 1; i <= kRounds; ++i) {
            // The request has an empty report day, like any request from the form. A save that
            // took it over would erase the reporter's mark.
            domain::Settings req = validRequest();
            // Grows with each round, so an older value can be told from a newer one. It starts at
            // 1 because 0 would be refused.
            req.MaxLinkGuesses = i;
            auto saved = uploader::test::UpdateSettings(*service, req, "", "");
            if (!saved) {
                ++errors;
                continue;
            }
            // This thread alone changes the limit, so right after its save the cache must show
            // exactly i. Anything else means that the other thread put an older row back.
            if (service->Get()->MaxLinkGuesses != i) ++staleReads;
            auto stored = repo->Get();
            // A smaller value in the table means that a mark wrote the whole row from an old copy
            // and undid this save.
            if (stored && stored->MaxLinkGuesses < i) ++lostSaves;
        }
    });
    std::thread reporter([&] {
        for (int i = 1; i <= kRounds; ++i) {
            // Each mark expects the day of the round before; the first expects the empty day of
            // the fresh row.
            auto won = service->MarkReportSent(dayText(i), i == 1 ? "" : dayText(i - 1));
            if (!won) {
                ++errors;
                continue;
            }
            // Nobody else sets the day, so a refused mark means that a save has overwritten it
            // with an earlier one.
            if (!*won) ++lostDays;
            // A save finishing at the same moment must not leave the cache with the previous day.
            if (service->Get()->ReportLastSentOn != dayText(i)) ++staleReads;
        }
    });
    admin.join();
    reporter.join();

    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(lostSaves.load(), 0);
    EXPECT_EQ(lostDays.load(), 0) << "a mark expecting the previous day found another one stored";
    EXPECT_EQ(staleReads.load(), 0);
    auto stored = repo->Get();
    ASSERT_TRUE(stored);
    // At the end the row and the cache must both hold the last value of each writer, so neither
    // has undone the other.
    EXPECT_EQ(stored->MaxLinkGuesses, kRounds);
    EXPECT_EQ(stored->ReportLastSentOn, dayText(kRounds));
    EXPECT_EQ(service->Get()->MaxLinkGuesses, kRounds);
    EXPECT_EQ(service->Get()->ReportLastSentOn, dayText(kRounds));
}
