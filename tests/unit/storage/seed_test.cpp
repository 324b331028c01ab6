/*
 * Tests Seed, which fills a migrated database with settings, permissions, roles, two accounts and,
 * in demo mode, the tutorial. What Seed prints goes to a file descriptor, so each test passes a
 * Capture and can check the banner, or its absence. The messages depend on a process-wide
 * language, which the fixture sets to German and restores afterwards. Further tests cover
 * repeated, refused and interrupted runs, and one checks the tutorial texts against the source
 * tree.
 */
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "core/password_hash.hpp"
#include "logging/language.hpp"
#include "storage/schema.hpp"
#include "storage/seed.hpp"
#include "test_support.hpp"

using Options = uploader::storage::SeedOptions;
using uploader::storage::Database;
using uploader::testing::Capture;
using uploader::testing::CountRows;
using uploader::testing::MustOpen;

namespace {

// Gives each test an empty migrated in-memory database and German messages, since several tests
// compare message texts word for word.
class SeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before anything can fail: GoogleTest calls TearDown even after a fatal failure in
        // SetUp, and it must then restore the real language.
        previous_ = uploader::logging::Current();
        uploader::logging::SetCurrent(uploader::logging::Language::German);
        db_ = MustOpen(":memory:");
        ASSERT_TRUE(db_);
        ASSERT_TRUE(uploader::storage::Migrate(*db_));
    }
    void TearDown() override { uploader::logging::SetCurrent(previous_); }

    // Returns the permission codes of a role by permission id, which is the order in which Seed
    // inserted them. A failed query gives an empty list, so the comparison in the test fails.
    std::vector<std::string> codesOf(const std::string& role) {
        auto rows = db_->Query(
            "SELECT p.code FROM role_permissions rp JOIN roles r ON r.id = rp.role_id "
            "JOIN permissions p ON p.id = rp.permission_id WHERE r.name = ? ORDER BY p.id",
            {role});
        std::vector<std::string> out;
        if (rows) {
            for (const auto& r : *rows) out.push_back(r.Text(0));
        }
        return out;
    }

    // Gives an empty string while there is no admin account.
    std::string adminHash() {
        auto row = db_->Get("SELECT password_hash FROM users WHERE username = 'admin'");
        return row ? row->Text(0) : "";
    }

    uploader::logging::Language previous_{};
    std::shared_ptr<Database> db_;
};

}  // namespace

TEST_F(SeedTest, FirstRunWithGeneratedPasswordPrintsItOnce) {
    Capture out;
    ASSERT_TRUE(uploader::storage::Seed(*db_, Options{}, out.Fd()));

    // The group catches the generated password: 16 characters of letters, digits, '_' and '-'. The
    // rule above and below the text is exactly 56 equals signs.
    const std::regex banner(
        "\n={56}\n  Erstes Seeding: ADMIN-Zugang angelegt\n  Benutzer: admin\n  Passwort: ([A-Za-z0-9_-]{16})\n"
        "  \\(Bitte notieren - wird nicht erneut angezeigt\\.\\)\n={56}\n\n");
    std::smatch m;
    const std::string text = out.Text();
    // regex_match must cover the whole output, so any additional line fails the test. The match
    // points into text, which is why the output is kept in a named string.
    ASSERT_TRUE(std::regex_match(text, m, banner)) << text;
    // Two results in one: ok says that the hash could be evaluated, *ok that the printed password
    // belongs to it.
    auto ok = uploader::core::compareArgon2(adminHash(), m[1].str());
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);

    const struct {
        std::string table;
        // The 15 role permissions are 12 for admin, 2 for user and 1 for system. Without demo mode
        // the tutorial stays empty.
        std::int64_t count;
    } counts[] = {{"settings", 1}, {"permissions", 12}, {"roles", 3}, {"users", 2}, {"user_roles", 2},
                  {"role_permissions", 15}, {"tutorial_steps", 0}};
    for (const auto& c : counts) EXPECT_EQ(CountRows(*db_, c.table), c.count) << c.table;

    EXPECT_EQ(codesOf("admin"),
              (std::vector<std::string>{"users:read", "users:write", "roles:read", "roles:write", "tutorial:read",
                                        "tutorial:write", "edit_tutorial", "apikeys:manage", "uploads:manage",
                                        "selfservice:manage", "security:manage", "metrics:read"}));
    EXPECT_EQ(codesOf("user"), (std::vector<std::string>{"tutorial:read", "tutorial:write"}));
    EXPECT_EQ(codesOf("system"), (std::vector<std::string>{"tutorial:read"}));

    // Sorted by id, so the system account, created first, is row 0 and admin row 1.
    auto accounts = db_->Query(
        "SELECT u.username, u.email, u.first_name, u.last_name, u.is_system, u.active, r.name FROM users u "
        "JOIN user_roles ur ON ur.user_id = u.id JOIN roles r ON r.id = ur.role_id ORDER BY u.id");
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 2u);
    const auto& sys = (*accounts)[0];
    // Joined with bars so that one comparison covers all text columns; the empty last name shows
    // up as two bars in a row.
    EXPECT_EQ(sys.Text(0) + "|" + sys.Text(1) + "|" + sys.Text(2) + "|" + sys.Text(3) + "|" + sys.Text(6),
              "system|system@localhost|System||system");
    EXPECT_TRUE(sys.Bool(4));
    EXPECT_TRUE(sys.Bool(5));
    const auto& admin = (*accounts)[1];
    EXPECT_EQ(admin.Text(0) + "|" + admin.Text(1) + "|" + admin.Text(2) + "|" + admin.Text(3) + "|" + admin.Text(6),
              "admin|admin@localhost|Administrator||admin");
    EXPECT_FALSE(admin.Bool(4));
    EXPECT_TRUE(admin.Bool(5));

    auto perm = db_->Get("SELECT description FROM permissions WHERE code = 'selfservice:manage'");
    ASSERT_TRUE(perm);
    EXPECT_EQ(perm->Text(0), "Startseiten-Passwörter verwalten");

    // A second start changes nothing and prints nothing.
    auto snapshot = db_->Query("SELECT id, password_hash, updated_at FROM users ORDER BY id");
    Capture again;
    // Both options would leave traces if the second run acted on them: another password hash and
    // rows in tutorial_steps.
    Options changed;
    changed.adminInitialPassword = "ein-ganz-anderes-passwort";
    changed.demoMode = true;
    ASSERT_TRUE(uploader::storage::Seed(*db_, changed, again.Fd()));
    EXPECT_EQ(again.Text(), "");
    auto after = db_->Query("SELECT id, password_hash, updated_at FROM users ORDER BY id");
    ASSERT_TRUE(snapshot && after);
    ASSERT_EQ(snapshot->size(), after->size());
    for (std::size_t i = 0; i < after->size(); ++i) EXPECT_EQ((*snapshot)[i].Text(1), (*after)[i].Text(1));
    EXPECT_EQ(CountRows(*db_, "permissions"), 12);
    EXPECT_EQ(CountRows(*db_, "tutorial_steps"), 0);
}

