/*
 * Checks request logging: how link tokens are masked in paths, how a status picks the level, how a
 * flat list becomes attributes, and what the middleware writes for whole requests. The helper
 * functions are called directly with tables of cases. The middleware tests build an application,
 * install the middleware ahead of the routes, send requests through Call and then search the
 * captured text. CapturedLog ties a logger to the capture it writes into, so a test reads back
 * just its own lines.
 */
#include <gtest/gtest.h>

#include "test_support/capture.hpp"

#include <cstdio>
#include <regex>

#include <fmt/format.h>

#include "../http/call.hpp"
#include "api/middlewares/access_log.hpp"
#include "api/middlewares/auth.hpp"

using namespace uploader;
using uploader::testing::Call;

namespace {

std::shared_ptr<const domain::User> userNamed(std::string name) {
    auto user = std::make_shared<domain::User>();
    user->ID = 1;
    user->Username = std::move(name);
    return user;
}

// A logger whose lines the test reads back.
struct CapturedLog {
    // out is declared before logger because members are built in declaration order: out.Fd() is
    // called while logger is being built, so with the two fields swapped it would run on a capture
    // that does not exist yet.
    explicit CapturedLog(logging::Level level) : logger(std::make_shared<logging::Logger>(level, out.Fd())) {}
    std::string text() const { return out.Text(); }
    uploader::testing::Capture out;
    std::shared_ptr<logging::Logger> logger;
};

}  // namespace

// The element after "/api/v1/upload/" becomes "…" and a plain rest stays, so "abc123/x" turns into
// "…/x". The exception "tus" is matched as a whole element: "tus/0123abcd" is kept, while "tusx"
// is masked like a token.
TEST(MaskUploadToken, HidesLinkTokensOnly) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"/api/v1/upload/abc123", "/api/v1/upload/…"},
        {"/api/v1/upload/abc123/x", "/api/v1/upload/…/x"},
        {"/api/v1/upload/abc/x/y", "/api/v1/upload/…/x/y"},
        {"/api/v1/upload/tus", "/api/v1/upload/tus"},
        {"/api/v1/upload/tus/0123abcd", "/api/v1/upload/tus/0123abcd"},
        {"/api/v1/upload/tusx", "/api/v1/upload/…"},
        {"/api/v1/upload/", "/api/v1/upload/"},
        {"/api/v1/upload", "/api/v1/upload"},
        {"/api/v1/upload//", "/api/v1/upload//"},
        {"/api/v1/uploads/abc", "/api/v1/uploads/abc"},
        {"/api/v2/upload/abc", "/api/v2/upload/abc"},
        {"/api/v1/links/3", "/api/v1/links/3"},
    };
    for (const auto& c : cases) EXPECT_EQ(api::maskUploadToken(c.in), c.want) << c.in;
}

// Here masking leans towards hiding too much: it is enough that a path would resemble the link
// route after decoding or after evening out case, slashes and dot elements. An encoded slash does
// not split an element, so "tus%2Fabc" is one token and not the tus endpoint, and in
// "upload%2Fabc" the whole element goes, giving "/api/v1/…".
TEST(MaskUploadToken, HidesTheTokenHoweverThePathIsSpelled) {
    const struct {
        std::string in, want;
    } cases[] = {
        // Spellings that routing sends to the link route.
        {"/API/V1/UPLOAD/abc", "/API/V1/UPLOAD/…"},
        {"/Api/v1/uPload/abc/", "/Api/v1/uPload/…/"},
        {"/api/v1/upload/abc///", "/api/v1/upload/…///"},
        {"/api/v1/upload/%61bc", "/api/v1/upload/…"},
        {"/api/v1/upload/abc%2F..%2Fx", "/api/v1/upload/…"},
        {"/api/v1/upload/./", "/api/v1/upload/…/"},
        {"/api/v1/upload/tus%2Fabc", "/api/v1/upload/…"},
        // Spellings a lenient proxy or server might turn into that route.
        {"/api/v1/%75pload/abc", "/api/v1/%75pload/…"},
        {"/api/v1/%2575pload/abc", "/api/v1/%2575pload/…"},
        {"/%41PI/v1/upload/abc", "/%41PI/v1/upload/…"},
        {"//api//v1//upload//abc", "//api//v1//upload//…"},
        {"/api/v1/upload//abc/x", "/api/v1/upload//…/x"},
        {"/api/v1/upload%2Fabc", "/api/v1/…"},
        {"\\api\\v1\\upload\\abc", "\\api\\v1\\upload\\…"},
        {"api/v1/upload/abc", "api/v1/upload/…"},
        {"/uploader/api/v1/upload/abc", "/uploader/api/v1/upload/…"},
        {"/api/v1/upload/./abc", "/api/v1/upload/./…"},
        {"/api/v1/x/../upload/abc", "/api/v1/x/../upload/…"},
        {"/api/v1/upload/../upload/abc", "/api/v1/upload/../upload/…"},
        // What follows a token stays only when it is plain.
        {"/api/v1/upload/abc/../def", "/api/v1/upload/…"},
        {"/api/v1/upload/abc/%64ef", "/api/v1/upload/…"},
        {"/api/v1/upload/abc/api/v1/upload/def", "/api/v1/upload/…/api/v1/upload/…"},
        // The upload endpoint as routing sees it keeps its IDs; other spellings of it are masked.
        {"/API/v1/Upload/TUS/0123abcd", "/API/v1/Upload/TUS/0123abcd"},
        {"/api/v1/upload/tus/", "/api/v1/upload/tus/"},
        {"//api/v1/upload/tus/0123abcd", "//api/v1/upload/…/0123abcd"},
        {"/api/v1/%75pload/tus/0123abcd", "/api/v1/%75pload/…/0123abcd"},
        {"/api/v1/upload/tus/../abc", "/api/v1/upload/…"},
        {"/api/v1/upload/tus/%2e%2e/abc", "/api/v1/upload/…"},
    };
    for (const auto& c : cases) EXPECT_EQ(api::maskUploadToken(c.in), c.want) << c.in;
}

