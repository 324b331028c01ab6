/*
 * Runs a SecurityService over real repositories on an in-memory database and checks how failed
 * passwords and guessed links turn into events, local blocks and CrowdSec reports. A typical test
 * sets limits through configure(), feeds failures through fail() and reads the outcome from
 * IsBlocked(), the tables and the captured log. Rows written through repo_ or db_ go past the
 * service and its block cache, so they count only once the cache is loaded anew. Reports run in
 * the background and are awaited with eventually(). The log language is shared state outside the
 * fixture, which sets German and later puts the old value back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <regex>
#include <thread>

#include "../crowdsec/lapi_double.hpp"
#include "../storage/test_support.hpp"
#include "core/secret_box.hpp"
#include "crowdsec/client.hpp"
#include "logging/language.hpp"
#include "services/security_service.hpp"
#include "services/settings_service.hpp"
#include "storage/repositories/security_repository.hpp"
#include "storage/repositories/settings_repository.hpp"
#include "storage/schema.hpp"
#include "test_support/settings_update.hpp"

using namespace uploader;
using services::KindBadPassword;
using services::KindLinkGuess;
using uploader::testing::CountRows;
using uploader::testing::LAPIDouble;

namespace {

using namespace std::chrono_literals;

// Lies in a range reserved for documentation. Expected log lines spell the address out, so
// changing it here means changing those texts too.
constexpr const char* kIP = "203.0.113.7";

// Polls f about every 10 ms until it holds or the limit has passed. f runs an unknown number of
// times, so it must be free of side effects that matter to the test.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last try after the deadline: a condition that came true during the final sleep still
    // counts, and f runs at least once even with a limit of zero.
    return f();
}

class SecurityServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before anything can fail: TearDown also runs after a fatal failure in SetUp and
        // would otherwise set a language that was never read.
        previous_ = logging::Current();
        // The expected log and detail texts below are the German ones.
        logging::SetCurrent(logging::Language::German);
        db_ = uploader::testing::MustOpen(":memory:");
        ASSERT_TRUE(db_);
        // The tables must exist before the repositories and the raw SQL of the tests use them.
        ASSERT_TRUE(storage::Migrate(*db_));
        settingsRepo_ =
            std::make_shared<storage::SettingsRepository>(*db_, core::SecretBox::WithKey(std::string(32, 'k')));
        settings_ = std::make_shared<services::SettingsService>(settingsRepo_);
        repo_ = std::make_shared<storage::SecurityRepository>(*db_);
        logger_ = std::make_shared<logging::Logger>(logging::Level::Debug, log_.Fd());
        // The short timeout keeps the test with a hanging server quick. That test also expects
        // "500ms" in the logged text and compares its own 400 ms limit with it, so the three
        // values belong together.
        client_ = std::make_shared<crowdsec::Client>(crowdsec::ClientOptions{.requestTimeout = 500ms});
        security_ = std::make_shared<services::SecurityService>(repo_, settings_, client_, logger_);
    }
    void TearDown() override { logging::SetCurrent(previous_); }

    // Changes the runtime settings through the service, as the API would.
    void configure(const std::function<void(domain::Settings&)>& change, const std::string& crowdsecPassword = "") {
        // Starts from the current settings, so several calls in one test add up instead of
        // resetting each other. An empty CrowdSec password leaves the stored one as it is.
        domain::Settings s = settings_->Get().value();
        change(s);
        auto r = uploader::test::UpdateSettings(*settings_, s, crowdsecPassword, "");
        ASSERT_TRUE(r) << r.error().text();
    }
    // Counts over all addresses, not just kIP. count(*) yields a row even for an empty table, so
    // -1 means that the query itself failed and cannot be mistaken for "no events".
    std::int64_t events(const std::string& kind) {
        auto row = db_->Get("SELECT count(*) FROM security_events WHERE kind = ?", {kind});
        return row ? row->Int(0) : -1;
    }
    std::string lastDetail(const std::string& kind) {
        // Sorted by id because two events can carry the same time; the first row is then the
        // latest insert.
        auto row = db_->Get("SELECT detail FROM security_events WHERE kind = ? ORDER BY id DESC", {kind});
        return row ? row->Text(0) : "";
    }
    std::size_t logCount(const std::string& text) {
        // One copy of the text is searched, so lines logged by a background report during the
        // count do not disturb it.
        const std::string all = log_.Text();
        std::size_t n = 0;
        for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
        return n;
    }
    // Feeds the same failure several times. The kind selects the counter and its threshold; the
    // detail only tells where the failure came from.
    void fail(int times, const std::string& ip = kIP, const std::string& kind = KindBadPassword,
              const std::string& detail = services::DetailAdminLogin) {
        for (int i = 0; i < times; ++i) security_->RecordFailure(ip, kind, detail);
    }

    logging::Language previous_{};
    // The logger writes to this capture's descriptor. Members are destroyed in reverse order, so
    // the capture is declared before logger_ and goes after the fixture has let go of the logger
    // and the services.
    uploader::testing::Capture log_;
    std::shared_ptr<storage::Database> db_;
    std::shared_ptr<storage::SettingsRepository> settingsRepo_;
    std::shared_ptr<services::SettingsService> settings_;
    std::shared_ptr<storage::SecurityRepository> repo_;
    std::shared_ptr<logging::Logger> logger_;
    std::shared_ptr<crowdsec::Client> client_;
    std::shared_ptr<services::SecurityService> security_;
};

}  // namespace

TEST_F(SecurityServiceTest, TheThresholdthFailureInsideTheWindowBlocks) {
    // One below the default threshold of 5 password failures in 10 minutes.
    fail(4);
    EXPECT_FALSE(security_->IsBlocked(kIP));  // also makes the cache fresh
    EXPECT_EQ(events("bad_password"), 4);
    EXPECT_EQ(events("blocked"), 0);
    EXPECT_EQ(logCount("Missbrauch erkannt"), 0u);

    fail(1);
    EXPECT_TRUE(security_->IsBlocked(kIP));  // the block invalidated the fresh cache
    // A block applies to the one address, not to its neighbours.
    EXPECT_FALSE(security_->IsBlocked("203.0.113.8"));
    EXPECT_EQ(events("blocked"), 1);
    // The end is written with the local offset, so the pattern takes both "Z" and forms such as
    // "+02:00".
    EXPECT_TRUE(std::regex_match(lastDetail("blocked"),
                                 std::regex(R"(lokal gesperrt bis \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
        << lastDetail("blocked");
    EXPECT_NE(log_.Text().find("level=WARN msg=\"Missbrauch erkannt\" ip=203.0.113.7 reason=\"uploader: 5 x "
                               "bad_password in 10 Minuten\" crowdsec=false local_block=true"),
              std::string::npos)
        << log_.Text();
    auto blocks = security_->ListBlocked();
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 1u);
    EXPECT_EQ(blocks->front().Reason, "uploader: 5 x bad_password in 10 Minuten");
    // The default block lasts 60 minutes. A little time passes between blocking and this line, so
    // the rest is at most 60 minutes; the lower bound leaves a minute for a slow run.
    const std::chrono::nanoseconds length = blocks->front().ExpiresAt.at - core::Now().at;
    EXPECT_GT(length, 59min);
    EXPECT_LE(length, 60min);

    fail(1);  // every further failure escalates again
    EXPECT_EQ(logCount("Missbrauch erkannt"), 2u);
    EXPECT_EQ(events("blocked"), 2);
    // The reason now says 6 instead of 5: a repeated escalation shows its new count in the
    // listing, while the event table keeps one "blocked" row for each escalation.
    EXPECT_EQ(security_->ListBlocked()->front().Reason, "uploader: 6 x bad_password in 10 Minuten");
}

// Traces the counters: 3 admin failures and 9 link guesses make 12 events, yet neither reaches its
// own threshold of 5 or 10. Two start-password failures then lift the password counter to 3 + 2 =
// 5.
TEST_F(SecurityServiceTest, BothPasswordSourcesShareOneCounterAndLinkGuessesHaveTheirOwn) {
    fail(3, kIP, KindBadPassword, services::DetailAdminLogin);
    fail(9, kIP, KindLinkGuess, services::DetailUnknownLink);
    EXPECT_FALSE(security_->IsBlocked(kIP));
    fail(2, kIP, KindBadPassword, services::DetailStartPassword);
    EXPECT_TRUE(security_->IsBlocked(kIP));

    // Two different details of the same kind add up: 5 + 5 = 10, the default threshold for link
    // guesses.
    fail(5, "198.51.100.1", KindLinkGuess, services::DetailUnknownLink);
    fail(5, "198.51.100.1", KindLinkGuess, services::DetailUnknownUploadToken);
    EXPECT_TRUE(security_->IsBlocked("198.51.100.1"));
    // The listing starts with the block that ends last. Both blocks run for the same time, so the
    // one made later is in front.
    EXPECT_EQ(security_->ListBlocked()->front().Reason, "uploader: 10 x link_guess in 10 Minuten");
}

TEST_F(SecurityServiceTest, FailuresOutsideTheWindowDoNotCount) {
    core::Time old = core::Now();
    // One minute outside the default window of 10 minutes. The rows are inserted by hand because
    // RecordFailure takes no time from its caller.
    old.at -= 11min;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(db_->Exec("INSERT INTO security_events (created_at, ip, kind, detail) VALUES (?, ?, ?, 'x')",
                              {old, kIP, "bad_password"}));
    }
    // Five failures are stored now, but only this one lies inside the window.
    fail(1);
    EXPECT_FALSE(security_->IsBlocked(kIP));
    // Widening the window to 12 minutes brings the four old rows back in. The next failure then
    // counts 4 + 1 + 1 = 6, which is above the threshold of 5.
    configure([](auto& s) { s.AbuseWindowMinutes = 12; });
    fail(1);
    EXPECT_TRUE(security_->IsBlocked(kIP));
}

TEST_F(SecurityServiceTest, InvalidAddressTextsOnlyLogAWarning) {
    // Covers ports, brackets, a zone on an IPv4 address, an empty zone, a leading zero and a
    // trailing blank. Such texts are refused as they stand, not repaired.
    for (const std::string bad : {"203.0.113.7:443", "[::1]", "[::1]:80", "::1]", "not-an-ip", "1.2.3.4%eth0",
                                  "fe80::1%", "010.0.0.1", "203.0.113.7 "}) {
        security_->RecordFailure(bad, KindBadPassword, services::DetailAdminLogin);
        EXPECT_NE(log_.Text().find("level=WARN msg=\"Missbrauchsereignis mit ungueltiger Client-IP verworfen\" value="),
                  std::string::npos);
    }
    EXPECT_EQ(CountRows(*db_, "security_events"), 0);
    // The search inside the loop is satisfied by the first warning already; this count shows that
    // each of the nine texts caused one.
    EXPECT_EQ(logCount("ungueltiger Client-IP"), 9u);
    EXPECT_NE(log_.Text().find("value=203.0.113.7:443"), std::string::npos);

    security_->RecordFailure("", KindBadPassword, services::DetailAdminLogin);
    EXPECT_EQ(logCount("ungueltiger Client-IP"), 9u);  // empty: silently nothing

    // A zone is accepted on an IPv6 address, and so is an IPv4 address in IPv6 notation. With one
    // failure each, no address comes near a threshold.
    for (const std::string good : {"fe80::1%eth0", "::1", "2001:db8::1", "192.0.2.1", "::ffff:192.0.2.1"}) {
        security_->RecordFailure(good, KindLinkGuess, services::DetailUnknownLink);
    }
    EXPECT_EQ(CountRows(*db_, "security_events"), 5);
    auto row = db_->Get("SELECT ip FROM security_events ORDER BY id LIMIT 1");
    EXPECT_EQ(row->Text(0), "fe80::1%eth0");  // stored exactly as given
}

// The switch is checked on both sides: escalation writes no block while it is off, and a block
// that is already stored is ignored until it is on again.
TEST_F(SecurityServiceTest, WithLocalBlocksOffNoRowBlocksAndEscalationOnlyLogs) {
    configure([](auto& s) { s.LocalBlockEnabled = false; });
    fail(5);
    EXPECT_EQ(logCount("Missbrauch erkannt"), 1u);
    EXPECT_NE(log_.Text().find("local_block=false"), std::string::npos);
    EXPECT_EQ(CountRows(*db_, "blocked_ips"), 0);

    core::Time until = core::Now();
    until.at += 1h;
    // Written through the repository because the service creates no block while local blocking is
    // off.
    ASSERT_TRUE(repo_->Block(kIP, "vorher", until));
    EXPECT_FALSE(security_->IsBlocked(kIP));
    configure([](auto& s) { s.LocalBlockEnabled = true; });
    // The stored row counts at once after switching on, although a lookup has just answered no.
    EXPECT_TRUE(security_->IsBlocked(kIP));
}

// A setting of 0 is stored as 0, so the hour comes from the service at the moment it blocks. With
// a threshold of 1 the first failure is enough to get there.
TEST_F(SecurityServiceTest, LocalBlockMinutesZeroBlocksForAnHour) {
    configure([](auto& s) {
        s.LocalBlockMinutes = 0;
        s.MaxPasswordAttempts = 1;
    });
    fail(1);
    const std::chrono::nanoseconds length = security_->ListBlocked()->front().ExpiresAt.at - core::Now().at;
    EXPECT_GT(length, 59min);
    EXPECT_LE(length, 60min);
}

// The cache alone would keep the block for up to 15 seconds. The lookup must therefore compare the
// cached end with the clock, which shows here after 500 ms for a block of 400 ms.
TEST_F(SecurityServiceTest, ABlockThatEndsWhileTheCacheIsFreshStopsAtOnce) {
    core::Time until = core::Now();
    until.at += 400ms;
    ASSERT_TRUE(repo_->Block(kIP, "kurz", until));
    EXPECT_TRUE(security_->IsBlocked(kIP));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(security_->IsBlocked(kIP));
}

// Ends beyond 2262 are stored, listed and enforced as written; a block that ended in the year 0001 is
// not in force.
TEST_F(SecurityServiceTest, BlocksEndingFarAheadAreKeptAndEnforced) {
    // Nanoseconds since 1970 in 64 bits reach only from 1677 to 2262, so none of these ends fits.
    // The texts also pin the stored form: the fraction is kept to the nanosecond and left out for
    // whole seconds.
    const struct {
        const char* ip;
        const char* until;
        const char* stored;
        bool blocked;
    } cases[] = {
        {"198.51.100.1", "2999-01-01T00:00:00Z", "2999-01-01 00:00:00+00:00", true},
        {"198.51.100.2", "9999-12-31T23:59:59.999999999Z", "9999-12-31 23:59:59.999999999+00:00", true},
        {"198.51.100.3", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00", false},
    };
    for (const auto& c : cases) ASSERT_TRUE(repo_->Block(c.ip, "r", *core::ParseTime(c.until)));
    auto listed = security_->ListBlocked();
    ASSERT_TRUE(listed);
    // The block that ended in the year 0001 is not listed, though its row is still in the table
    // and is read back below.
    ASSERT_EQ(listed->size(), 2u);
    // The latest end comes first, the reverse of the order in which the two were inserted.
    EXPECT_EQ(core::FormatRFC3339(listed->at(0).ExpiresAt), "9999-12-31T23:59:59.999999999Z");
    EXPECT_EQ(core::FormatRFC3339(listed->at(1).ExpiresAt), "2999-01-01T00:00:00Z");
    for (const auto& c : cases) {
        EXPECT_EQ(security_->IsBlocked(c.ip), c.blocked) << c.ip;
        auto row = db_->Get("SELECT expires_at FROM blocked_ips WHERE ip = ?", {c.ip});
        ASSERT_TRUE(row);
        EXPECT_EQ(row->Text(0), c.stored);
    }
}

TEST_F(SecurityServiceTest, TheCacheIsReloadedOnlyWhenStaleOrInvalidated) {
    // This lookup loads the cache; an empty result is kept like any other.
    EXPECT_FALSE(security_->IsBlocked(kIP));
    core::Time until = core::Now();
    until.at += 1h;
    ASSERT_TRUE(repo_->Block(kIP, "hinter dem Rücken", until));
    EXPECT_FALSE(security_->IsBlocked(kIP));  // fresh for 15 seconds
    // Nothing is old enough to be deleted here, so the cache is dropped by the call itself and not
    // because a row went away.
    security_->Cleanup(std::chrono::hours(24 * 30));
    EXPECT_TRUE(security_->IsBlocked(kIP));  // the clean-up invalidated it
}

// Other instances announce their block changes at any moment; a lookup that reads the blocks anew
// answers from what it read, even when an announcement overlapped the read.
TEST_F(SecurityServiceTest, ChangesShowAtOnceWhileAnnouncementsKeepArriving) {
    core::Time until = core::Now();
    until.at += 1h;
    // Stored before the first lookup, so that lookup loads it.
    ASSERT_TRUE(repo_->Block(kIP, "erst", until));
    EXPECT_TRUE(security_->IsBlocked(kIP));
    std::atomic<bool> stop{false};
    // Lets the main thread wait until at least 100 announcements have gone through, so that the
    // steps below really run against a busy thread.
    std::atomic<int> announced{0};
    std::thread announcements([&] {
        while (!stop) {
            security_->ForgetBlocks();
            ++announced;
        }
    });
    while (announced < 100) std::this_thread::yield();
    // Unblock must take effect for the next lookup, whatever announcements arrive between the two
    // calls.
    ASSERT_TRUE(security_->Unblock(kIP));
    const bool stillBlocked = security_->IsBlocked(kIP);
    // Plays the part of another instance: the row is written past this service, and ForgetBlocks
    // is its announcement. The lookup after it must already see the row.
    ASSERT_TRUE(repo_->Block("198.51.100.9", "anderswo", until));
    security_->ForgetBlocks();
    const bool otherBlocked = security_->IsBlocked("198.51.100.9");
    // The thread ends only through this flag, so it has to be set before the join.
    stop = true;
    announcements.join();
    EXPECT_FALSE(stillBlocked);
    EXPECT_TRUE(otherBlocked);
}

TEST_F(SecurityServiceTest, UnblockLiftsAndLogsOrSaysNotBlocked) {
    configure([](auto& s) { s.MaxPasswordAttempts = 1; });
    fail(1);
    ASSERT_TRUE(security_->IsBlocked(kIP));
    ASSERT_TRUE(security_->Unblock(kIP));
    EXPECT_FALSE(security_->IsBlocked(kIP));
    EXPECT_EQ(lastDetail("unblocked"), "sperre vom admin aufgehoben");

    // The row is gone after the first call, so there is nothing left to lift.
    auto r = security_->Unblock(kIP);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNotBlocked));

    core::Time past = core::Now();
    past.at -= 1min;
    // An expired row that has not been cleaned up can still be lifted: Unblock asks whether a row
    // exists, not whether it is in force.
    ASSERT_TRUE(repo_->Block("198.51.100.1", "abgelaufen", past));
    EXPECT_TRUE(security_->Unblock("198.51.100.1"));
}

TEST_F(SecurityServiceTest, FailsOpenAndNeverThrowsWhenTheDatabaseFails) {
    core::Time until = core::Now();
    until.at += 1h;
    ASSERT_TRUE(repo_->Block(kIP, "r", until));
    // Renaming a table makes each statement on it fail while the connection stays usable. No
    // lookup has run yet, so the next one has to read the table.
    ASSERT_TRUE(db_->Exec("ALTER TABLE blocked_ips RENAME TO blocked_away"));
    EXPECT_FALSE(security_->IsBlocked(kIP));
    EXPECT_NE(log_.Text().find("level=ERROR msg=\"Gesperrte IPs nicht ladbar\" error="), std::string::npos);

    configure([](auto& s) { s.MaxPasswordAttempts = 1; });
    fail(1);  // escalation cannot block
    EXPECT_NE(log_.Text().find("level=ERROR msg=\"Lokale Sperre fehlgeschlagen\""), std::string::npos);
    // The "blocked" event belongs to a block that was stored; the failed attempt leaves only its
    // error in the log.
    EXPECT_EQ(events("blocked"), 0);

    // Now the failure itself cannot be stored either, and RecordFailure still returns normally.
    ASSERT_TRUE(db_->Exec("ALTER TABLE security_events RENAME TO events_away"));
    fail(1);
    EXPECT_NE(log_.Text().find("level=ERROR msg=\"Sicherheitsereignis nicht speicherbar\""), std::string::npos);
    EXPECT_NE(log_.Text().find("ip=203.0.113.7"), std::string::npos);

    // Both messages are expected, so a failure in one half of the clean-up does not keep the other
    // half from being tried.
    security_->Cleanup(std::chrono::hours(1));
    EXPECT_NE(log_.Text().find("msg=\"Abgelaufene Sperren nicht aufraeumbar\""), std::string::npos);
    EXPECT_NE(log_.Text().find("msg=\"Altes Sicherheitsprotokoll nicht aufraeumbar\""), std::string::npos);
}

TEST_F(SecurityServiceTest, UnreadableSettingsStopTheRecord) {
    // The fixture has not read the settings before this point, so no cached copy can stand in for
    // the table.
    ASSERT_TRUE(db_->Exec("ALTER TABLE settings RENAME TO settings_away"));
    fail(1);
    EXPECT_NE(log_.Text().find("level=ERROR msg=\"Einstellungen fuer Missbrauchserkennung nicht lesbar\""),
              std::string::npos);
    // The settings are needed before the event is written: without them the failure is dropped,
    // not stored uncounted.
    EXPECT_EQ(CountRows(*db_, "security_events"), 0);
    EXPECT_FALSE(security_->IsBlocked(kIP));
}

TEST_F(SecurityServiceTest, CleanupRemovesOldEventsAndExpiredBlocks) {
    // One event on each side of the limit of 30 days; only the one aged 29 days may stay.
    for (const auto age : {31 * 24h, 29 * 24h}) {
        core::Time at = core::Now();
        at.at -= age;
        ASSERT_TRUE(db_->Exec("INSERT INTO security_events (created_at, ip, kind, detail) VALUES (?, ?, 'x', 'y')",
                              {at, kIP}));
    }
    core::Time past = core::Now();
    past.at -= 1s;
    // Expired for a second only: the retention time applies to events, while a block may go as
    // soon as it has ended.
    ASSERT_TRUE(repo_->Block("10.0.0.1", "r", past));
    security_->Cleanup(std::chrono::seconds(30LL * 24 * 3600));
    EXPECT_EQ(CountRows(*db_, "security_events"), 1);
    EXPECT_EQ(CountRows(*db_, "blocked_ips"), 0);
}

TEST_F(SecurityServiceTest, EscalationReportsToCrowdSecOnceWithinTheWindow) {
    // Answers the login with a token valid until 2099 and anything else with 201 and an alert id,
    // so one login is enough for the whole test.
    LAPIDouble lapi([](const LAPIDouble::Request& r) -> LAPIDouble::Reply {
        if (r.target == "/v1/watchers/login") return {200, uploader::testing::LoginAnswer("tok", "2099-01-01T00:00:00Z")};
        return {201, "[\"1\"]"};
    });
    configure(
        [&](auto& s) {
            s.CrowdSecEnabled = true;
            s.CrowdSecLAPIURL = lapi.URL();
            s.CrowdSecMachineID = "uploader-test";
            s.MaxPasswordAttempts = 2;
        },
        "Maschinen-Geheimnis");
    fail(2);
    // The report runs in the background; its "reported" event shows that the server has accepted
    // it.
    ASSERT_TRUE(eventually([&] { return events("reported") == 1; }));
    EXPECT_EQ(lastDetail("reported"), "an CrowdSec gemeldet: uploader: 2 x bad_password in 10 Minuten");
    EXPECT_NE(log_.Text().find("level=INFO msg=\"IP an CrowdSec gemeldet\" ip=203.0.113.7 ban_minutes=240"),
              std::string::npos)
        << log_.Text();
    EXPECT_NE(log_.Text().find("crowdsec=true local_block=true"), std::string::npos);
    // The first request is the login. The password has to be in its body, but must not turn up in
    // the log.
    EXPECT_NE(lapi.Requests().front().body.find("\"password\":\"Maschinen-Geheimnis\""), std::string::npos);
    EXPECT_EQ(log_.Text().find("Maschinen-Geheimnis"), std::string::npos);

    fail(3);  // reported within the window: neither a report nor a block again
    // That something does not happen cannot be polled for, so an unwanted second report gets 200
    // ms to arrive before the counts are checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(lapi.Count("/v1/alerts"), 1u);
    EXPECT_EQ(events("blocked"), 1);
    EXPECT_EQ(logCount("Missbrauch erkannt"), 1u);
}

TEST_F(SecurityServiceTest, CrowdSecFailuresStayInTheBackground) {
    // A refused login, an unreadable answer and no answer at all. Each has its own text in the
    // log.
    const struct {
        LAPIDouble::Reply login;
        std::string logged;
    } cases[] = {
        {{401, R"({"message":"incorrect Username or Password"})"}, "crowdsec: anmeldung abgelehnt (status 401)"},
        {{200, "garbage"}, "crowdsec: anmeldeantwort unlesbar: "},
        {{.hang = true}, "Client.Timeout exceeded (500ms)"},
    };
    for (const auto& c : cases) {
        LAPIDouble lapi([&](const LAPIDouble::Request&) { return c.login; });
        // Each round has a server of its own, so the address has to be set anew.
        configure([&](auto& s) {
            s.CrowdSecEnabled = true;
            s.CrowdSecLAPIURL = lapi.URL();
            s.CrowdSecMachineID = "m";
            s.MaxPasswordAttempts = 1;
        });
        const std::size_t before = logCount("Meldung an CrowdSec fehlgeschlagen");
        const auto start = std::chrono::steady_clock::now();
        fail(1, "198.51.100." + std::to_string(before + 1));
        // Below the client's timeout of 500 ms: with the hanging server, a RecordFailure that
        // waited for the answer would take longer than this.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);  // the request does not wait
        ASSERT_TRUE(eventually([&] { return logCount("Meldung an CrowdSec fehlgeschlagen") == before + 1; }))
            << log_.Text();
        EXPECT_NE(log_.Text().find(c.logged), std::string::npos) << log_.Text();
        EXPECT_EQ(events("reported"), 0);
    }
}

TEST_F(SecurityServiceTest, WithCrowdSecOffEveryFurtherFailureEscalates) {
    configure([](auto& s) { s.MaxPasswordAttempts = 2; });
    // The threshold is 2, so the second, third and fourth failure each escalate, which makes three
    // blocks. After a successful report the further ones would have been skipped.
    fail(4);
    EXPECT_EQ(events("blocked"), 3);
    EXPECT_EQ(events("reported"), 0);
}

TEST_F(SecurityServiceTest, HugeMinuteSettingsNeitherOverflowNorDisableTheRules) {
    // Turned into seconds or nanoseconds, this many minutes would overflow 64 bits. A wrapped
    // value could put the start of the window into the future or the end of the block into the
    // past.
    configure([](auto& s) {
        s.AbuseWindowMinutes = std::numeric_limits<std::int64_t>::max();
        s.LocalBlockMinutes = std::numeric_limits<std::int64_t>::max();
        s.MaxPasswordAttempts = 2;
    });
    core::Time old = core::Now();
    // Five years back, so the threshold of 2 is reached only if the capped window is still at
    // least that long.
    old.at -= 24h * 365 * 5;
    ASSERT_TRUE(db_->Exec("INSERT INTO security_events (created_at, ip, kind, detail) VALUES (?, ?, 'bad_password', 'x')",
                          {old, kIP}));
    fail(1);  // the old failure lies inside the (capped) window
    EXPECT_TRUE(security_->IsBlocked(kIP));
    // The cap on the block is checked loosely: it must leave more than 50 years.
    EXPECT_GT(security_->ListBlocked()->front().ExpiresAt.at, core::Now().at + 24h * 365 * 50);
}

TEST_F(SecurityServiceTest, EnglishLogLines) {
    // The service and its logger were built while German was set, so English lines show that the
    // language is looked up when a line is written.
    logging::SetCurrent(logging::Language::English);
    security_->RecordFailure("1.2.3.4:5", KindBadPassword, services::DetailAdminLogin);
    configure([](auto& s) { s.MaxPasswordAttempts = 1; });
    fail(1);
    EXPECT_NE(log_.Text().find("msg=\"abuse event with invalid client IP discarded\" value=1.2.3.4:5"),
              std::string::npos);
    EXPECT_NE(log_.Text().find("msg=\"abuse detected\""), std::string::npos);
}
