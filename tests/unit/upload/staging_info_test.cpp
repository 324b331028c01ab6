/*
 * Pins the format of the info file in the staging directory, so that uploads begun by one process
 * can be continued by another. Two literal JSON texts serve as the reference: one for an upload
 * still receiving, one for a completion in progress. The tests read such a text through the store,
 * compare what the store writes with it byte for byte, and send a recorded placement through a
 * round trip. The admitted file's details travel in the metadata and are turned back into an
 * AdmittedUpload at the end.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"
#include "upload/admitted_upload.hpp"
#include "upload/file_store.hpp"

namespace uploader::upload {
namespace {

// Repeated literally inside both JSON texts, so the three have to change together.
constexpr const char* kID = "0123456789abcdef0123456789abcdef";
// Must equal the ServerChecksum in kPlacingInfo. It is handed back as recorded; the data in these
// tests is not hashed against it.
constexpr const char* kSum = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Info files as the staging directory has held them, for a completion in progress and for an upload
// still receiving; @DIR@ stands for the staging directory.
constexpr const char* kPlacingInfo =
    R"({"ID":"0123456789abcdef0123456789abcdef","Size":5,"SizeIsDeferred":false,"Offset":0,)"
    R"("MetaData":{"checksum":"","cleanPath":"Fotos/a.txt","filename":"a.txt","linkId":"7","relativePath":"Fotos/a.txt"},)"
    R"("IsPartial":false,"IsFinal":false,"PartialUploads":[],)"
    R"("Storage":{"HashPath":"@DIR@/0123456789abcdef0123456789abcdef.sha256","InfoPath":"@DIR@/0123456789abcdef0123456789abcdef.info",)"
    R"("Path":"@DIR@/0123456789abcdef0123456789abcdef","PlacedPath":"/srv/kunde/Fotos/a.txt",)"
    R"("ServerChecksum":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","Type":"filestore"}})";
// Differs from the text above just in lacking PlacedPath and ServerChecksum: both are left out
// while empty, not written as empty strings.
constexpr const char* kReceivingInfo =
    R"({"ID":"0123456789abcdef0123456789abcdef","Size":5,"SizeIsDeferred":false,"Offset":0,)"
    R"("MetaData":{"checksum":"","cleanPath":"Fotos/a.txt","filename":"a.txt","linkId":"7","relativePath":"Fotos/a.txt"},)"
    R"("IsPartial":false,"IsFinal":false,"PartialUploads":[],)"
    R"("Storage":{"HashPath":"@DIR@/0123456789abcdef0123456789abcdef.sha256","InfoPath":"@DIR@/0123456789abcdef0123456789abcdef.info",)"
    R"("Path":"@DIR@/0123456789abcdef0123456789abcdef","Type":"filestore"}})";

std::string inDir(std::string text, const std::string& dir) {
    // Searches from the start after each replacement until no marker is left, so dir must not
    // contain the marker itself. The 5 is the marker's length.
    for (auto at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@")) text.replace(at, 5, dir);
    return text;
}

// Its metadata has to come out as the MetaData object in both texts, including the empty checksum.
const AdmittedUpload kAdmitted{"7", AdmittedUpload::File{"a.txt", "Fotos/a.txt", "Fotos/a.txt", ""}};

class StagingInfo : public ::testing::Test {
protected:
    testing::TempDir tmp;
    std::string dir = tmp.File("staging");
    FileStore store = *FileStore::Open(dir);

    // Uses the fixed ID, which the byte comparison needs.
    UploadInfo created() {
        UploadInfo info;
        info.id = kID;
        info.size = 5;
        info.metaData = kAdmitted.ToMetadata();
        EXPECT_TRUE(store.Create(info));
        return info;
    }
};

TEST_F(StagingInfo, FileOfAnEarlierProcessIsRead) {
    // Written by a process whose staging directory was elsewhere: the paths are the store's own now.
    std::ofstream(store.InfoPath(kID)) << inDir(kPlacingInfo, "/var/lib/uploader/tus-staging");
    // Three of five bytes are present. The length of this file gives the offset, although the text
    // records 0 and already names a place.
    std::ofstream(store.DataPath(kID)) << "abc";
    auto got = store.Get(kID);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->id, kID);
    EXPECT_EQ(got->size, 5);
    EXPECT_EQ(got->offset, 3);
    // The paths in the text point to another directory; those returned have to be built from this
    // store's directory, or later writes would go to the wrong place.
    EXPECT_EQ(got->files.dataPath, store.DataPath(kID));
    EXPECT_EQ(got->files.infoPath, store.InfoPath(kID));
    EXPECT_EQ(got->files.hashPath, store.HashPath(kID));
    EXPECT_EQ(got->files.placedPath, "/srv/kunde/Fotos/a.txt");
    EXPECT_EQ(got->files.serverChecksum, kSum);
    const auto admitted = AdmittedUpload::FromMetadata(got->metaData);
    EXPECT_EQ(admitted.linkID, "7");
    // file is optional, and the lines below dereference it.
    ASSERT_TRUE(admitted.file);
    EXPECT_EQ(admitted.file->filename, "a.txt");
    EXPECT_EQ(admitted.file->relativePath, "Fotos/a.txt");
    EXPECT_EQ(admitted.file->cleanPath, "Fotos/a.txt");
    EXPECT_EQ(admitted.file->checksum, "");
}

// Compares text rather than parsed values, so a changed key order, spacing or an added field fails
// here even if the JSON means the same.
TEST_F(StagingInfo, IsWrittenByteForByteAsBefore) {
    UploadInfo info = created();
    EXPECT_EQ(testing::ReadText(store.InfoPath(kID)), inDir(kReceivingInfo, dir));
    info.files.placedPath = "/srv/kunde/Fotos/a.txt";
    info.files.serverChecksum = kSum;
    ASSERT_TRUE(store.WriteInfo(info));
    EXPECT_EQ(testing::ReadText(store.InfoPath(kID)), inDir(kPlacingInfo, dir));
}

TEST_F(StagingInfo, RoundTripKeepsACompletionInProgress) {
    UploadInfo info = created();
    info.files.placedPath = "/srv/kunde/Fotos/a (2).txt";
    info.files.serverChecksum = kSum;
    ASSERT_TRUE(store.WriteInfo(info));
    auto got = store.Get(kID);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->files.placedPath, info.files.placedPath);
    EXPECT_EQ(got->files.serverChecksum, kSum);
    EXPECT_EQ(got->metaData, info.metaData);
    // Once the data file has moved, the recorded place alone says that every byte arrived.
    std::filesystem::remove(store.DataPath(kID));
    got = store.Get(kID);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->offset, 5);
}

}  // namespace
}  // namespace uploader::upload
