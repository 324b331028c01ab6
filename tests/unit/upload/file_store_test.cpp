/*
 * Exercises the staging store against a real temporary directory: opening it, creating an upload,
 * reading it back, replacing its info file, joining parts and terminating. An upload is a data
 * file named by its ID plus a JSON info file beside it, so the tests check the directory as well
 * as the returned values. Create puts both files in place and fills in their paths; Get later
 * derives the offset from the data file's length rather than from the recorded number. Several
 * tests damage or remove one file behind the store's back to pin down which error follows.
 */
#include "upload/file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "test_support/temp_dir.hpp"

namespace uploader::upload {
namespace {

namespace fs = std::filesystem;

// Goes around the store, so the info file learns nothing of the new bytes. The stream closes on
// return, which makes them visible to the next Get.
void appendBytes(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << data;
}

class FileStoreTest : public ::testing::Test {
protected:
    testing::TempDir tmp;
    std::string dir = tmp.File("a/staging");
    // Members initialise in declaration order: tmp has to exist before dir, and dir before store.
    FileStore store = *FileStore::Open(dir);

    // Create writes the file paths into the info it is given, so the returned value carries
    // files.dataPath and files.infoPath.
    UploadInfo make(std::int64_t size) {
        UploadInfo info;
        info.id = *randomID();
        info.size = size;
        info.metaData = {{"filename", "x.bin"}, {"linkId", "7"}};
        EXPECT_TRUE(store.Create(info));
        return info;
    }
};

TEST(RandomID, Is32LowerHexAndFresh) {
    const auto a = *randomID();
    const auto b = *randomID();
    EXPECT_TRUE(IsUploadID(a)) << a;
    EXPECT_NE(a, b);
    // Right length at 32 characters, refused for its capitals alone; the next one is lower-case
    // but has just 31.
    EXPECT_FALSE(IsUploadID("ABCDEF0123456789abcdef0123456789"));
    EXPECT_FALSE(IsUploadID("abcdef0123456789abcdef012345678"));
    EXPECT_FALSE(IsUploadID("../..456789abcdef0123456789abcdef"));
}

TEST(FileStoreOpen, StartUpErrors) {
    EXPECT_EQ(FileStore::Open("").error().text(), "upload: staging-verzeichnis fehlt");
    testing::TempDir tmp;
    std::ofstream(tmp.File("plain")) << "x";
    // A regular file stands where the parent directory would be, so creating the directory below
    // it has to fail.
    auto res = FileStore::Open(tmp.File("plain") + "/staging");
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().text().starts_with("upload: staging-verzeichnis anlegen: ")) << res.error().text();
}

TEST_F(FileStoreTest, DirectoryIsPrivateAndFilesArePaired) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto info = make(10);
    EXPECT_TRUE(fs::exists(dir + "/" + info.id));
    EXPECT_TRUE(fs::exists(dir + "/" + info.id + ".info"));
    // A leftover temporary file would mean the info file was written but not renamed into place.
    EXPECT_FALSE(fs::exists(dir + "/" + info.id + ".info.tmp"));
    EXPECT_EQ(info.files.dataPath, dir + "/" + info.id);
    EXPECT_EQ(info.files.infoPath, dir + "/" + info.id + ".info");
}

TEST_F(FileStoreTest, RoundTripKeepsEveryField) {
    UploadInfo info;
    info.id = *randomID();
    // With the length deferred, size stays unset here and the flag alone has to survive the round
    // trip.
    info.sizeIsDeferred = true;
    info.isFinal = true;
    info.partialUploads = {"p1", "p2"};
    info.metaData = {{"a", "ä"}, {"flag", ""}};
    ASSERT_TRUE(store.Create(info));
    auto got = store.Get(info.id);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->id, info.id);
    EXPECT_TRUE(got->sizeIsDeferred);
    EXPECT_TRUE(got->isFinal);
    EXPECT_FALSE(got->isPartial);
    EXPECT_EQ(got->partialUploads, info.partialUploads);
    EXPECT_EQ(got->metaData, info.metaData);
    EXPECT_EQ(got->offset, 0);
}

TEST_F(FileStoreTest, InfoIsReplacedWhole) {
    auto info = make(100);
    info.size = 50;
    info.metaData["checksum"] = "abc";
    ASSERT_TRUE(store.WriteInfo(info));
    auto text = core::ReadFileIfExists(store.InfoPath(info.id));
    // Two layers to check: the outer result fails on a read error, the inner optional is empty
    // when the file does not exist.
    ASSERT_TRUE(text && *text);
    auto json = core::ParseJSON(**text);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["Size"], 50);
    EXPECT_EQ((*json)["MetaData"]["checksum"], "abc");
    EXPECT_FALSE(fs::exists(store.InfoPath(info.id) + ".tmp"));
}

TEST_F(FileStoreTest, OffsetAfterRestartIsTheRealFileSize) {
    auto info = make(100);
    // Deliberately wrong: ten bytes follow below, and Get has to report 10, not 3.
    info.offset = 3;
    ASSERT_TRUE(store.WriteInfo(info));
    // Bytes that reached the disk after the last info update, as before a crash.
    appendBytes(store.DataPath(info.id), "0123456789");
    // A second store on the same directory stands for the restarted process; it shares nothing
    // with the first but the files.
    auto reopened = FileStore::Open(dir);
    ASSERT_TRUE(reopened);
    auto got = reopened->Get(info.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->offset, 10);
    EXPECT_EQ(got->size, 100);
}

TEST_F(FileStoreTest, MissingOrBrokenUploads) {
    EXPECT_TRUE(is(store.Get(*randomID()).error(), ErrNotFound));
    // A string that is no upload ID gets the same answer as an unknown ID.
    EXPECT_TRUE(is(store.Get("../etc/passwd").error(), ErrNotFound));
    auto info = make(5);
    // An info file without its data file, and with no recorded place, counts as no upload at all.
    fs::remove(store.DataPath(info.id));
    EXPECT_TRUE(is(store.Get(info.id).error(), ErrNotFound));
    auto broken = make(5);
    std::ofstream(store.InfoPath(broken.id)) << "{";
    auto got = store.Get(broken.id);
    ASSERT_FALSE(got);
    // Damaged JSON has to stay distinguishable from absence, or a caller would treat an existing
    // upload as gone.
    EXPECT_FALSE(is(got.error(), ErrNotFound));
}

TEST_F(FileStoreTest, TerminateRemovesEveryStagingFile) {
    auto info = make(5);
    // Left by replacements a crash interrupted between writing and renaming.
    std::ofstream(store.HashPath(info.id)) << "{}";
    std::ofstream(store.HashPath(info.id) + ".tmp") << "{";
    std::ofstream(store.InfoPath(info.id) + ".tmp") << "{";
    ASSERT_TRUE(store.Terminate(info.id));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_TRUE(is(store.Terminate(info.id).error(), ErrNotFound));
}

TEST_F(FileStoreTest, ConcatAppendsPartsInOrder) {
    auto a = make(3);
    auto b = make(2);
    appendBytes(store.DataPath(a.id), "abc");
    appendBytes(store.DataPath(b.id), "de");
    auto final = make(5);
    // The list order decides, not the order of creation: b holds "de" and a holds "abc", giving
    // "deabc".
    ASSERT_TRUE(store.Concat(final, {b, a}));
    auto text = core::ReadFileIfExists(store.DataPath(final.id));
    EXPECT_EQ(**text, "deabc");
}

}  // namespace
}  // namespace uploader::upload
