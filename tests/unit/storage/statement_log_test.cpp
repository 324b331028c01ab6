/*
 * Checks what the database layer logs about statements: the exact record format, then which
 * statements produce a record at all. Failed and slow statements do, quick successes and missing
 * rows do not. The database tests point an in-memory database at a Capture, run SQL and compare
 * the captured text, in which bound parameter values must not appear.
 */
#include <regex>

#include <gtest/gtest.h>

#include "storage/database.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using uploader::storage::FormatStatementLog;
using uploader::testing::Capture;
using uploader::testing::MustOpen;

TEST(StatementLog, FormatHasTagLocalTimeLocationAndStatement) {
    // With the offset of 3600 s the UTC time 09:20:30 prints as 10:20:30; the 999 ms are cut off,
    // not rounded up to :31.
    const uploader::core::Time at{uploader::core::TimePoint(std::chrono::seconds(1772616030) + 999ms), 3600};
    const auto loc = std::source_location::current();
    const std::string where = std::string(loc.file_name()) + ":" + std::to_string(loc.line());
    // 1234567 ns is rounded to 1.235ms, and an unknown row count prints as a dash.
    const struct {
        std::string message;
        std::chrono::nanoseconds elapsed;
        std::optional<std::int64_t> rows;
        std::string want;
    } cases[] = {
        {"UNIQUE constraint failed: users.email", 1234567ns, std::nullopt,
         "[db] 2026/03/04 10:20:30 " + where + " UNIQUE constraint failed: users.email\n[1.235ms] [rows:-] INSERT ?\n"},
        {"SLOW SQL >= 200ms", 250ms, 3,
         "[db] 2026/03/04 10:20:30 " + where + " SLOW SQL >= 200ms\n[250.000ms] [rows:3] INSERT ?\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatStatementLog(at, loc, c.message, c.elapsed, c.rows, "INSERT ?"), c.want);
}

TEST(StatementLog, FailedStatementIsLoggedWithoutParameterValues) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    Capture out;
    db->SetLogOutput(out.Fd());
    ASSERT_TRUE(db->Exec("CREATE TABLE users (name text UNIQUE, password_hash text)"));
    ASSERT_TRUE(db->Exec("INSERT INTO users VALUES (?, ?)", {"anna", "$argon2id$geheim"}));
    EXPECT_EQ(out.Text(), "");

    // The record must name the line of the Exec call, so that call has to stay directly below this
    // one; even a comment between them breaks the match.
    const int line = __LINE__ + 1;
    auto r = db->Exec("INSERT INTO users VALUES (?, ?)", {"anna", "$argon2id$geheim"});
    ASSERT_FALSE(r);
    const std::string text = out.Text();
    // regex_match must cover the whole text, so a second record would fail the test too.
    const std::regex want(
        R"(\[db\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S*statement_log_test\.cpp:)" + std::to_string(line) +
        R"( UNIQUE constraint failed: users\.name\n\[\d+\.\d{3}ms\] \[rows:-\] INSERT INTO users VALUES \(\?, \?\)\n)");
    EXPECT_TRUE(std::regex_match(text, want)) << text;
    EXPECT_EQ(text.find("geheim"), std::string::npos);
    EXPECT_EQ(text.find("anna"), std::string::npos);
}

TEST(StatementLog, MissingRowIsNotLogged) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    Capture out;
    db->SetLogOutput(out.Fd());
    ASSERT_TRUE(db->Exec("CREATE TABLE t (v integer)"));
    // Get treats a missing row as an error and QueryRow does not; neither may reach the log.
    EXPECT_FALSE(db->Get("SELECT v FROM t WHERE v = ?", {1}));
    EXPECT_TRUE(db->QueryRow("SELECT v FROM t WHERE v = ?", {1}));
    EXPECT_EQ(out.Text(), "");
}

TEST(StatementLog, SlowStatementIsLoggedWithRowCount) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    Capture out;
    db->SetLogOutput(out.Fd());
    ASSERT_TRUE(db->Exec("CREATE TABLE t (v text)"));
    // One nanosecond makes practically any statement count as slow.
    db->SetSlowThreshold(1ns);
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (?), (?)", {"secret-one", "secret-two"}));
    const std::string text = out.Text();
    EXPECT_NE(text.find(" SLOW SQL >= 1ns\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] [rows:2] INSERT INTO t VALUES (?), (?)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
}