// A token is masked in every spelling that the router sends to the link route, and in the looser ones.
TEST(MaskUploadToken, FollowsRouting) {
    const std::string token = "Tk_9-zQ7abcdefghijklmnopqrstuvwx";
    std::string upper, lower, mixed;
    // Builds three encoded spellings. upper and lower differ just in the hex letters, "_" being
    // %5F in one and %5f in the other; mixed encodes the even positions only, so "Tk_9" becomes
    // "%54k%5F9".
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto c = static_cast<unsigned char>(token[i]);
        upper += fmt::format("%{:02X}", c);
        lower += fmt::format("%{:02x}", c);
        mixed += i % 2 == 0 ? fmt::format("%{:02X}", c) : std::string(1, token[i]);
    }
    std::string routedTo;
    http::Application app({});
    app.Get("/api/v1/upload/:token", [&](http::Context& ctx) -> Status {
        routedTo = std::string(ctx.Param("token"));
        return {};
    });
    const struct {
        std::string prefix;
        // True where the request must arrive at the link route; for the other prefixes the test
        // checks the masking alone.
        bool routed;
    } prefixes[] = {
        {"/api/v1/upload/", true},     {"/API/V1/UPLOAD/", true},    {"/aPi/V1/UpLoAd/", true},
        {"//api//v1/upload/", false},  {"/api/v1/%75pload/", false}, {"/api/v1/upload//", false},
    };
    for (const auto& p : prefixes) {
        for (const std::string& spelled : {token, upper, lower, mixed}) {
            for (const std::string suffix : {"", "/", "///", "?x=1"}) {
                const std::string target = p.prefix + spelled + suffix;
                // Emptied before each request, so a token left over from the previous one cannot
                // satisfy the check below.
                routedTo.clear();
                Call(app, "GET", target);
                if (p.routed) {
                    EXPECT_EQ(routedTo, token) << target;
                }
                http::Request req;
                req.SetTarget(target);
                const std::string masked = api::maskUploadToken(req.path);
                EXPECT_EQ(masked.find(spelled), std::string::npos) << target << " -> " << masked;
                // Searches for the token without its first two characters as well, so a result
                // that hides only the beginning, or that decodes the spelling and leaves the tail
                // readable, fails too.
                EXPECT_EQ(masked.find(token.substr(2)), std::string::npos) << target << " -> " << masked;
            }
        }
    }
}

// The cases sit on both sides of each border: 399 is still Info, 400 starts Warn, 499 is still
// Warn and 500 starts Error.
TEST(LevelFor, SplitsAt400And500) {
    const struct {
        int status;
        logging::Level want;
    } cases[] = {
        {200, logging::Level::Info}, {302, logging::Level::Info},  {399, logging::Level::Info},
        {400, logging::Level::Warn}, {404, logging::Level::Warn},  {499, logging::Level::Warn},
        {500, logging::Level::Error}, {503, logging::Level::Error},
    };
    for (const auto& c : cases) EXPECT_EQ(api::levelFor(c.status), c.want) << c.status;
}

