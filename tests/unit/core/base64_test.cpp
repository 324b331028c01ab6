/*
 * Tests encoding and decoding of base64 in two alphabets, with the strictness of the decoder
 * chosen by a form made of alphabet, padding rule and treatment of unused bits. Tables fix the
 * exact text or bytes of single cases and which of three refusals a bad input gets. A final sweep
 * encodes generated byte strings and decodes them again, tying the two directions together.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

using namespace uploader::core;

namespace {

constexpr auto Std = Base64Alphabet::Standard;
constexpr auto Url = Base64Alphabet::UrlSafe;

// The forms the callers decode with.
constexpr Base64Decoding kPadded{Std, Base64Padding::Required, Base64TrailingBits::Zero};
constexpr Base64Decoding kUnpadded{Std, Base64Padding::Absent, Base64TrailingBits::Zero};     // argon2 fields
constexpr Base64Decoding kUrlUnpadded{Url, Base64Padding::Absent, Base64TrailingBits::Zero};  // JWT segments
// Optional means complete padding or none at all: "Zg==" and "Zg" pass, while "Zg=" is refused.
constexpr Base64Decoding kEitherLoose{Std, Base64Padding::Optional, Base64TrailingBits::Any};  // tus metadata
// Ignored drops however many '=' stand at the end before the rest is judged, so "Zg=====" gives
// "f" and "===" gives no bytes.
constexpr Base64Decoding kAnyPadLoose{Std, Base64Padding::Ignored, Base64TrailingBits::Any};   // sealed secrets

// A single digit left over after the groups of four holds six bits, too few for a byte. That is
// why "Y" is refused for its length in the forms without required padding too.
const std::string kLength = "ungültige länge";
const std::string kCharacter = "ungültiges zeichen";
// "f" is the bits 01100110, split into 011001 (Z) and 10 followed by four unused zeros (g). In
// "Zh==" the last of those four bits is 1, so two texts would stand for the same byte; forms with
// Zero refuse it, forms with Any drop the bits.
const std::string kNonCanonical = "nicht kanonisch";

// The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two digits in which the
// alphabets differ, hence "+/+/" against "-_-_".
TEST(Base64, EncodesTheRfc4648Vectors) {
    const struct {
        std::string bytes;
        Base64Alphabet alphabet;
        Base64Pad pad;
        std::string want;
    } cases[] = {
        {"", Std, Base64Pad::Written, ""},
        {"f", Std, Base64Pad::Written, "Zg=="},
        {"fo", Std, Base64Pad::Written, "Zm8="},
        {"foo", Std, Base64Pad::Written, "Zm9v"},
        {"foob", Std, Base64Pad::Written, "Zm9vYg=="},
        {"fooba", Std, Base64Pad::Written, "Zm9vYmE="},
        {"foobar", Std, Base64Pad::Written, "Zm9vYmFy"},
        {"f", Std, Base64Pad::Omitted, "Zg"},
        {"fo", Std, Base64Pad::Omitted, "Zm8"},
        {"foob", Url, Base64Pad::Omitted, "Zm9vYg"},
        {"\xfb\xff\xbf", Std, Base64Pad::Written, "+/+/"},
        {"\xfb\xff\xbf", Url, Base64Pad::Omitted, "-_-_"},
        {"\xfb\xff", Std, Base64Pad::Written, "+/8="},
        {"\xfb\xff", Url, Base64Pad::Omitted, "-_8"},
        {"\xfb\xff", Url, Base64Pad::Written, "-_8="},
        {std::string("\0\0\0\0", 4), Std, Base64Pad::Written, "AAAAAA=="},
    };
    // The case of four zero bytes is built with an explicit length, because a plain literal would
    // end at its first NUL and test the empty string instead.
    for (const auto& c : cases) EXPECT_EQ(EncodeBase64(c.bytes, c.alphabet, c.pad), c.want) << c.want;
}

// The refusals also fix the order of the checks: length comes before characters. "Y====" has five
// characters, impossible without padding, and fails for its length although '=' is foreign there
// too. With optional padding, "Zg=" has three characters, a possible unpadded length, so its '='
// is refused as a character, while "Zg===" with five fails for its length.
TEST(Base64, DecodesOrRefusesByForm) {
    const struct {
        const char* name;
        std::string in;
        Base64Decoding form;
        std::string want;   // the bytes, when error is empty
        std::string error;  // the refusal's text
    } cases[] = {
        // Padding required.
        {"empty", "", kPadded, "", ""},
        {"two pads", "Zg==", kPadded, "f", ""},
        {"one pad", "Zm8=", kPadded, "fo", ""},
        {"no pad needed", "Zm9vYmFy", kPadded, "foobar", ""},
        {"missing pads", "Zg", kPadded, "", kLength},
        {"one pad short", "Zg=", kPadded, "", kLength},
        {"three pads", "Z===", kPadded, "", kCharacter},
        {"pad in the middle", "Zg==Zg==", kPadded, "", kCharacter},
        {"url-safe digit", "-_8=", kPadded, "", kCharacter},
        {"unused bits of one pad", "Zm9=", kPadded, "", kNonCanonical},
        {"unused bits of two pads", "Zh==", kPadded, "", kNonCanonical},

        // No padding: argon2 fields and JWT segments.
        {"unpadded", "YWI", kUnpadded, "ab", ""},
        {"unpadded group", "YWJj", kUnpadded, "abc", ""},
        {"all high digits", "+/+/", kUnpadded, "\xfb\xff\xbf", ""},
        {"padding refused", "YQ==", kUnpadded, "", kCharacter},
        {"lone digit", "Y", kUnpadded, "", kLength},
        {"length before characters", "Y====", kUnpadded, "", kLength},
        {"url digits in standard", "Y-_/", kUnpadded, "", kCharacter},
        {"unused bits set", "YR", kUnpadded, "", kNonCanonical},
        {"url empty", "", kUrlUnpadded, "", ""},
        {"url one byte", "YQ", kUrlUnpadded, "a", ""},
        {"url high digits", "-_8", kUrlUnpadded, "\xfb\xff", ""},
        {"url padding refused", "YQ==", kUrlUnpadded, "", kCharacter},
        {"url space", "YW J", kUrlUnpadded, "", kCharacter},
        {"standard digits in url", "+/8", kUrlUnpadded, "", kCharacter},
        {"url unused bits set", "YR", kUrlUnpadded, "", kNonCanonical},
        {"url lone digit", "Y", kUrlUnpadded, "", kLength},

        // Complete padding or none, unused bits ignored: tus metadata.
        {"either: padded", "d29ybGQ=", kEitherLoose, "world", ""},
        {"either: unpadded", "d29ybGQ", kEitherLoose, "world", ""},
        {"either: two pads", "Zg==", kEitherLoose, "f", ""},
        {"either: unused bits", "Zh==", kEitherLoose, "f", ""},
        {"either: short padding", "Zg=", kEitherLoose, "", kCharacter},
        {"either: long padding", "Zg===", kEitherLoose, "", kLength},
        {"either: four pads", "Zm9v====", kEitherLoose, "", kCharacter},
        {"either: pad inside", "Y=Q=", kEitherLoose, "", kCharacter},
        {"either: lone digit", "Y", kEitherLoose, "", kLength},
        {"either: foreign", "!!!!", kEitherLoose, "", kCharacter},
        {"either: url digit", "-_8=", kEitherLoose, "", kCharacter},
        {"either: high byte", "Zg\xff=", kEitherLoose, "", kCharacter},
        {"either: NUL", std::string("Z\0g=", 4), kEitherLoose, "", kCharacter},

        // Any run of '=' at the end, unused bits ignored: sealed secrets.
        {"loose: unpadded", "Zg", kAnyPadLoose, "f", ""},
        {"loose: many pads", "Zg=====", kAnyPadLoose, "f", ""},
        {"loose: pad after a group", "Zm9v=", kAnyPadLoose, "foo", ""},
        {"loose: only pads", "===", kAnyPadLoose, "", ""},
        {"loose: unused bits", "Zh", kAnyPadLoose, "f", ""},
        {"loose: lone digit", "Z=", kAnyPadLoose, "", kLength},
        {"loose: pad inside", "Zg=v", kAnyPadLoose, "", kCharacter},
        {"loose: foreign", "***", kAnyPadLoose, "", kCharacter},
    };
    for (const auto& c : cases) {
        const auto got = DecodeBase64(c.in, c.form);
        // The expected error decides the branch and not the expected bytes, since a successful
        // decode may be empty, as for "" and "===".
        if (c.error.empty()) {
            // ASSERT leaves the test on failure, so the result is not dereferenced below when it
            // holds an error.
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            EXPECT_EQ(*got, c.want) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().text(), c.error) << c.name;
        }
    }
}

// Every byte value in each position of groups of one to six bytes, through each encoding and each form
// that takes it.
TEST(Base64, RoundTripsEveryLengthAndByte) {
    // Omitted with Required and Written with Absent are left out, because those forms refuse such
    // text whenever the length calls for padding.
    const struct {
        Base64Alphabet alphabet;
        Base64Pad pad;
        Base64Padding padding;
    } cases[] = {
        {Std, Base64Pad::Written, Base64Padding::Required}, {Std, Base64Pad::Written, Base64Padding::Optional},
        {Std, Base64Pad::Written, Base64Padding::Ignored},  {Std, Base64Pad::Omitted, Base64Padding::Optional},
        {Std, Base64Pad::Omitted, Base64Padding::Absent},   {Std, Base64Pad::Omitted, Base64Padding::Ignored},
        {Url, Base64Pad::Written, Base64Padding::Required}, {Url, Base64Pad::Omitted, Base64Padding::Absent},
    };
    for (const auto& c : cases) {
        for (int b = 0; b < 256; ++b) {
            // Lengths 1 to 6 meet each remainder modulo three twice, once alone and once after a
            // full group; 0 adds the empty text.
            for (std::size_t length = 0; length <= 6; ++length) {
                std::string bytes(length, static_cast<char>(b));
                // 255 - b never equals b, so the first byte differs from the rest and swapped
                // positions would show. For b = 0 and length 3 the bytes are ff 00 00.
                if (length > 0) bytes[0] = static_cast<char>(255 - b);
                const std::string text = EncodeBase64(bytes, c.alphabet, c.pad);
                // Decoding with Zero also proves that the encoder leaves the unused bits clear,
                // since it would refuse the text otherwise.
                const auto back = DecodeBase64(text, {c.alphabet, c.padding, Base64TrailingBits::Zero});
                ASSERT_TRUE(back) << text << ": " << back.error().text();
                ASSERT_EQ(*back, bytes) << text;
            }
        }
    }
}

}  // namespace
