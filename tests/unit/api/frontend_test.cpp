/*
 * Checks the file tree by itself and then the frontend routes built on it. distTree supplies a
 * small tree and appWith puts it into a full application made by api::New, so requests pass
 * through the real routing. The tests cover name checking, the fallback to the entry page, caching
 * and content types, and what remains when the index or the whole tree is absent.
 */
#include <gtest/gtest.h>

#include "../http/call.hpp"
#include "api/routes.hpp"
#include "web/file_tree.hpp"

using namespace uploader;
using uploader::testing::Call;

namespace {

// The entry under other/ lies outside the returned subtree and serves as the file that must stay
// out of reach.
web::FileTree distTree(bool withIndex = true) {
    web::FileTree::Files files = {
        {"dist/theme.js", "theme"},
        {"dist/assets/index-5b1e0c7d.js", "bundle"},
        {"dist/logo.svg", "<svg/>"},
        {"dist/data.json", "{}"},
        {"dist/blob.bin", "bin"},
        {"dist/Upper.CSS", "css"},
        {"other/secret.txt", "secret"},
    };
    if (withIndex) files.emplace("dist/index.html", "<html>");
    // The result is dereferenced unchecked because "dist" is a valid name, the one thing Sub can
    // fail on. The root tree is a temporary, but the subtree shares its map, and the bytes are
    // string literals that live as long as the program.
    return *web::FileTree(files).Sub("dist");
}

std::shared_ptr<http::Application> appWith(std::optional<web::FileTree> tree) {
    api::Deps deps;
    deps.AccessLog = false;
    deps.FrontendFS = std::move(tree);
    return api::New(std::move(deps));
}

}  // namespace

// Elements are compared as a whole: ".." is refused but "a..b" is not. "assets/" fails because the
// slash leaves an empty last element.
TEST(FileTree, ValidNamesOnly) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"index.html", true}, {"assets/a.js", true}, {".", true},          {"", false},
        {"/index.html", false}, {"assets/", false},  {"a//b", false},      {"./a", false},
        {"a/./b", false},     {"../dist/x", false},  {"a/..", false},      {"..", false},
        {".hidden", true},    {"a..b", true},
    };
    for (const auto& c : cases) EXPECT_EQ(web::FileTree::ValidPath(c.name), c.valid) << c.name;
}

TEST(FileTree, SubTreeReadsOnlyItsOwnFiles) {
    const web::FileTree dist = distTree();
    EXPECT_EQ(dist.readIfValid("index.html").value_or("missing"), "<html>");
    EXPECT_EQ(dist.readIfValid("assets/index-5b1e0c7d.js").value_or("missing"), "bundle");
    EXPECT_FALSE(dist.readIfValid("assets").has_value());  // a directory is no file
    EXPECT_FALSE(dist.readIfValid("../other/secret.txt").has_value());
    EXPECT_FALSE(dist.readIfValid(".").has_value());
    // Names are relative to the subtree, so this looks for "dist/dist/index.html".
    EXPECT_FALSE(dist.readIfValid("dist/index.html").has_value());

    const auto bad = web::FileTree({}).Sub("../x");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "sub ../x: invalid argument");
    // Sub does not check that the directory exists; it succeeds here, and the lookup then finds
    // nothing.
    EXPECT_FALSE(web::FileTree({}).Sub("nothing")->readIfValid("index.html").has_value());

    // The embedded build output carries the application's entry page.
    const auto embedded = web::FileTree::Embedded().Sub("dist");
    // Ends the test here on failure, since the next line reads through the result.
    ASSERT_TRUE(embedded.has_value());
    EXPECT_TRUE(embedded->readIfValid("index.html").has_value());
}

// In these cases a path without a file falls back to the index when its last element has no
// extension, as with "/u/abc" or "/x.y/z", while "/assets/missing.js" is a 404, so a script
// request is not answered with HTML. The index must not be stored, the bundle under assets/ may be
// kept for 31536000 seconds (365 days), and other files for an hour. "Upper.CSS" shows that the
// extension's case does not matter.
TEST(Frontend, ServesFilesWithFallbackCachingAndTypes) {
    const auto app = appWith(distTree());
    const struct {
        std::string method, path;
        int status;
        std::string body, cacheControl, contentType;
    } cases[] = {
        {"GET", "/", 200, "<html>", "no-store, must-revalidate", "text/html; charset=utf-8"},
        {"GET", "/u/abc", 200, "<html>", "no-store, must-revalidate", "text/html; charset=utf-8"},
        {"GET", "/index.html", 200, "<html>", "no-store, must-revalidate", "text/html; charset=utf-8"},
        {"GET", "/logo/", 200, "<html>", "no-store, must-revalidate", "text/html; charset=utf-8"},
        {"GET", "/assets", 200, "<html>", "no-store, must-revalidate", "text/html; charset=utf-8"},
        {"HEAD", "/u/abc", 200, "<html>", "no-store, must-revalidate", "text/html; charset=utf-8"},
        {"GET", "/assets/index-5b1e0c7d.js", 200, "bundle", "public, max-age=31536000, immutable",
         "text/javascript; charset=utf-8"},
        {"GET", "/theme.js", 200, "theme", "public, max-age=3600", "text/javascript; charset=utf-8"},
        {"GET", "/logo.svg", 200, "<svg/>", "public, max-age=3600", "image/svg+xml"},
        {"GET", "/data.json", 200, "{}", "public, max-age=3600", "application/json"},
        {"GET", "/blob.bin", 200, "bin", "public, max-age=3600", "application/octet-stream"},
        {"GET", "/Upper.CSS", 200, "css", "public, max-age=3600", "text/css; charset=utf-8"},
        {"GET", "/assets/missing.js", 404, R"({"error":"nicht gefunden"})", "no-store", "application/json; charset=utf-8"},
        {"GET", "/../other/secret.txt", 404, R"({"error":"nicht gefunden"})", "", "application/json; charset=utf-8"},
        {"GET", "/x.y/z", 200, "<html>", "no-store, must-revalidate", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const auto res = Call(*app, c.method, c.path);
        EXPECT_EQ(res.status, c.status) << c.path;
        EXPECT_EQ(res.Body(), c.body) << c.path;
        EXPECT_EQ(res.headers.Get("Content-Type"), c.contentType) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(res.headers.Get("Cache-Control"), c.cacheControl) << c.path;
        }
        // Expected on the 404 answers as well as on the files.
        EXPECT_EQ(res.headers.Get("X-Frame-Options"), "DENY") << c.path;
    }
    EXPECT_EQ(Call(*app, "GET", "/assets/missing.js", {{"Accept-Language", "en"}}).body, R"({"error":"Not found"})");
    // Only GET and HEAD reach the frontend.
    const auto post = Call(*app, "POST", "/u/abc");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.headers.Get("Allow"), "GET, HEAD");
}

// Without an index the fallback has nothing to serve and gives 404, but existing files still work.
// Without a tree even "/" gets the general "Not Found" body, while "/admin" still redirects, so
// that route does not depend on the tree.
TEST(Frontend, MissingIndexAndMissingTree) {
    const auto noIndex = appWith(distTree(false));
    EXPECT_EQ(Call(*noIndex, "GET", "/u/abc").status, 404);
    EXPECT_EQ(Call(*noIndex, "GET", "/theme.js").status, 200);

    const auto noTree = appWith(std::nullopt);
    const auto res = Call(*noTree, "GET", "/");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"error":"Not Found"})");
    EXPECT_EQ(Call(*noTree, "GET", "/admin").status, 302);
}