TEST_F(SeedTest, BannerFollowsTheMessageLanguage) {
    // Overrides the German set by the fixture; TearDown restores the earlier language in any case.
    uploader::logging::SetCurrent(uploader::logging::Language::English);
    Capture out;
    ASSERT_TRUE(uploader::storage::Seed(*db_, Options{}, out.Fd()));
    const std::string text = out.Text();
    // Only fixed parts of the text are searched, because the password after them is random.
    EXPECT_NE(text.find("\n  First run: ADMIN account created\n  Username: admin\n  Password: "), std::string::npos);
    EXPECT_NE(text.find("\n  (Write this down - it is not shown again.)\n"), std::string::npos);
}

TEST_F(SeedTest, ConfiguredPasswordIsUsedAndNeverPrinted) {
    Capture out;
    Options cfg;
    cfg.adminInitialPassword = "0123456789";  // exactly the minimum
    ASSERT_TRUE(uploader::storage::Seed(*db_, cfg, out.Fd()));
    EXPECT_EQ(out.Text(), "");
    const std::string hash = adminHash();
    // The usual text form of an Argon2id hash with 64 MiB of memory, one pass and four lanes.
    // Unpadded Base64 needs 22 characters for a 16-byte salt and 43 for a 32-byte hash.
    EXPECT_TRUE(std::regex_match(hash, std::regex(R"(\$argon2id\$v=19\$m=65536,t=1,p=4\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
        << hash;
    auto ok = uploader::core::compareArgon2(hash, cfg.adminInitialPassword);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
}

TEST_F(SeedTest, ShortPasswordFailsBeforeAnythingButSettingsIsWritten) {
    Capture out;
    Options cfg;
    // Nine characters, one below the minimum.
    cfg.adminInitialPassword = "123456789";
    auto r = uploader::storage::Seed(*db_, cfg, out.Fd());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "admin_initial_password ist zu kurz (min. 10 Zeichen) — bitte in der config.json ändern oder das Feld "
              "leeren, dann wird ein sicheres Passwort erzeugt");
    EXPECT_EQ(out.Text(), "");
    for (const char* table : {"permissions", "roles", "users", "user_roles", "role_permissions", "tutorial_steps"}) {
        EXPECT_EQ(CountRows(*db_, table), 0) << table;
    }
    // The settings row is written before the password is checked, so it remains after the refusal.
    // The next run has to cope with finding it.
    EXPECT_EQ(CountRows(*db_, "settings"), 1);

    // After the correction the next start seeds in full.
    cfg.adminInitialPassword = "1234567890";
    // Runs on the same database, now with exactly ten characters.
    ASSERT_TRUE(uploader::storage::Seed(*db_, cfg, out.Fd()));
    EXPECT_EQ(CountRows(*db_, "users"), 2);
    EXPECT_EQ(CountRows(*db_, "permissions"), 12);
}

TEST_F(SeedTest, DemoModeSeedsTheTutorial) {
    Options cfg;
    cfg.adminInitialPassword = "demo-passwort";
    cfg.demoMode = true;
    // The temporary Capture lives until the end of the full expression, so its descriptor stays
    // open for the whole call.
    ASSERT_TRUE(uploader::storage::Seed(*db_, cfg, Capture().Fd()));
    const struct {
        std::int64_t position;
        std::string slug, title, codeRef;
        bool interactive;
    } want[] = {
        {1, "welcome", "Willkommen im Uploader", "src/main.cpp", false},
        {2, "architecture", "Die Schichtenarchitektur des Backends", "src/api/routes.cpp", false},
        {3, "login-jwt", "Login & JWT — probiere es aus", "src/services/auth_service.cpp", true},
        {4, "rbac", "RBAC — Rollen und Permissions live erleben", "src/api/middlewares/auth.cpp", true},
        {5, "api-services", "Frontend: API-Service-Klassen statt fetch()", "frontend/src/lib/api.js", false},
        {6, "database-write", "In die Datenbank schreiben — dein Fortschritt",
         "src/storage/repositories/tutorial_repository.cpp", true},
        {7, "build-deploy", "Build, Single Binary & Service-Betrieb", "Makefile", false},
    };
    // Sorted by id while the position is compared, so the steps must also have been inserted in
    // reading order.
    auto rows = db_->Query("SELECT position, slug, title, code_ref, interactive, body, created_at FROM tutorial_steps ORDER BY id");
    ASSERT_TRUE(rows);
    // Guards the indexing of want in the loop below.
    ASSERT_EQ(rows->size(), std::size(want));
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const auto& r = (*rows)[i];
        EXPECT_EQ(r.Int(0), want[i].position);
        EXPECT_EQ(r.Text(1), want[i].slug);
        EXPECT_EQ(r.Text(2), want[i].title);
        EXPECT_EQ(r.Text(3), want[i].codeRef);
        EXPECT_EQ(r.Bool(4), want[i].interactive);
        EXPECT_FALSE(r.Text(5).empty());
        // The creation time must be present and readable as a time.
        EXPECT_TRUE(r.OptTime(6)) << r.Text(6);
    }
}

// The tutorial sends readers to files of this source tree: its code references and the paths it
// quotes in the text must name files that exist.
TEST(TutorialContent, NamesOnlyFilesThatExist) {
    // The root of the source tree comes from the build as a macro, so the test does not depend on
    // the working directory.
    const std::filesystem::path root = UPLOADER_SOURCE_DIR;
    // Finds paths in backticks that begin with one of the four directories; the group leaves out
    // the backticks. Other quoted words in the text are ignored.
    const std::regex quoted("`((?:src|frontend|tests|scripts)/[A-Za-z0-9_./-]+)`");
    for (const auto& step : uploader::storage::TutorialSteps()) {
        EXPECT_TRUE(std::filesystem::is_regular_file(root / step.CodeRef)) << step.Slug << ": " << step.CodeRef;
        for (std::sregex_iterator it(step.Body.begin(), step.Body.end(), quoted), end; it != end; ++it) {
            // A path in the text may also name a directory, whereas CodeRef above must be a
            // regular file.
            EXPECT_TRUE(std::filesystem::exists(root / (*it)[1].str())) << step.Slug << ": " << (*it)[1];
        }
    }
}

TEST_F(SeedTest, ExistingPermissionKeepsItsDescription) {
    // Stands for a permission that was there before the first seeding, with a description of its
    // own.
    ASSERT_TRUE(db_->Exec("INSERT INTO permissions (code, description) VALUES ('users:read', 'alt')"));
    Options cfg;
    cfg.adminInitialPassword = "ein-langes-passwort";
    ASSERT_TRUE(uploader::storage::Seed(*db_, cfg, Capture().Fd()));
    auto row = db_->Get("SELECT description FROM permissions WHERE code = 'users:read'");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text(0), "alt");
    // Eleven permissions were added and the existing one was reused, not doubled.
    EXPECT_EQ(CountRows(*db_, "permissions"), 12);
}

