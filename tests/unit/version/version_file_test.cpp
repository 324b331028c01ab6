/*
 * Covers writing the installed version to a JSON file and reading it back, including file mode,
 * layout and the prefixes of error texts. ReadInstalled answers on two levels: the outer result
 * reports failure, the inner optional tells whether there was a file at all.
 */
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "../storage/test_support.hpp"
#include "version/version_file.hpp"

using uploader::testing::TempDir;
using uploader::version::ReadInstalled;
using uploader::version::WriteInstalled;

namespace {

// The temporary stream is closed at the end of the statement, so the text is on file before the
// next read.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

TEST(VersionFile, WrittenPrettyWithMode0644AndNoFinalNewline) {
    TempDir dir;
    const std::string path = dir.File("version.json");
    // This mask would turn a plain 0644 into 0600, so the check below passes only if the mode is
    // set regardless of it. The mask belongs to the whole process and is restored before the first
    // assertion can leave the test.
    const mode_t old = ::umask(0077);
    auto r = WriteInstalled(path, "0.11.0", "81");
    ::umask(old);
    ASSERT_TRUE(r) << r.error().text();
    const std::string text = uploader::testing::ReadText(path);
    EXPECT_TRUE(std::regex_match(
        text, std::regex("\\{\n  \"version\": \"0\\.11\\.0\",\n  \"build\": \"81\",\n  \"updated_at\": \"[^\"]+\"\n\\}")))
        << text;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    auto info = ReadInstalled(path);
    ASSERT_TRUE(info);
    ASSERT_TRUE(*info);
    EXPECT_EQ((*info)->Version, "0.11.0");
    EXPECT_EQ((*info)->Build, "81");
    EXPECT_TRUE(uploader::core::ParseTime((*info)->UpdatedAt)) << (*info)->UpdatedAt;
}

TEST(VersionFile, Reading) {
    TempDir dir;
    const std::string path = dir.File("version.json");
    auto missing = ReadInstalled(path);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    // The key is matched regardless of case, the unknown one is ignored, and the absent build
    // reads as empty.
    writeText(path, R"({"VERSION": "0.10.2", "extra": 1})");
    auto partial = ReadInstalled(path);
    ASSERT_TRUE(partial && *partial);
    EXPECT_EQ((*partial)->Version, "0.10.2");
    EXPECT_EQ((*partial)->Build, "");

    // Broken syntax, a number where a string belongs, and an array at the top level all have to
    // fail as parse errors.
    for (const std::string bad : {"{", R"({"version": 1})", "[]"}) {
        writeText(path, bad);
        auto r = ReadInstalled(path);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().text().starts_with("versionsdatei parsen: ")) << r.error().text();
    }

    auto unreadable = ReadInstalled(dir.Path().string());  // a directory
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().text().starts_with("versionsdatei lesen: ")) << unreadable.error().text();
}

TEST(VersionFile, WriteFailureIsWrapped) {
    TempDir dir;
    // The parent directory does not exist and is not created, so the write has to fail.
    auto r = WriteInstalled(dir.File("missing/version.json"), "1.0.0", "1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("versionsdatei schreiben: ")) << r.error().text();
}
