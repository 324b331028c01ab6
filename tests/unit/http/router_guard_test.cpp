#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call.hpp"
#include "http/router.hpp"

using namespace uploader;
using uploader::testing::Call;

namespace {

// A guarded group as the API builds them: the guard records that it ran, the routes answer 200.
struct GuardedApp {
    std::vector<std::string> ran;
    http::Application app{http::Settings{}};

    GuardedApp() {
        auto links = app.MakeGroup("/api/v1/links", [this](http::Context& ctx) {
            ran.push_back("guard");
            return ctx.Next();
        });
        links.Get("", [this](http::Context&) {
            ran.push_back("list");
            return Status{};
        });
        links.Get("/:id", [this](http::Context&) {
            ran.push_back("get");
            return Status{};
        });
        app.Get("/*", [this](http::Context&) {
            ran.push_back("frontend");
            return Status{};
        });
    }
};

struct Case {
    const char* target;
    int status;
    std::vector<std::string> ran;
};

}  // namespace

TEST(RouterGuard, ARouteBelowAGuardedPrefixIsOnlyReachedThroughTheGuard) {
    const std::vector<Case> cases = {
        {"/api/v1/links", 200, {"guard", "list"}},
        {"/API/V1/Links/", 200, {"guard", "list"}},
        {"/api/v1/links/7?x=1", 200, {"guard", "get"}},
        {"http://example.org/api/v1/links/7", 200, {"guard", "get"}},
        // A target that does not start at the root splits into the same segments; it must not match.
        {"api/v1/links", 404, {}},
        {"api/v1/links/7", 404, {}},
        {"*", 404, {}},
        {"/api/v1/linksx", 200, {"frontend"}},
    };
    for (const auto& c : cases) {
        GuardedApp fixture;
        const auto res = Call(fixture.app, "GET", c.target);
        EXPECT_EQ(res.status, c.status) << c.target;
        EXPECT_EQ(fixture.ran, c.ran) << c.target;
    }
}
