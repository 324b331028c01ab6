/*
 * Pins two tus header parsers with tables of raw header text and expected results. ParseLength has
 * to take plain digits and nothing else, while ParseUploadConcat has to tell partial from final
 * uploads and cut each listed URL down to its upload ID.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "upload/tus_headers.hpp"

using namespace uploader::upload;

TEST(TusHeaders, LengthIsOneToNineteenDigitsWithinInt64) {
    // The digit limit counts leading zeros: "0042" gives 42, but twenty characters are refused
    // even when their value is 1.
    const struct {
        const char* text;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"0", 0},
        {"0042", 42},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"00000000000000000001", std::nullopt},  // 20 characters
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-0", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseLength(c.text), c.want) << '"' << c.text << '"';
}

TEST(TusHeaders, UploadConcat) {
    using IDs = std::vector<std::string>;
    // The query is cut before the last path segment is taken, so "c3?x=/y#z" gives "c3". Double
    // spaces add no empty ID, and repeated IDs are kept in order.
    const struct {
        const char* header;
        bool ok, partial, final;
        IDs ids;
    } cases[] = {
        {"", true, false, false, {}},
        {"partial", true, true, false, {}},
        {"final;", true, false, true, {}},
        {"final;https://h/api/v1/upload/tus/a1 /api/v1/upload/tus/b2/", true, false, true, {"a1", "b2"}},
        {"final;c3?x=/y#z  d4", true, false, true, {"c3", "d4"}},
        {"final;a1 a1", true, false, true, {"a1", "a1"}},
        {"Partial", false, false, false, {}},
        {"partial;", false, false, false, {}},
        {"final", false, false, false, {}},
        {" final;a1", false, false, false, {}},
    };
    for (const auto& c : cases) {
        const auto got = ParseUploadConcat(c.header);
        ASSERT_EQ(got.has_value(), c.ok) << c.header;
        if (!got) continue;
        EXPECT_EQ(got->isPartial, c.partial) << c.header;
        EXPECT_EQ(got->isFinal, c.final) << c.header;
        EXPECT_EQ(got->partIDs, c.ids) << c.header;
    }
}
