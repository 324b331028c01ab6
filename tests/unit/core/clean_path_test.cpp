/*
 * Tests the lexical cleaning of paths, which needs no file system, and the creation of nested
 * directories, which runs in a temporary one.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/clean_path.hpp"
#include "test_support/temp_dir.hpp"

using uploader::core::CleanPath;
using uploader::core::MkdirAll;

TEST(CleanPath, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},
        {"/", "/"},
        {"//daten///uploads//", "/daten/uploads"},
        {"/daten/./uploads/.", "/daten/uploads"},
        {"/daten/alt/../uploads/", "/daten/uploads"},
        {"/../..", "/"},
        {"/a/b/../../..", "/"},
        {"a/../..", ".."},
        {"a/b/..", "a"},
        {"./", "."},
    };
    // A ".." above the root vanishes, so "/../.." becomes "/", but a relative path has to keep it:
    // "a/../.." becomes "..".
    for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(MkdirAll, CreatesParentsWithModeAndExplainsFailures) {
    uploader::testing::TempDir dir;
    const std::string deep = dir.File("a/b/c");
    ASSERT_TRUE(MkdirAll(deep, 0750));
    ASSERT_TRUE(MkdirAll(deep, 0750));  // existing is fine
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    // Write permission for group and others is masked out and thus not checked.
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0750u);

    const std::string file = dir.File("file");
    std::ofstream(file) << "x";
    auto r = MkdirAll(file + "/sub", 0750);
    ASSERT_FALSE(r);
    // The message names the component that blocks the way, not the whole path requested.
    EXPECT_EQ(r.error().text(), "mkdir " + file + ": not a directory");
}
