/*
 * Checks how an admitted upload turns into a metadata map and back. ToMetadata and FromMetadata
 * must mirror each other: a whole file carries five keys, a piece only linkId, and the keys found
 * on reading decide whether there is a file part.
 */
#include "upload/admitted_upload.hpp"

#include <gtest/gtest.h>

namespace uploader::upload {
namespace {

TEST(AdmittedUpload, FileKeepsTheMetadataKeysOfItsInfoFile) {
    const AdmittedUpload upload{"42", AdmittedUpload::File{"b.jpg", "Fotos/b.jpg", "Fotos/b.jpg", std::string(64, 'a')}};
    const Metadata meta = upload.ToMetadata();
    EXPECT_EQ(meta, (Metadata{{"checksum", std::string(64, 'a')},
                              {"cleanPath", "Fotos/b.jpg"},
                              {"filename", "b.jpg"},
                              {"linkId", "42"},
                              {"relativePath", "Fotos/b.jpg"}}));
    // Reading the map and writing it again must give the same map, or a field was lost on the way.
    EXPECT_EQ(AdmittedUpload::FromMetadata(meta).ToMetadata(), meta);
}

TEST(AdmittedUpload, PieceStoresOnlyItsLink) {
    const Metadata meta = AdmittedUpload{"42", std::nullopt}.ToMetadata();
    EXPECT_EQ(meta, (Metadata{{"linkId", "42"}}));
    const auto back = AdmittedUpload::FromMetadata(meta);
    EXPECT_EQ(back.linkID, "42");
    EXPECT_FALSE(back.file);
}

TEST(AdmittedUpload, MissingKeysReadAsEmpty) {
    struct Case {
        Metadata meta;
        std::string linkID;
        bool hasFile;
        std::string cleanPath;
    };
    // One file key is enough to make a file part, even with an empty value as in the third case;
    // an unknown key such as token does not.
    for (const auto& c : {Case{{}, "", false, ""},
                          Case{{{"cleanPath", "x.txt"}}, "", true, "x.txt"},
                          Case{{{"linkId", "3"}, {"checksum", ""}}, "3", true, ""},
                          Case{{{"linkId", "3"}, {"token", "secret"}}, "3", false, ""}}) {
        const auto got = AdmittedUpload::FromMetadata(c.meta);
        EXPECT_EQ(got.linkID, c.linkID);
        ASSERT_EQ(got.file.has_value(), c.hasFile) << c.linkID << c.cleanPath;
        if (got.file) EXPECT_EQ(got.file->cleanPath, c.cleanPath);
    }
}

}  // namespace
}  // namespace uploader::upload
