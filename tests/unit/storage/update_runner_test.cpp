/*
 * Exercises the update migrations that run at program start against a real database, plus the name
 * splitting and the registry they rely on. The fixture gives each test its own directory,
 * database, version file path and captured log. A test passes a running version and a migration
 * list, then compares the traces left behind: names noted in ran_, rows of update_migrations, the
 * version file and the log text. A first install records due migrations as baselines, an update
 * runs those still unrecorded, and a failure leaves the version file untouched.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../storage/test_support.hpp"
#include "logging/language.hpp"
#include "logging/logger.hpp"
#include "storage/schema.hpp"
#include "storage/migrations/update_runner.hpp"
#include "version/version_file.hpp"

using uploader::Status;
using uploader::logging::Level;
using uploader::logging::Logger;
using uploader::storage::Database;
using uploader::storage::migrations::Migration;
using uploader::testing::Capture;
using uploader::testing::CountRows;
using uploader::testing::MustOpen;
using uploader::testing::TempDir;
using uploader::storage::migrations::RunningBuild;

namespace {

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// Member order matters: logger_ is built from log_'s descriptor, so log_ comes first, and dir_
// precedes db_ so that the fixture lets go of the database before the directory is removed.
class UpdateMigrations : public ::testing::Test {
protected:
    // The log language outlives the fixture, so the old one is saved before anything here can
    // fail; TearDown runs even after a failed ASSERT and puts it back. Migrate creates the tables
    // that the tests query.
    void SetUp() override {
        previous_ = uploader::logging::Current();
        uploader::logging::SetCurrent(uploader::logging::Language::English);
        db_ = MustOpen(dir_.File("app.db"));
        ASSERT_TRUE(db_);
        ASSERT_TRUE(uploader::storage::Migrate(*db_));
        versionFile_ = dir_.File("version.json");
    }
    void TearDown() override { uploader::logging::SetCurrent(previous_); }

    Status run(const std::string& running, bool fresh, const std::vector<Migration>& list) {
        return uploader::storage::migrations::RunUpdateMigrations(*db_, versionFile_, fresh, logger_, RunningBuild{running, "81"},
                                                      list);
    }
    Status runRegistered(const std::string& running, bool fresh) {
        return run(running, fresh, uploader::storage::migrations::Registered().List());
    }

    // A migration that notes its name when it runs.
    Migration noting(std::string version, std::string name) {
        // The name is captured by value because the migration outlives this call; the fixture is
        // captured as a pointer, so the list must not run after it is gone. A rollback does not
        // take a name back out of ran_.
        return Migration{version, name, [this, name](Database&) -> Status {
                             ran_.push_back(name);
                             return {};
                         }};
    }

    // Gives the rows in id order as name@version, with " baseline" added for those recorded
    // without running. The condition goes into the SQL as it stands; a failed query gives an empty
    // list.
    std::vector<std::string> recorded(const char* where = "1 = 1") {
        std::vector<std::string> out;
        auto rows = db_->Query(std::string("SELECT name, version, baseline FROM update_migrations WHERE ") + where +
                               " ORDER BY id");
        if (rows) {
            for (const auto& r : *rows) out.push_back(r.Text(0) + "@" + r.Text(1) + (r.Bool(2) ? " baseline" : ""));
        }
        return out;
    }

    uploader::logging::Language previous_{};
    TempDir dir_;
    std::shared_ptr<Database> db_;
    std::string versionFile_;
    Capture log_;
    Logger logger_{Level::Debug, log_.Fd()};
    std::vector<std::string> ran_;
};

}  // namespace

// Both registered migrations, 1.0.0 and 1.1.0, lie above 0.11.0. A baseline for them would keep
// them from running once the program reaches those versions.
TEST_F(UpdateMigrations, FirstInstallOfThisReleaseRecordsNoBaselineForFutureMigrations) {
    ASSERT_TRUE(runRegistered("0.11.0", true));
    EXPECT_NE(log_.Text().find("level=INFO msg=\"first install - creating version file\" version=0.11.0 file=" +
                               versionFile_ + "\n"),
              std::string::npos)
        << log_.Text();
    EXPECT_EQ(recorded(), std::vector<std::string>{});
    auto info = uploader::version::ReadInstalled(versionFile_);
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->Version, "0.11.0");
    EXPECT_EQ((*info)->Build, "81");
}

TEST_F(UpdateMigrations, FirstInstallRecordsBaselinesAndNeverRunsThem) {
    // At 1.2.0 the first two are due and become baselines, while 1.3.0 lies ahead and must stay
    // unrecorded so that it can still run.
    const std::vector<Migration> list{noting("1.0.0", "a"), noting("1.1.0", "b"), noting("1.3.0", "later")};
    ASSERT_TRUE(run("1.2.0", true, list));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"a@1.0.0 baseline", "b@1.1.0 baseline"}));
    EXPECT_TRUE(ran_.empty());
    EXPECT_EQ(countOf(log_.Text(), "\n"), 1u) << log_.Text();  // nothing but the first-install record

    // Later starts never run them; the future one runs once the build reaches its version.
    ASSERT_TRUE(run("1.2.0", false, list));
    EXPECT_TRUE(ran_.empty());
    ASSERT_TRUE(run("1.3.0", false, list));
    EXPECT_EQ(ran_, std::vector<std::string>{"later"});
    EXPECT_EQ(recorded("baseline = 0"), std::vector<std::string>{"later@1.3.0"});
}

// A database that is not fresh but has no version file counts as an update. At 0.11.0 both
// registered migrations are skipped without a row, which leaves them open for a later start.
TEST_F(UpdateMigrations, ExistingDatabaseWithoutVersionFileSkipsFutureMigrations) {
    ASSERT_TRUE(runRegistered("0.11.0", false));
    const std::string text = log_.Text();
    EXPECT_NE(text.find("level=INFO msg=\"update detected (install without version file)\" to=0.11.0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("level=DEBUG msg=\"migration übersprungen (zukünftige version)\" name=apikey_scope_backfill "
                        "version=1.0.0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("level=DEBUG msg=\"migration übersprungen (zukünftige version)\" name=user_vor_nachname "
                        "version=1.1.0\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("running update migration"), std::string::npos);
    EXPECT_EQ(recorded(), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(versionFile_));
}

TEST_F(UpdateMigrations, NonReleaseBuildRunsEverythingInVersionOrder) {
    // dev is no release version, so no migration counts as lying in the future. Sorting by version
    // puts the prerelease 0.9.0-rc1 first, and a stays ahead of c because equal versions keep
    // their list order.
    const std::vector<Migration> list{noting("1.1.0", "b"), noting("1.0.0", "a"), noting("1.0.0", "c"),
                                      noting("0.9.0-rc1", "pre")};
    ASSERT_TRUE(run("dev", false, list));
    EXPECT_EQ(ran_, (std::vector<std::string>{"pre", "a", "c", "b"}));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"pre@0.9.0-rc1", "a@1.0.0", "c@1.0.0", "b@1.1.0"}));
    const std::string text = log_.Text();
    EXPECT_NE(text.find("level=INFO msg=\"running update migration\" version=1.0.0 name=a\n"), std::string::npos) << text;
    EXPECT_NE(text.find("level=INFO msg=\"update migrations finished\" count=4\n"), std::string::npos) << text;

    // A plain restart runs nothing and logs nothing.
    const std::size_t lines = countOf(log_.Text(), "\n");
    ASSERT_TRUE(run("dev", false, list));
    EXPECT_EQ(ran_.size(), 4u);
    EXPECT_EQ(countOf(log_.Text(), "\n"), lines);
}

// Migrations commit one by one: a stays recorded although b fails after it. The run stops there,
// so c is not reached, and the old version file lets the next start detect the update again.
TEST_F(UpdateMigrations, FailingMigrationRollsBackAndKeepsTheVersionFile) {
    ASSERT_TRUE(uploader::version::WriteInstalled(versionFile_, "0.9.0", "70"));
    const std::string before = uploader::testing::ReadText(versionFile_);
    const std::vector<Migration> list{
        noting("1.0.0", "a"),
        Migration{"1.1.0", "b",
                  [](Database& tx) -> Status {
                      // This row is written before the failure so that the rollback has something
                      // to undo.
                      if (auto r = tx.Exec("INSERT INTO roles (name) VALUES ('halb')"); !r) return uploader::fail(r.error());
                      return uploader::fail("kaputt");
                  }},
        noting("1.2.0", "c"),
    };
    auto r = run("1.2.0", false, list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "migration b (1.1.0): kaputt");
    EXPECT_EQ(ran_, std::vector<std::string>{"a"});
    EXPECT_EQ(recorded(), std::vector<std::string>{"a@1.0.0"});
    // CountRows gives -1 on a failed query, so 0 shows that the table was read and is empty.
    EXPECT_EQ(CountRows(*db_, "roles"), 0);
    EXPECT_EQ(uploader::testing::ReadText(versionFile_), before);
    EXPECT_EQ(log_.Text().find("update migrations finished"), std::string::npos);
}

// v0.11.0 and 0.11.0 differ only in spelling yet are reported as an update. In the last case only
// the build number differs, 1 against 81, and that alone logs nothing.
TEST_F(UpdateMigrations, VersionChangesAreLogged) {
    const struct {
        std::string installed, running, want;
    } cases[] = {
        {"0.10.2", "0.11.0", "level=INFO msg=\"update detected - checking migrations\" from=0.10.2 to=0.11.0\n"},
        {"0.12.0", "0.11.0",
         "level=INFO msg=\"DOWNGRADE detected (not supported!) - checking migrations\" from=0.12.0 to=0.11.0\n"},
        {"v0.11.0", "0.11.0", "level=INFO msg=\"update detected - checking migrations\" from=v0.11.0 to=0.11.0\n"},
        {"0.11.0", "0.11.0", ""},
    };
    for (const auto& c : cases) {
        // A new capture for each case, because a shared one would still hold the records of the
        // earlier cases.
        Capture out;
        const Logger logger(Level::Info, out.Fd());
        ASSERT_TRUE(uploader::version::WriteInstalled(versionFile_, c.installed, "1"));
        ASSERT_TRUE(uploader::storage::migrations::RunUpdateMigrations(*db_, versionFile_, false, logger,
                                                           RunningBuild{c.running, "81"}, {}));
        const std::string text = out.Text();
        if (c.want.empty()) {
            EXPECT_EQ(text, "") << c.installed;
        } else {
            EXPECT_NE(text.find(c.want), std::string::npos) << text;
            EXPECT_EQ(countOf(text, "\n"), 1u) << text;
        }
        auto info = uploader::version::ReadInstalled(versionFile_);
        ASSERT_TRUE(info && *info);
        EXPECT_EQ((*info)->Version, c.running);
    }
}

TEST_F(UpdateMigrations, GermanLogTexts) {
    uploader::logging::SetCurrent(uploader::logging::Language::German);
    const std::vector<Migration> list{noting("1.0.0", "a")};
    ASSERT_TRUE(run("dev", false, list));
    const std::string text = log_.Text();
    for (const char* want : {"msg=\"Update erkannt (Installation ohne Versionsdatei)\" to=dev",
                             "msg=\"Fuehre Update-Migration aus\" version=1.0.0 name=a",
                             "msg=\"Update-Migrationen abgeschlossen\" count=1"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
}

TEST_F(UpdateMigrations, RegisteredMigrationsChangeOldData) {
    // The migrated schema lacks display_name, the old column that the name migration reads, so it
    // is added here.
    ASSERT_TRUE(db_->Exec("ALTER TABLE users ADD COLUMN display_name text"));
    // u1 splits at the last blank; u2 has one word, so its last name alt is overwritten with an
    // empty one; u3 keeps its names because first_name is set; u4 has nothing to split.
    const struct {
        std::string username, first, display, wantFirst, wantLast;
    } users[] = {
        {"u1", "", "Anna Maria  Schmidt ", "Anna Maria", "Schmidt"},
        {"u2", "", "Cher", "Cher", ""},
        {"u3", "Bereits", "Ganz Anders", "Bereits", "alt"},
        {"u4", "", "", "", "alt"},
    };
    for (const auto& u : users) {
        ASSERT_TRUE(db_->Exec(
            "INSERT INTO users (username, email, password_hash, first_name, last_name, display_name, updated_at) "
            "VALUES (?, ?, 'h', ?, 'alt', ?, '2020-01-01 00:00:00+00:00')",
            {u.username, u.username + "@x", u.first, u.display}));
    }
    auto owner = db_->Get("SELECT id FROM users WHERE username = 'u1'");
    ASSERT_TRUE(owner);
    // Typed, because the braced list below needs elements of one type and a bare std::nullopt
    // would not fit.
    const std::optional<std::string> none;
    for (const auto& scope : {std::optional<std::string>("read"), std::optional<std::string>(""), none}) {
        ASSERT_TRUE(db_->Exec("INSERT INTO api_keys (name, key_hash, user_id, scope) VALUES ('k', ?, ?, ?)",
                              {"hash" + scope.value_or("null"), owner->Int(0), scope}));
    }

    ASSERT_TRUE(runRegistered("dev", false));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"apikey_scope_backfill@1.0.0", "user_vor_nachname@1.1.0"}));
    for (const auto& u : users) {
        auto row = db_->Get("SELECT first_name, last_name, updated_at FROM users WHERE username = ?", {u.username});
        ASSERT_TRUE(row);
        EXPECT_EQ(row->Text(0), u.wantFirst) << u.username;
        EXPECT_EQ(row->Text(1), u.wantLast) << u.username;
        EXPECT_EQ(row->Text(2), "2020-01-01 00:00:00+00:00") << u.username;
    }
    auto scopes = db_->Query("SELECT scope FROM api_keys ORDER BY id");
    ASSERT_TRUE(scopes);
    std::vector<std::string> got;
    for (const auto& r : *scopes) got.push_back(r.Text(0));
    // An empty and a NULL scope both become readwrite; a scope that was set stays.
    EXPECT_EQ(got, (std::vector<std::string>{"read", "readwrite", "readwrite"}));
}

// Without the old column the migration still succeeds and is recorded, so it is not tried again;
// last_name stays NULL rather than becoming empty.
TEST_F(UpdateMigrations, NameSplitWithoutDisplayNameColumnChangesNothing) {
    ASSERT_TRUE(db_->Exec("INSERT INTO users (username, email, password_hash, first_name) VALUES ('a', 'a@x', 'h', '')"));
    ASSERT_TRUE(runRegistered("dev", false));
    EXPECT_EQ(recorded("name = 'user_vor_nachname'"), std::vector<std::string>{"user_vor_nachname@1.1.0"});
    auto row = db_->Get("SELECT first_name, last_name FROM users");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text(0), "");
    EXPECT_TRUE(row->IsNull(1));
}

// The ends are trimmed, no-break spaces included, then the last blank divides the name; the double
// blank before Schmidt leaves no trailing blank in the first part. A name without a blank inside
// is all first name.
TEST(DisplayNameSplit, Table) {
    const struct {
        std::string in, first, last;
    } cases[] = {
        {"Anna Maria  Schmidt ", "Anna Maria", "Schmidt"},
        {"Cher", "Cher", ""},
        {"  Max Muster  ", "Max", "Muster"},
        {"Jean-Luc\tPicard", "Jean-Luc\tPicard", ""},  // only a blank separates
        {"\u00a0Zoë Ünal\u00a0", "Zoë", "Ünal"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto [first, last] = uploader::storage::migrations::SplitDisplayName(c.in);
        EXPECT_EQ(first, c.first) << c.in;
        EXPECT_EQ(last, c.last) << c.in;
    }
}

TEST(MigrationRegistry, DuplicateNameStopsTheProgram) {
    // The threadsafe style starts the test binary anew for the child process, which runs this test
    // from its beginning and so fills its own registry.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uploader::storage::migrations::Registry registry;
    registry.Register({"1.0.0", "once", [](Database&) -> Status { return {}; }});
    // The second entry has another version, so the name alone makes it a duplicate; Register ends
    // the process with code 2 instead of returning an error.
    EXPECT_EXIT(registry.Register({"1.1.0", "once", [](Database&) -> Status { return {}; }}),
                ::testing::ExitedWithCode(2), "migrations: doppelter Migrations-Name: once");
}

TEST(MigrationRegistry, RegisteredInFixedOrder) {
    const auto& list = uploader::storage::migrations::Registered().List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Version + " " + list[0].Name, "1.0.0 apikey_scope_backfill");
    EXPECT_EQ(list[1].Version + " " + list[1].Name, "1.1.0 user_vor_nachname");
}
