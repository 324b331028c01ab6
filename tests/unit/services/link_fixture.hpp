/*
 * Sets up, before each test, a migrated database with a settings service and an upload service on
 * top of it. Settings are saved before the upload service is built, so the storage path already
 * points into the temp directory when a test creates its first link. Derived fixtures call this
 * SetUp and then add their own services on the same members.
 */
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../storage/test_support.hpp"
#include "core/secret_box.hpp"
#include "domain/settings.hpp"
#include "services/settings_service.hpp"
#include "services/upload_service.hpp"
#include "storage/repositories/settings_repository.hpp"
#include "storage/repositories/upload_link_repository.hpp"
#include "storage/schema.hpp"
#include "test_support/settings_update.hpp"

namespace uploader::testing {

// A database (in memory unless a fixture names a file) with an upload service whose storage base path
// is a fresh temp directory.
class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // dbPath_ is read only here, so a fixture that wants a file must set it before it calls
        // this SetUp.
        db_ = MustOpen(dbPath_);
        ASSERT_TRUE(db_);
        ASSERT_TRUE(storage::Migrate(*db_));
        settings_ = std::make_shared<services::SettingsService>(
            std::make_shared<storage::SettingsRepository>(*db_, core::SecretBox::WithKey(std::string(32, 'k'))));
        base_ = (dir_.Path() / "base").string();
        domain::Settings s = domain::DefaultSettings();
        s.ID = 0;
        s.StorageBasePath = base_;
        auto saved = uploader::test::UpdateSettings(*settings_, s, "", "");
        ASSERT_TRUE(saved) << saved.error().text();
        links_ = std::make_shared<storage::UploadLinkRepository>(*db_);
        uploads_ = std::make_shared<services::UploadService>(links_, settings_);
    }

    static core::Time after(std::chrono::seconds d) { return core::InLocal(core::Now().at + d); }

    // Declared first and so destroyed last: the database and services release their hold before
    // the directory that may contain their file goes away.
    TempDir dir_;
    std::string dbPath_ = ":memory:";
    std::string base_;
    std::shared_ptr<storage::Database> db_;
    std::shared_ptr<services::SettingsService> settings_;
    std::shared_ptr<storage::UploadLinkRepository> links_;
    std::shared_ptr<services::UploadService> uploads_;
};

}  // namespace uploader::testing
