#include <gtest/gtest.h>

#include "storage/repositories/settings_repository.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"

using uploader::storage::SettingsRepository;
using uploader::testing::CountRows;
using uploader::testing::MustOpen;

TEST(SettingsRepository, EnsureDefaultCreatesTheDefaultRowOnce) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(uploader::storage::Migrate(*db));
    SettingsRepository repo(*db);
    ASSERT_TRUE(repo.EnsureDefault());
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
    for (std::size_t i = 0; i < row->Size(); ++i) joined += row->Text(i) + "|";
    EXPECT_EQ(joined, "1|0|http://127.0.0.1:8080|||uploader/abuse|240|1|60|5|10|10|0||0||7|||587||||starttls|text|text|");
}

TEST(SettingsRepository, GetCreatesTheRowAndSaveWritesEveryColumn) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(uploader::storage::Migrate(*db));
    SettingsRepository repo(*db);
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
    EXPECT_GE(again->UpdatedAt, created);
    EXPECT_EQ(CountRows(*db, "settings"), 1);
}
