/*
 * Checks which uploaded files FindCompletedBetween returns for a time range, in what order and
 * with which link fields. Each test starts from a migrated in-memory database with one link. Files
 * are inserted with raw SQL, so a test decides the exact text of completed_at, including its
 * offset and format.
 */
#include <gtest/gtest.h>

#include "storage/repositories/upload_link_repository.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"

using namespace uploader;

namespace {

class CompletedBetween : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = uploader::testing::MustOpen(":memory:");
        ASSERT_TRUE(db_);
        ASSERT_TRUE(storage::Migrate(*db_));
        repo_ = std::make_unique<storage::UploadLinkRepository>(*db_);
        linkID_ = addLink("Projekt", "projekt/2026", "Erika");
    }

    // The token is built from label and directory, so the same pair gives the same token again.
    // EXPECT is used because googletest's ASSERT macros need a function returning void; a failed
    // insert yields 0 as the id.
    std::int64_t addLink(const std::string& label, const std::string& dir, const std::string& name) {
        auto id = db_->Insert(
            "INSERT INTO upload_links (created_at, updated_at, token, label, target_dir, expires_at, source, "
            "uploader_name) VALUES ('2026-03-01 10:00:00+01:00', '2026-03-01 10:00:00+01:00', ?, ?, ?, "
            "'2027-01-01 00:00:00+01:00', 'self_service', ?)",
            {"t-" + label + dir, label, dir, name});
        EXPECT_TRUE(id);
        return id.value_or(0);
    }

    // A null completedAt is stored as SQL NULL. The ASSERT below ends only this helper, not the
    // test that called it.
    void addFile(std::int64_t link, const std::string& path, const char* status, const char* completedAt,
                 bool verified = true) {
        auto id = db_->Insert(
            "INSERT INTO uploaded_files (created_at, updated_at, upload_link_id, relative_path, size, status, "
            "completed_at, checksum_verified) VALUES ('2026-03-01 10:00:00+01:00', '2026-03-01 10:00:00+01:00', "
            "?, ?, 7, ?, ?, ?)",
            {link, path, status, completedAt ? storage::Value(completedAt) : storage::Value(), verified});
        ASSERT_TRUE(id) << id.error().text();
    }

    // Both texts must parse, since the results are dereferenced unchecked. A failed query is
    // recorded and gives an empty list.
    std::vector<std::string> paths(const char* from, const char* to) {
        auto r = repo_->FindCompletedBetween(*core::ParseTime(from), *core::ParseTime(to));
        EXPECT_TRUE(r) << r.error().text();
        std::vector<std::string> out;
        for (const auto& u : r.value_or(std::vector<domain::DailyUpload>{})) out.push_back(u.RelativePath);
        return out;
    }

    std::shared_ptr<storage::Database> db_;
    std::unique_ptr<storage::UploadLinkRepository> repo_;
    std::int64_t linkID_ = 0;
};

}  // namespace

TEST_F(CompletedBetween, ComparesInstantsNotTextsWithDifferentOffsets) {
    // The day 2026-03-04 in +01:00 is [2026-03-03 23:00Z, 2026-03-04 23:00Z).
    addFile(linkID_, "utc-inside", "complete", "2026-03-03 23:30:00+00:00");       // 00:30 +01:00
    // As text this lies inside the day, but as an instant it is 2026-03-03 22:30Z, half an hour
    // before the lower bound of 23:00Z.
    addFile(linkID_, "plus2-before", "complete", "2026-03-04 00:30:00+02:00");     // 23:30 the day before
    addFile(linkID_, "first-instant", "complete", "2026-03-04 00:00:00+01:00");    // the lower bound belongs
    addFile(linkID_, "last-instant", "complete", "2026-03-04 23:59:59.999999+01:00");
    addFile(linkID_, "upper-bound", "complete", "2026-03-05 00:00:00+01:00");      // the upper bound does not
    // The reverse case: the text reads 2026-03-04, the instant is 23:30Z and so past the upper
    // bound of 23:00Z.
    addFile(linkID_, "minus5-after", "complete", "2026-03-04 18:30:00-05:00");     // 00:30 the day after
    addFile(linkID_, "rfc3339-form", "complete", "2026-03-04T12:00:00Z");
    addFile(linkID_, "still-uploading", "uploading", "2026-03-04 12:00:00+01:00");
    addFile(linkID_, "corrupt", "corrupt", "2026-03-04 12:00:00+01:00");
    addFile(linkID_, "never-completed", "complete", nullptr);

    // The order is by instant too: 23:00Z, 23:30Z, then 12:00Z and 22:59:59.999999Z of the next
    // day. Sorted as text, utc-inside would come first because it starts with 2026-03-03.
    EXPECT_EQ(paths("2026-03-04 00:00:00+01:00", "2026-03-05 00:00:00+01:00"),
              (std::vector<std::string>{"first-instant", "utc-inside", "rfc3339-form", "last-instant"}));
}

TEST_F(CompletedBetween, CarriesTheLinkFieldsAndSurvivesAMissingLink) {
    addFile(linkID_, "a/b.txt", "complete", "2026-03-04 09:00:00+01:00", false);
    ASSERT_TRUE(db_->Exec("PRAGMA foreign_keys = OFF"));
    addFile(999, "verwaist.txt", "complete", "2026-03-04 08:00:00+01:00");

    auto r = repo_->FindCompletedBetween(*core::ParseTime("2026-03-04 00:00:00+01:00"),
                                         *core::ParseTime("2026-03-05 00:00:00+01:00"));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    // Inserted second but completed at 08:00, an hour before the other file, so it comes first.
    // Its link fields are empty strings, and the row is not dropped for want of a link.
    const domain::DailyUpload& orphan = (*r)[0];
    EXPECT_EQ(orphan.RelativePath, "verwaist.txt");
    EXPECT_EQ(orphan.LinkLabel, "");
    EXPECT_EQ(orphan.TargetDir, "");
    const domain::DailyUpload& u = (*r)[1];
    EXPECT_EQ(u.RelativePath, "a/b.txt");
    EXPECT_EQ(u.Size, 7);
    EXPECT_FALSE(u.Verified);
    EXPECT_EQ(u.LinkLabel, "Projekt");
    EXPECT_EQ(u.TargetDir, "projekt/2026");
    EXPECT_EQ(u.UploaderName, "Erika");
    EXPECT_EQ(u.Source, "self_service");
    EXPECT_EQ(core::FormatDBTime(u.CompletedAt), "2026-03-04 09:00:00+01:00");
}
