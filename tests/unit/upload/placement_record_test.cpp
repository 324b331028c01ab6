// Placement records each name before the move, and the store treats a moved upload as complete.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sentinels.hpp"
#include "test_support/temp_dir.hpp"
#include "upload/file_store.hpp"
#include "upload/placement.hpp"

namespace uploader::upload {
namespace {

namespace fs = std::filesystem;

// Creates missing parent directories first, so a test can name a nested path directly. Existing
// content is replaced.
void write(const std::string& path, std::string_view data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

TEST(PlaceFile, RecordsEveryNameBeforeMovingThere) {
    testing::TempDir tmp;
    write(tmp.File("target/a.txt"), "older");
    write(tmp.File("staging/x"), "new");
    std::vector<std::string> seen;
    // The callback receives the candidate name while the file is still in staging. If the process
    // stops between the two steps, the recorded name already says where the file may have gone.
    auto placed = placeFile(tmp.File("staging/x"), tmp.File("target/a.txt"), tmp.File("target"), [&](const std::string& c) {
        seen.push_back(c);
        EXPECT_TRUE(fs::exists(tmp.File("staging/x")));  // not moved yet
        return Status{};
    });
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(*placed, tmp.File("target/a (2).txt"));
    // One entry alone: a.txt was taken, so it was passed over without being recorded, and "a
    // (2).txt" was the first free name.
    EXPECT_EQ(seen, std::vector<std::string>{tmp.File("target/a (2).txt")});
    EXPECT_EQ(testing::ReadText(*placed), "new");
    EXPECT_EQ(testing::ReadText(tmp.File("target/a.txt")), "older");
}

TEST(PlaceFile, FailedRecordLeavesTheFileInStaging) {
    testing::TempDir tmp;
    write(tmp.File("staging/x"), "data");
    fs::create_directories(tmp.File("target"));
    // The recorder's failure stops the placement before the move, and its error text reaches the
    // caller unchanged.
    auto placed = placeFile(tmp.File("staging/x"), tmp.File("target/a.txt"), tmp.File("target"),
                            [](const std::string&) -> Status { return fail("info file not writable"); });
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().text(), "info file not writable");
    EXPECT_EQ(testing::ReadText(tmp.File("staging/x")), "data");
    EXPECT_TRUE(fs::is_empty(tmp.File("target")));
}

TEST(PlaceFile, NeverFollowsASymbolicLinkAndCountsADanglingOneAsTaken) {
    testing::TempDir tmp;
    fs::create_directories(tmp.File("elsewhere"));
    fs::create_directories(tmp.File("target/real"));
    // A link inside the target that leads out of it: following it would put the upload into a
    // directory beyond the root given as the third argument.
    fs::create_directory_symlink(tmp.File("elsewhere"), tmp.File("target/evil"));
    // The link's destination does not exist, so a check that follows links would call the name
    // free.
    fs::create_symlink(tmp.File("nowhere"), tmp.File("target/real/d.txt"));
    // With d.txt held by the dangling link and "d (2).txt" by a file, the next free name is "d
    // (3).txt".
    write(tmp.File("target/real/d (2).txt"), "taken");

    write(tmp.File("staging/x"), "data");
    // No recorder is passed here; the argument can be left out.
    auto refused = placeFile(tmp.File("staging/x"), tmp.File("target/evil/x.txt"), tmp.File("target"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is(refused.error(), ErrInvalidFileName)) << refused.error().text();
    EXPECT_TRUE(fs::is_empty(tmp.File("elsewhere")));
    EXPECT_EQ(testing::ReadText(tmp.File("staging/x")), "data");

    // Uses the same staging file again, which works because the refusal above left it where it
    // was.
    auto placed = placeFile(tmp.File("staging/x"), tmp.File("target/real/d.txt"), tmp.File("target"));
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(*placed, tmp.File("target/real/d (3).txt"));
    EXPECT_TRUE(fs::is_symlink(tmp.File("target/real/d.txt")));
    EXPECT_EQ(testing::ReadText(*placed), "data");
}

struct MovedCase {
    // Becomes part of the test's name through the generator below, so it has to stay within
    // letters, digits and underscores.
    const char* name;
    const char* placedPath;  // recorded before the move; empty: none recorded
    bool found;
};

class MovedUpload : public ::testing::TestWithParam<MovedCase> {};

TEST_P(MovedUpload, CountsAsCompleteOnlyWithARecordedPlace) {
    testing::TempDir tmp;
    FileStore store = *FileStore::Open(tmp.File("staging"));
    UploadInfo info;
    info.id = *randomID();
    info.size = 5;
    ASSERT_TRUE(store.Create(info));
    // The empty string is the table's way of saying that no place was recorded; the field is then
    // left as Create set it.
    if (*GetParam().placedPath != '\0') info.files.placedPath = GetParam().placedPath;
    ASSERT_TRUE(store.WriteInfo(info));
    fs::remove(store.DataPath(info.id));  // the move
    // The data file is gone in both cases, so the recorded place alone decides between a finished
    // upload and an unknown one.
    auto got = store.Get(info.id);
    if (!GetParam().found) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(is(got.error(), ErrNotFound));
        return;
    }
    ASSERT_TRUE(got) << got.error().text();
    // There is no staging file left to measure, so the offset equals the declared size of 5.
    EXPECT_EQ(got->offset, 5);
    EXPECT_EQ(got->files.placedPath, GetParam().placedPath);
}

INSTANTIATE_TEST_SUITE_P(Cases, MovedUpload,
                         ::testing::Values(MovedCase{"placed", "/srv/kunde/a.txt", true}, MovedCase{"never_placed", "", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace uploader::upload
