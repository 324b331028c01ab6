#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/path.hpp"
#include "test_support/temp_dir.hpp"

using uploader::core::CleanPath;
using uploader::core::JoinPath;
using uploader::core::MkdirAll;
using uploader::core::RelPath;

TEST(CleanPath, LexicalLikeGo) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"", "."},          {"/", "/"},         {"a//b", "a/b"},     {"a/./b/", "a/b"},   {"/../x", "/x"},
        {"a/../..", ".."},  {"../../a", "../../a"}, {"/a/b/../../..", "/"}, {"./", "."},   {"a/b/../c", "a/c"},
        {"...", "..."},     {"/srv//up/./x/", "/srv/up/x"}, {"/daten/alt/../uploads/", "/daten/uploads"},
        {"/../..", "/"},    {"a/b/..", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    EXPECT_EQ(JoinPath("/srv/up", "../x"), "/srv/x");
    EXPECT_EQ(JoinPath("", "a/"), "a");
}

TEST(RelPath, LikeGo) {
    const struct {
        std::string base, target, want;
        bool ok;
    } cases[] = {
        {"/srv/up", "/srv/up/a/b", "a/b", true}, {"/srv/up", "/srv/up", ".", true},
        {"/srv/up", "/srv/x", "../x", true},     {"/srv/up", "/srv/upload", "../upload", true},
        {"/a/b/c", "/a", "../..", true},         {"a", "/a", "", false},
        {"..", "a", "", false},                  {".", "a/b", "a/b", true},
    };
    for (const auto& c : cases) {
        const auto r = RelPath(c.base, c.target);
        EXPECT_EQ(r.has_value(), c.ok) << c.base << " " << c.target;
        if (r) {
            EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
        }
    }
}

TEST(MkdirAll, CreatesParentsWithModeAndExplainsFailures) {
    uploader::testing::TempDir dir;
    const std::string deep = dir.File("a/b/c");
    ASSERT_TRUE(MkdirAll(deep, 0750));
    ASSERT_TRUE(MkdirAll(deep, 0750));  // existing is fine
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0750u);

    const std::string file = dir.File("file");
    std::ofstream(file) << "x";
    auto r = MkdirAll(file + "/sub", 0750);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "mkdir " + file + ": not a directory");

    // A NUL would cut the path short at the system call: nothing at all is created.
    const std::string cut = dir.File("kunde");
    r = MkdirAll(cut + std::string("\0x/y", 4), 0750);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("invalid argument"), std::string::npos) << r.error().text();
    EXPECT_NE(::stat(cut.c_str(), &st), 0);
}
