/*
 * Checks the Upload-Metadata header in both directions: parsing comma-separated pairs of a key and
 * a base64 value, and encoding a map back into that form. A table covers accepted and refused
 * spellings, then one map goes through both functions and has to come back equal.
 */
#include "upload/metadata.hpp"

#include <gtest/gtest.h>

namespace uploader::upload {
namespace {

struct MetaCase {
    // Also serves as the failure message, since the rows carry no name of their own.
    const char* header;
    bool ok;
    Metadata want;
};

TEST(ParseMetadata, Table) {
    const MetaCase cases[] = {
        {"", true, {}},
        {"filename d29ybGQ=", true, {{"filename", "world"}}},
        {"filename d29ybGQ", true, {{"filename", "world"}}},  // unpadded
        {"a YQ==, b Yg==", true, {{"a", "a"}, {"b", "b"}}},
        {"is_confidential", true, {{"is_confidential", ""}}},
        {"k ,x eA==", true, {{"k", ""}, {"x", "x"}}},
        {"name w6TDtsO8", true, {{"name", "äöü"}}},
        {"a !!!!", false, {}},
        {"a YQ==,", false, {}},           // empty pair
        {"a YQ== Yg==", false, {}},       // three parts
        {"a YQ==,a Yg==", false, {}},     // duplicate key
        {" YQ==", true, {{"YQ==", ""}}},  // leading space is trimmed: a lone key
        {"a Y", false, {}},               // impossible length
        {"a Y=Q=", false, {}},            // padding inside
        {"k\x01 YQ==", false, {}},        // control character in key
    };
    for (const auto& c : cases) {
        auto got = ParseMetadata(c.header);
        EXPECT_EQ(got.has_value(), c.ok) << c.header;
        // Refused rows leave want empty; it is compared just when parsing succeeded and was meant
        // to.
        if (got && c.ok) {
            EXPECT_EQ(*got, c.want) << c.header;
        }
    }
}

TEST(EncodeMetadata, RoundTripsThroughParse) {
    const Metadata meta{{"checksum", "ab"}, {"empty", ""}, {"filename", "Fotos/bild ä.jpg"}, {"x", "xyz"}};
    const std::string header = EncodeMetadata(meta);
    // A key with an empty value is written bare, without a space after it, and values keep their
    // base64 padding: "ab" becomes "YWI=".
    EXPECT_EQ(header, "checksum YWI=,empty,filename Rm90b3MvYmlsZCDDpC5qcGc=,x eHl6");
    auto back = ParseMetadata(header);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, meta);
}

}  // namespace
}  // namespace uploader::upload
