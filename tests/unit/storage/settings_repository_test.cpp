/*
 * Tests the repository for the single settings row: its defaults, saving, and the sealing of the
 * two stored passwords. Callers see passwords in the clear, while the table holds them encrypted,
 * so several tests read the columns by SQL next to the repository. The key is passed in as a
 * SecretBox; a repository without one works only as long as no password has to be sealed or
 * opened.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "core/secret_box.hpp"
#include "storage/repositories/settings_repository.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"

using uploader::core::SecretBox;
using uploader::storage::SettingsRepository;
using uploader::testing::CountRows;
using uploader::testing::MustOpen;

TEST(SettingsRepository, EnsureDefaultCreatesTheDefaultRowOnce) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(uploader::storage::Migrate(*db));
    SettingsRepository repo(*db);
    ASSERT_TRUE(repo.EnsureDefault());
    // A changed value makes a second write visible: if EnsureDefault reset the row, the hour would
    // no longer be 7.
    ASSERT_TRUE(db->Exec("UPDATE settings SET report_hour = 7"));
    ASSERT_TRUE(repo.EnsureDefault());
    EXPECT_EQ(CountRows(*db, "settings"), 1);

    auto row = db->Get(
        "SELECT id, crowd_sec_enabled, crowd_sec_l_api_url, crowd_sec_machine_id, crowd_sec_machine_password, "
        "crowd_sec_scenario, crowd_sec_ban_minutes, local_block_enabled, local_block_minutes, max_password_attempts, "
        "max_link_guesses, abuse_window_minutes, max_upload_bytes, storage_base_path, report_enabled, "
        "report_recipients, report_hour, report_last_sent_on, smtp_host, smtp_port, smtp_user, smtp_password, "
        "smtp_from, smtp_security, typeof(created_at), typeof(storage_base_path) FROM settings");
    ASSERT_TRUE(row);
    std::string joined;
    // Joins all columns into one text, each followed by a bar, so that an empty field shows as two
    // bars in a row.
    for (std::size_t i = 0; i < row->Size(); ++i) joined += row->Text(i) + "|";
    // The 7 is the changed hour, the rest are defaults. The last two fields are storage classes:
    // typeof would give "null" for a missing path, so "text" shows that an empty string is stored.
    EXPECT_EQ(joined, "1|0|http://127.0.0.1:8080|||uploader/abuse|240|1|60|5|10|10|0||0||7|||587||||starttls|text|text|");
}

TEST(SettingsRepository, GetCreatesTheRowAndSaveWritesEveryColumn) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(uploader::storage::Migrate(*db));
    SettingsRepository repo(*db, SecretBox::WithKey(std::string(32, 'k')));
    // EnsureDefault was not called, so Get itself has to create the row.
    auto s = repo.Get();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ID, 1);
    EXPECT_EQ(s->SMTPSecurity, "starttls");
    EXPECT_TRUE(s->LocalBlockEnabled);
    const auto created = s->CreatedAt;

    s->LocalBlockEnabled = false;  // zero values are written too
    s->SMTPPassword = "geheim";
    s->StorageBasePath = "/daten";
    ASSERT_TRUE(repo.Save(*s));
    auto again = repo.Get();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->LocalBlockEnabled);
    EXPECT_EQ(again->SMTPPassword, "geheim");
    EXPECT_EQ(again->StorageBasePath, "/daten");
    EXPECT_EQ(again->CreatedAt, created);
    // Not strictly greater, since both times may fall on the same tick.
    EXPECT_GE(again->UpdatedAt, created);
    EXPECT_EQ(CountRows(*db, "settings"), 1);
}

namespace {

// Reads the raw bytes without any conversion. A file that cannot be opened gives an empty string.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(SettingsRepository, PasswordsNeverReachTheDatabaseFileInTheClear) {
    uploader::testing::TempDir dir;
    const std::string dbPath = dir.File("uploader.db");
    {
        // The inner block ends the life of the database handle, so that the file can be examined
        // once while open and once after closing.
        auto db = MustOpen(dbPath);
        ASSERT_TRUE(db);
        ASSERT_TRUE(uploader::storage::Migrate(*db));
        SettingsRepository repo(*db, SecretBox::FromKeyFile(dir.File("secret.key")));
        auto s = repo.Get();
        ASSERT_TRUE(s);
        s->CrowdSecMachinePassword = "Maschinen-Geheimnis-4711";
        s->SMTPPassword = "Mail-Geheimnis-0815";
        ASSERT_TRUE(repo.Save(*s));
        EXPECT_EQ(s->SMTPPassword, "Mail-Geheimnis-0815");  // the caller's record stays in the clear

        auto stored = db->Get("SELECT crowd_sec_machine_password, smtp_password FROM settings");
        ASSERT_TRUE(stored);
        // The prefix marks a sealed value.
        EXPECT_TRUE(stored->Text(0).starts_with("enc:v1:")) << stored->Text(0);
        EXPECT_TRUE(stored->Text(1).starts_with("enc:v1:")) << stored->Text(1);

        auto back = repo.Get();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->CrowdSecMachinePassword, "Maschinen-Geheimnis-4711");
        EXPECT_EQ(back->SMTPPassword, "Mail-Geheimnis-0815");
        // While the database is open, recent writes may still be in the write-ahead log and not in
        // the main file, so both are searched.
        for (const auto& f : {dbPath, dbPath + "-wal"}) {
            const std::string bytes = fileBytes(f);
            EXPECT_EQ(bytes.find("Maschinen-Geheimnis"), std::string::npos) << f;
            EXPECT_EQ(bytes.find("Mail-Geheimnis"), std::string::npos) << f;
        }
    }
    // Closing the last connection moves the log into the main file, so its content is checked
    // again here.
    const std::string bytes = fileBytes(dbPath);
    EXPECT_EQ(bytes.find("Maschinen-Geheimnis"), std::string::npos);
    EXPECT_EQ(bytes.find("Mail-Geheimnis"), std::string::npos);
}

TEST(SettingsRepository, UnreadablePasswordsAndMissingKeysAreErrors) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(uploader::storage::Migrate(*db));
    SettingsRepository withKey(*db, SecretBox::WithKey(std::string(32, 'k')));
    auto s = withKey.Get();
    ASSERT_TRUE(s);
    s->SMTPPassword = "geheim";
    ASSERT_TRUE(withKey.Save(*s));

    // The key differs from the one used for sealing. Get then fails as a whole instead of
    // returning settings with an empty or garbled password.
    auto wrongKey = SettingsRepository(*db, SecretBox::WithKey(std::string(32, 'x'))).Get();
    ASSERT_FALSE(wrongKey);
    EXPECT_TRUE(is(wrongKey.error(), uploader::core::ErrSecretUnreadable)) << wrongKey.error().text();
    // The prefix tells which of the two passwords is affected.
    EXPECT_TRUE(wrongKey.error().text().starts_with("smtp-passwort: ")) << wrongKey.error().text();

    SettingsRepository noKey(*db);
    // Without a key the row cannot be read, because it holds a sealed password.
    EXPECT_FALSE(noKey.Get());
    s->SMTPPassword = "neu";
    // Saving must fail as well; the alternative would be to store the new password in the clear.
    auto saved = noKey.Save(*s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "smtp-passwort: kein schlüssel für gespeicherte passwörter");
    EXPECT_EQ(withKey.Get()->SMTPPassword, "geheim");  // nothing was overwritten
}

TEST(SettingsRepository, ClearPasswordsOfOlderVersionsAreSealedWhenRead) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(uploader::storage::Migrate(*db));
    SettingsRepository repo(*db, SecretBox::WithKey(std::string(32, 'k')));
    ASSERT_TRUE(repo.EnsureDefault());
    // Written by SQL, past the repository, to get an unsealed value into the column.
    ASSERT_TRUE(db->Exec("UPDATE settings SET crowd_sec_machine_password = 'alt-klar'"));
    // This read returns the clear value and also replaces it in the table by its sealed form.
    auto s = repo.Get();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->CrowdSecMachinePassword, "alt-klar");
    EXPECT_EQ(s->SMTPPassword, "");
    auto stored = db->Get("SELECT crowd_sec_machine_password, smtp_password FROM settings");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->Text(0).starts_with("enc:v1:"));
    // An empty password stays empty and is not sealed.
    EXPECT_EQ(stored->Text(1), "");
    // The second read now goes through the sealed form and must give the same password.
    EXPECT_EQ(repo.Get()->CrowdSecMachinePassword, "alt-klar");
}