// The list is read two strings at a time: five strings give a=1 and b=2, and the fifth has no
// value to go with. The size is asserted first because attrs[1] must exist before it is read.
TEST(ToAttrs, PairsInOrderAndDropsTrailingKey) {
    const auto attrs = api::toAttrs({"a", "1", "b", "2", "dangling"});
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[0].key, "a");
    EXPECT_EQ(attrs[1].value, "2");
    EXPECT_TRUE(api::toAttrs({"only"}).empty());
}

// The routes reach their final status in different ways: set on the response, by a redirect,
// through a returned error, or by plain success. For a returned error the logged status comes from
// the error, even through wrap; an error without a status counts as 500 and so gives level ERROR.
TEST(AccessLog, OneRecordPerRequestWithStatusFromResponseOrError) {
    CapturedLog log(logging::Level::Info);
    http::Application app({});
    app.Use(api::AccessLog(log.logger));
    app.Get("/api/v1/upload/:token", [](http::Context&) -> Status { return fail(Error::Status(404, "nicht gefunden")); });
    app.Get("/down", [](http::Context& ctx) -> Status {
        ctx.res.status = 503;
        return {};
    });
    app.Get("/moved", [](http::Context& ctx) -> Status {
        ctx.Redirect("/#/login");
        return {};
    });
    app.Get("/wrapped", [](http::Context&) -> Status { return fail(wrap("x", Error::Status(429, "langsam"))); });
    app.Get("/plain", [](http::Context&) -> Status { return fail(Error("kaputt")); });
    app.Get("/me", [](http::Context& ctx) -> Status {
        // The user is set inside the handler, after the middleware has already started, so
        // user=anna can only appear if the record is put together once the handler has returned.
        api::SetCurrentUser(ctx, userNamed("anna"));
        return {};
    });

    const auto notFound = Call(app, "GET", "/api/v1/upload/secret-token?x=1", {{"User-Agent", "t"}});
    EXPECT_EQ(notFound.status, 404);  // the error still reaches the error handler
    Call(app, "GET", "/down");
    Call(app, "GET", "/moved");
    Call(app, "GET", "/wrapped");
    Call(app, "GET", "/plain");
    // The last argument is the client address expected as ip= below; the calls without it are
    // logged with 127.0.0.1.
    Call(app, "GET", "/me", {}, {}, "10.9.8.7");

    const std::string text = log.text();
    // The duration differs from run to run, so it is matched as digits. Patterns that go on to end
    // in \n also prove that nothing follows: the record for /down must stop right after its ip,
    // with no user.
    const std::string durationAndIP = R"( duration_ms=\d+ ip=)";
    const std::string want[] = {
        R"(level=WARN msg=request method=GET path=/api/v1/upload/… status=404)" + durationAndIP + R"(127\.0\.0\.1\n)",
        R"(level=ERROR msg=request method=GET path=/down status=503)" + durationAndIP + R"(127\.0\.0\.1\n)",
        R"(level=INFO msg=request method=GET path=/moved status=302)",
        R"(level=WARN msg=request method=GET path=/wrapped status=429)",
        R"(level=ERROR msg=request method=GET path=/plain status=500)",
        R"(level=INFO msg=request method=GET path=/me status=200)" + durationAndIP + R"(10\.9\.8\.7 user=anna\n)",
    };
    for (const auto& w : want) EXPECT_TRUE(std::regex_search(text, std::regex(w))) << w << "\n" << text;
    // The first request carried a token and a User-Agent header; at Info level neither may turn up
    // anywhere in the text.
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_EQ(text.find("user_agent"), std::string::npos);
}

// At Debug level the record gains the query and the user agent after the ip. The query comes out
// in quotes and the agent bare, and the closing \n pins them as the last attributes.
TEST(AccessLog, DebugLevelAddsQueryAndUserAgent) {
    CapturedLog log(logging::Level::Debug);
    http::Application app({});
    app.Use(api::AccessLog(log.logger));
    app.Get("/x", [](http::Context&) -> Status { return {}; });
    Call(app, "GET", "/x?a=1&b=2", {{"User-Agent", "curl/8.0"}});
    EXPECT_TRUE(std::regex_search(log.text(), std::regex(R"(ip=127\.0\.0\.1 query="a=1&b=2" user_agent=curl/8\.0\n)")))
        << log.text();
}

// An exception passes the middleware without leaving a record, and the caller still gets a 500.
TEST(AccessLog, ExceptionsPassThroughUnlogged) {
    CapturedLog log(logging::Level::Info);
    http::Application app({});
    app.Use(api::AccessLog(log.logger));
    app.Get("/boom", [](http::Context&) -> Status { throw std::runtime_error("boom"); });
    EXPECT_EQ(Call(app, "GET", "/boom").status, 500);
    EXPECT_EQ(log.text(), "");
}