TEST_F(SeedTest, RolesLeftByAnInterruptedFirstRunAreReused) {
    // A first start that stopped after the roles (e.g. killed while hashing) leaves roles but no account.
    ASSERT_TRUE(uploader::storage::Seed(*db_, Options{}, Capture().Fd()));
    // The links go first, because their foreign key would refuse the deletion of the users.
    ASSERT_TRUE(db_->Exec("DELETE FROM user_roles"));
    ASSERT_TRUE(db_->Exec("DELETE FROM users"));
    Options cfg;
    cfg.adminInitialPassword = "ein-langes-passwort";
    const auto again = uploader::storage::Seed(*db_, cfg, Capture().Fd());
    // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
    // called on a success.
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(CountRows(*db_, "roles"), 3);
    EXPECT_EQ(CountRows(*db_, "users"), 2);
    // Still twelve: assigning the permissions to the existing role again creates no duplicates.
    EXPECT_EQ(codesOf("admin").size(), 12u);
    auto linked = db_->Get(
        "SELECT r.name FROM users u JOIN user_roles ur ON ur.user_id = u.id JOIN roles r ON r.id = ur.role_id "
        "WHERE u.username = 'admin'");
    ASSERT_TRUE(linked);
    // The new admin account must be linked to the reused role.
    EXPECT_EQ(linked->Text(0), "admin");
}
