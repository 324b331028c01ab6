#include <gtest/gtest.h>

#include "core/text.hpp"

using namespace std::chrono_literals;
using uploader::core::FormatDuration;
using uploader::core::NeedsLogQuoting;
using uploader::core::Quote;

TEST(Quote, FollowsGoEscapes) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"a\tb", R"("a\tb")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
        {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
        {"grüß — ok", "\"grüß — ok\""},
        {"\xff" "a\xc3", R"("\xffa\xc3")"},
        {"\u200b", R"("\u200b")"},           // zero-width space: not printable
        {"\u00a0", R"("\u00a0")"},           // no-break space: not printable in Go's sense
        {"\U000E0001", R"("\U000e0001")"},   // language tag: format character above U+FFFF
        {"😀", "\"😀\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(NeedsLogQuoting, MatchesTextHandlerRules) {
    const struct {
        std::string in;
        bool want;
    } cases[] = {
        {"", true},         {"info", false},        {"a b", true},   {"a=b", true},
        {"a\"b", true},     {"C:\\path", false},    {"a\tb", true},  {"http://127.0.0.1:8080", false},
        {"ümlaut", false},  {"a\u00a0b", true},     {"\xff", true},  {"a\u2003b", true},
        {"/api/v1/upload/…", false},
    };
    for (const auto& c : cases) EXPECT_EQ(NeedsLogQuoting(c.in), c.want) << c.in;
}

TEST(FormatDuration, MatchesGoDurationString) {
    const struct {
        std::chrono::nanoseconds in;
        std::string want;
    } cases[] = {
        {0ns, "0s"},         {10ns, "10ns"},          {250us, "250µs"},   {1500us, "1.5ms"},
        {500ms, "500ms"},    {1s, "1s"},              {15s, "15s"},       {90s, "1m30s"},
        {1h, "1h0m0s"},      {4h, "4h0m0s"},          {1h + 2min + 3500ms, "1h2m3.5s"},
        {-1500ms, "-1.5s"},  {7500ms, "7.5s"},        {1001ns, "1.001µs"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.want;
}

// Only the 26 ASCII letters change case; every other byte, UTF-8 and the neighbours of the letter
// ranges included, stays as it is.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
    using namespace uploader::core;
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string lower = AsciiLower(all);
    const std::string upper = AsciiUpper(all);
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool isUpper = b >= 'A' && b <= 'Z';
        const bool isLower = b >= 'a' && b <= 'z';
        EXPECT_EQ(lower[b], isUpper ? static_cast<char>(b + 32) : c) << b;
        EXPECT_EQ(upper[b], isLower ? static_cast<char>(b - 32) : c) << b;
        EXPECT_EQ(IsAsciiUpper(c), isUpper) << b;
    }

    const struct {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"100-CONTINUE", "100-continue", true},
        {"", "", true},
        {"Ä", "ä", false},  // not ASCII
        {"@[`{", "`{@[", false},  // the bytes next to the letter ranges are not letters
        {"abc", "abcd", false},
        {"date", "dat", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}
