#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/random.hpp"
#include "core/secret_box.hpp"
#include "test_support/temp_dir.hpp"

using uploader::core::SecretBox;
using uploader::testing::TempDir;

TEST(SecretBox, RoundTripWithAFreshNoncePerValue) {
    auto box = SecretBox::WithKey(std::string(32, 'k'));
    for (const std::string& plain : std::vector<std::string>{"x", "geheim", "pässwört — mit Unicode", std::string(1000, 'a')}) {
        auto a = box->Seal(plain);
        auto b = box->Seal(plain);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(a->starts_with("enc:v1:")) << *a;
        EXPECT_NE(*a, *b);
        if (plain.size() > 4) {
            EXPECT_EQ(a->find(plain), std::string::npos);
        }
        EXPECT_EQ(box->Open(*a).value(), plain);
        EXPECT_EQ(box->Open(*b).value(), plain);
    }
    EXPECT_EQ(box->Seal("").value(), "");
    EXPECT_EQ(box->Open("").value(), "");
}

TEST(SecretBox, AlteredValuesAndWrongKeysAreErrors) {
    auto box = SecretBox::WithKey(std::string(32, 'k'));
    const std::string sealed = box->Seal("Klartext-4711").value();

    std::string flipped = sealed;
    flipped[sealed.size() / 2] = flipped[sealed.size() / 2] == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        flipped,
        sealed.substr(0, sealed.size() - 4),  // tag cut short
        "enc:v1:",                            // nothing in it
        "enc:v1:***",                         // not Base64
        "enc:v2:" + sealed.substr(7),         // unknown version
    };
    for (const auto& c : cases) {
        auto r = box->Open(c);
        ASSERT_FALSE(r) << c;
        EXPECT_TRUE(is(r.error(), uploader::core::ErrSecretUnreadable)) << r.error().text();
        EXPECT_EQ(r.error().text().find("Klartext"), std::string::npos);
    }
    auto other = SecretBox::WithKey(std::string(32, 'o'));
    auto r = other->Open(sealed);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), uploader::core::ErrSecretUnreadable));
}

TEST(SecretBox, ClearTextFromBeforeEncryptionIsReadAsItIs) {
    auto box = SecretBox::WithKey(std::string(32, 'k'));
    EXPECT_EQ(box->Open("altes-passwort").value(), "altes-passwort");
    EXPECT_FALSE(SecretBox::IsSealed("altes-passwort"));
    EXPECT_TRUE(SecretBox::IsSealed(box->Seal("x").value()));
}

TEST(SecretBox, KeyFileIsCreatedOnFirstNeedWithMode0600AndReused) {
    TempDir dir;
    const std::string path = dir.File("secret.key");
    auto box = SecretBox::FromKeyFile(path);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(box->Seal("").value(), "");  // empty values need no key
    EXPECT_FALSE(std::filesystem::exists(path));

    const std::string sealed = box->Seal("geheim").value();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const std::string key = uploader::testing::ReadText(path);

    // A later process reads the same key.
    auto again = SecretBox::FromKeyFile(path);
    EXPECT_EQ(again->Open(sealed).value(), "geheim");
    EXPECT_EQ(uploader::testing::ReadText(path), key);
}

TEST(SecretBox, UnusableKeyFilesAreErrors) {
    TempDir dir;
    const std::string shortKey = dir.File("short.key");
    std::ofstream(shortKey) << "too short";
    auto r = SecretBox::FromKeyFile(shortKey)->Seal("x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("ist unbrauchbar"), std::string::npos) << r.error().text();

    r = SecretBox::FromKeyFile(dir.File("missing-dir/secret.key"))->Seal("x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("no such file or directory"), std::string::npos) << r.error().text();
}
