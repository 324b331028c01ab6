#include <gtest/gtest.h>

#include "core/path.hpp"

using uploader::core::CleanPath;
using uploader::core::JoinPath;
using uploader::core::RelPath;

TEST(CleanPath, LexicalLikeGo) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"", "."},          {"/", "/"},         {"a//b", "a/b"},     {"a/./b/", "a/b"},   {"/../x", "/x"},
        {"a/../..", ".."},  {"../../a", "../../a"}, {"/a/b/../../..", "/"}, {"./", "."},   {"a/b/../c", "a/c"},
        {"...", "..."},     {"/srv//up/./x/", "/srv/up/x"},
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
