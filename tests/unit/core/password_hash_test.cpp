#include <regex>

#include <gtest/gtest.h>

#include "core/password_hash.hpp"

using uploader::core::compareArgon2;
using uploader::core::DecodeArgon2;
using uploader::core::HashPassword;

TEST(PasswordHash, EncodedFormVerifiesOnlyTheRightPassword) {
    auto hash = HashPassword("richtig-geheim");
    ASSERT_TRUE(hash);
    EXPECT_TRUE(std::regex_match(*hash, std::regex(R"(\$argon2id\$v=19\$m=65536,t=1,p=4\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
        << *hash;
    auto decoded = DecodeArgon2(*hash);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->salt.size(), 16u);
    EXPECT_EQ(decoded->key.size(), 32u);

    const struct {
        std::string password;
        bool match;
    } cases[] = {{"richtig-geheim", true}, {"richtig-geheiM", false}, {"", false}};
    for (const auto& c : cases) {
        auto ok = compareArgon2(*hash, c.password);
        ASSERT_TRUE(ok) << ok.error().text();
        EXPECT_EQ(*ok, c.match) << c.password;
    }
}

TEST(PasswordHash, HashesWithOtherParametersStillVerify) {
    // Made by the reference implementation with t=2, m=16, p=1 and a 16-byte key.
    const std::string encoded = "$argon2id$v=19$m=16,t=2,p=1$c29tZXNhbHQ$97FcQ2XrXRGBu161IDNkhQ";
    auto ok = compareArgon2(encoded, "password");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_TRUE(*ok);
}

TEST(PasswordHash, UndecodableStoredStringIsAnError) {
    const std::string key = "$c29tZXNhbHQ$97FcQ2XrXRGBu161IDNkhQ";
    const std::string cases[] = {
        "",
        "plain text",
        "$argon2i$v=19$m=16,t=2,p=1" + key,
        "$argon2id$v=16$m=16,t=2,p=1" + key,
        "$argon2id$v=19$m=16,t=2" + key,
        "$argon2id$v=19$m=x,t=2,p=1" + key,
        "$argon2id$v=19$m=16,t=2,p=1$c29tZXNhbHQ=$97FcQ2XrXRGBu161IDNkhQ",  // padded salt
        "$argon2id$v=19$m=16,t=2,p=1$c29tZXNhbHQ$97FcQ2XrXRGBu161IDNkhR",   // non-canonical last char
        "$argon2id$v=19$m=16,t=2,p=1$c29tZXNhbHQ$97FcQ2XrXRGBu161IDNkhQ$extra",
    };
    for (const auto& c : cases) EXPECT_FALSE(compareArgon2(c, "password")) << c;
}

// A stored hash that does not decode says which rule its salt or key breaks.
TEST(PasswordHash, UndecodableFieldsSayWhy) {
    const std::string params = "$argon2id$v=19$m=16,t=2,p=1$";
    const struct {
        std::string encoded;
        std::string error;
    } cases[] = {
        {params + "c29tZXNhbHQ=$97FcQ2XrXRGBu161IDNkhQ", "ungültiger argon2id-hash: base64: ungültiges zeichen"},
        {params + "c29tZXNhbHQxY$97FcQ2XrXRGBu161IDNkhQ", "ungültiger argon2id-hash: base64: ungültige länge"},
        {params + "c29tZXNhbHQ$97FcQ2XrXRGBu161IDNkhR", "ungültiger argon2id-hash: base64: nicht kanonisch"},
        {params + "c29tZXNhbHQ$97Fc-2XrXRGBu161IDNkhQ", "ungültiger argon2id-hash: base64: ungültiges zeichen"},
    };
    for (const auto& c : cases) {
        auto r = DecodeArgon2(c.encoded);
        ASSERT_FALSE(r) << c.encoded;
        EXPECT_EQ(r.error().text(), c.error) << c.encoded;
    }
}
