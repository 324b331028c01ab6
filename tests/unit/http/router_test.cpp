/*
 * Checks routing without a socket: requests reach an Application through Call, or are built by
 * hand where a test needs Classify, Serve, ServeQuick or FinishBody on its own. Handlers leave
 * traces in the body, in headers or in captured variables, and the tests read from these which
 * handlers ran and in what order. Matching follows registration order, so the sequence of calls in
 * routes() is itself part of what is tested. The quick-lane test classifies a request first and
 * then serves that same request; a body sink left on a request means that FinishBody still has to
 * complete the answer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "call.hpp"
#include "http/router.hpp"

using uploader::Error;
using uploader::Status;
using uploader::http::Application;
using uploader::http::Context;
using uploader::http::Handler;
using uploader::testing::Call;

namespace {

// Answers with its name and the route parameters, so a test sees which route ran with what.
Handler answer(std::string name) {
    return [name](Context& ctx) -> Status {
        std::string body = name;
        for (const char* p : {"id", "ip", "token", "*"}) {
            if (!ctx.Param(p).empty()) body += std::string(" ") + p + "=" + std::string(ctx.Param(p));
        }
        ctx.res.SetBody(body);
        return {};
    };
}

// Adds a marker header and hands over, like a group guard.
Handler mark(std::string name) {
    return [name](Context& ctx) -> Status {
        // Add keeps earlier values where Set would replace them, so nested guards leave one
        // X-Passed header each, in the order they ran.
        ctx.res.headers.Add("X-Passed", name);
        return ctx.Next();
    };
}

// The order of registration decides the results below. GET /upload/:token stands before the
// /upload/tus routes and so wins GET on /upload/tus, while POST falls through to "tus". The
// frontend catch-all comes last, or it would answer GET requests meant for the routes after it.
Application routes() {
    Application app({});
    app.Use(mark("global"));
    auto api = app.MakeGroup("/api/v1");
    api.Get("/health", answer("health"));
    api.Get("/upload/:token", answer("link"));
    api.All("/upload/tus", answer("tus"));
    api.All("/upload/tus/*", answer("tus"));
    auto links = api.Sub("/links", mark("links-guard"));
    links.Get("", answer("links.list"));
    links.Post("", answer("links.create"));
    links.Get("/:id", answer("links.get"));
    links.Delete("/:id/files", answer("links.purge"));
    api.Delete("/security/blocked/:ip", answer("unblock"));
    app.Use("/api/v1", {[](Context&) -> Status { return uploader::fail(Error::Status(404, "unbekannter API-Endpunkt")); }});
    app.Get("/admin", answer("admin"));
    app.Get("/*", answer("frontend"));
    return app;
}

}  // namespace

// Covers what matching ignores (letter case, one trailing slash, the query) and what it keeps:
// parameter values retain their case and are percent-decoded, so AbC%20d becomes "AbC d". An
// invalid escape such as %zz stays as it is. A parameter needs at least one character, which is
// why /links//files gives 404.
TEST(Router, MatchesInRegistrationOrderWithCaseTrailingSlashAndParams) {
    const Application app = routes();
    const struct {
        std::string method, target;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/api/v1/health", 200, "health"},
        {"GET", "/API/V1/Health", 200, "health"},
        {"GET", "/api/v1/health/", 200, "health"},
        {"GET", "/api/v1/health?x=1", 200, "health"},
        // The public link route is registered first and takes GET on exactly .../tus.
        {"GET", "/api/v1/upload/tus", 200, "link token=tus"},
        {"POST", "/api/v1/upload/tus", 200, "tus"},
        {"POST", "/api/v1/upload/tus/", 200, "tus"},
        {"PATCH", "/api/v1/upload/tus/0123abcd", 200, "tus *=0123abcd"},
        {"GET", "/api/v1/upload/tus/a/b", 200, "tus *=a/b"},
        {"GET", "/api/v1/upload/AbC%20d", 200, "link token=AbC d"},
        {"DELETE", "/api/v1/security/blocked/2001%3Adb8%3A%3A1", 200, "unblock ip=2001:db8::1"},
        {"DELETE", "/api/v1/security/blocked/10.0.0.1", 200, "unblock ip=10.0.0.1"},
        {"DELETE", "/api/v1/security/blocked/%zz", 200, "unblock ip=%zz"},
        {"GET", "/api/v1/links", 200, "links.list"},
        {"GET", "/api/v1/links/", 200, "links.list"},
        {"POST", "/Api/V1/Links", 200, "links.create"},
        {"GET", "/api/v1/links/7", 200, "links.get id=7"},
        {"DELETE", "/api/v1/links/7/files", 200, "links.purge id=7"},
        {"GET", "/api/v1/links//files", 404, ""},
        {"GET", "/api/v1/nothing", 404, ""},
        {"DELETE", "/api/v1/health", 404, ""},
        {"GET", "/api/v1", 404, ""},
        {"GET", "/admin", 200, "admin"},
        {"GET", "/", 200, "frontend"},
        {"GET", "/u/abc", 200, "frontend *=u/abc"},
    };
    for (const auto& c : cases) {
        const auto res = Call(app, c.method, c.target);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        // Bodies are compared for hits only; the text of a 404 comes from the error handling and
        // is not what this table is about.
        if (c.status == 200) {
            EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
        }
    }
}

// A guard on /links has to cover /links itself and everything below it, but not /linksx, which
// merely begins with the same letters. The X-Passed headers show this even when the request ends
// in a 404, because headers set before an error survive it.
TEST(Router, PrefixMiddlewareMatchesOnlyAtSlashBoundaries) {
    const Application app = routes();
    const struct {
        std::string target;
        bool guarded;
    } cases[] = {
        {"/api/v1/links", true},
        {"/api/v1/links/", true},
        {"/api/v1/links/1/unknown", true},  // no route: the guard still runs before the catch-all
        {"/API/V1/LINKS/3", true},
        {"/api/v1/linksx", false},
        {"/api/v1/link", false},
        {"/api/v1/health", false},
    };
    for (const auto& c : cases) {
        const auto res = Call(app, "GET", c.target);
        std::vector<std::string> passed;
        for (const auto& [name, value] : res.headers.All()) {
            if (name == "X-Passed") passed.push_back(value);
        }
        // The whole list is compared, so a guard that runs twice or before the global middleware
        // fails the test as well.
        const std::vector<std::string> want = c.guarded ? std::vector<std::string>{"global", "links-guard"}
                                                        : std::vector<std::string>{"global"};
        EXPECT_EQ(passed, want) << c.target;
    }
    // The catch-all answers below /api/v1 but not for lookalike prefixes.
    EXPECT_EQ(Call(app, "PUT", "/api/v1/links/1/unknown").status, 404);
    EXPECT_EQ(Call(app, "PUT", "/api/v1x").status, 405);
}

// HEAD is answered by the GET route, body included: at this level the body is still there, and the
// server tests check that it is not sent.
TEST(Router, GetRoutesAnswerHeadAndOtherMethodsGet405WithAllow) {
    const Application app = routes();
    EXPECT_EQ(Call(app, "HEAD", "/api/v1/health").body, "health");
    EXPECT_EQ(Call(app, "HEAD", "/admin").body, "admin");

    const auto post = Call(app, "POST", "/admin");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, "Method Not Allowed");
    EXPECT_EQ(post.headers.Get("Allow"), "GET, HEAD");

    // No catch-all here, so an unknown path matches nothing under any method: that gives 404
    // without Allow, whereas /only-post asked with GET gives 405 and names POST.
    Application bare({});
    bare.Post("/only-post", answer("p"));
    const auto missing = Call(bare, "GET", "/nowhere");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Not Found");
    EXPECT_FALSE(missing.headers.Has("Allow"));
    EXPECT_EQ(Call(bare, "GET", "/only-post").headers.Get("Allow"), "POST");
}

// The trace is written on the way in and on the way out. "abcA" means that the middleware entered
// (a), both handlers of the first /x route ran (b, c), and the middleware resumed after Next()
// returned (A).
TEST(Router, ChainRunsMiddlewareInOrderAndStopsAtTheFirstHandler) {
    Application app({});
    std::string trace;
    app.Use([&](Context& ctx) -> Status {
        trace += "a";
        auto r = ctx.Next();
        trace += "A";
        return r;
    });
    app.Get("/x", [&](Context& ctx) -> Status {
        trace += "b";
        return ctx.Next();  // hands over to the next matching route
    }, [&](Context&) -> Status {
        trace += "c";
        return {};
    });
    // Same path and method as the route above. It stays unreached because the handler that writes
    // "c" returns without calling Next().
    app.Get("/x", [&](Context&) -> Status {
        trace += "never";
        return {};
    });
    EXPECT_EQ(Call(app, "GET", "/x").status, 200);
    EXPECT_EQ(trace, "abcA");
}

// A thrown exception and a returned failure both end in settings.errorHandler, which writes to the
// same response the chain was using. Headers set by middleware before the fault are therefore
// still present, as X-Before shows.
TEST(Router, ErrorsAndExceptionsGoThroughTheErrorHandler) {
    uploader::http::Settings settings;
    std::vector<std::string> seen;
    settings.errorHandler = [&](Context& ctx, const Error& err) -> Status {
        seen.push_back(err.text());
        // An error made from a plain exception carries no HTTP status, so status() is 0 and 500 is
        // used; Error::Status(418, ...) keeps its 418.
        ctx.res.status = err.status() ? err.status() : 500;
        ctx.res.SetBody("handled");
        return {};
    };
    Application app(settings);
    app.Use([](Context& ctx) -> Status {
        ctx.res.headers.Set("X-Before", "kept");
        return ctx.Next();
    });
    app.Get("/throw", [](Context&) -> Status { throw std::runtime_error("boom"); });
    app.Get("/fail", [](Context&) -> Status { return uploader::fail(Error::Status(418, "teapot")); });

    const auto thrown = Call(app, "GET", "/throw");
    EXPECT_EQ(thrown.status, 500);
    EXPECT_EQ(thrown.body, "handled");
    EXPECT_EQ(thrown.headers.Get("X-Before"), "kept");
    EXPECT_EQ(Call(app, "GET", "/fail").status, 418);
    EXPECT_EQ(seen.back(), "teapot");
}

// The flag has to come from the route that would win the match, not from just some route that fits
// the path. GET /upload/tus fits both routes but goes to :token, which does not stream; POST fits
// only the tus route, whose "*" may be empty.
TEST(Router, StreamingFlagFollowsTheRouteThatWouldAnswer) {
    Application app({});
    app.Get("/api/v1/upload/:token", answer("link"));
    app.All("/api/v1/upload/tus/*", answer("tus")).streaming = true;
    // Classify looks at method and target alone here; no handler runs and no response exists.
    auto streams = [&](const char* method, const char* path) {
        uploader::http::Request req;
        req.method = method;
        req.SetTarget(path);
        uploader::http::QuickLane lane;
        return app.Classify(req, lane).streaming;
    };
    EXPECT_TRUE(streams("PATCH", "/api/v1/upload/tus/abc"));
    EXPECT_TRUE(streams("POST", "/api/v1/upload/tus"));
    EXPECT_FALSE(streams("GET", "/api/v1/upload/tus"));
    EXPECT_FALSE(streams("POST", "/elsewhere"));
}

// Serving in place needs three things at once: the matching route is marked quick, the method fits
// it (HEAD counts as GET), and none of the credentialHeaders is present. The mere presence of such
// a header is enough to refuse, whatever its value.
TEST(Router, OnlyQuickRoutesWithoutCredentialsAreServedInPlace) {
    uploader::http::Settings settings;
    settings.credentialHeaders = {"X-API-Key", "Authorization"};
    Application app(settings);
    app.Get("/api/v1/health", answer("ok")).quick = true;
    app.Get("/api/v1/links", answer("links"));
    struct Case {
        const char* method;
        const char* path;
        const char* header;  // nullptr: none
        bool quick;
    };
    for (const Case& c : {Case{"GET", "/api/v1/health", nullptr, true}, Case{"HEAD", "/api/v1/health/", nullptr, true},
                          Case{"GET", "/api/v1/health", "X-API-Key", false},
                          Case{"GET", "/api/v1/health", "Authorization", false},
                          Case{"POST", "/api/v1/health", nullptr, false}, Case{"GET", "/api/v1/links", nullptr, false},
                          Case{"GET", "/nowhere", nullptr, false}}) {
        uploader::http::Request req;
        req.method = c.method;
        req.SetTarget(c.path);
        if (c.header != nullptr) req.headers.Add(c.header, "x");
        uploader::http::QuickLane lane;
        EXPECT_EQ(app.Classify(req, lane).quick, c.quick) << c.method << " " << c.path << " " << (c.header ? c.header : "");
    }
}

// Counts how deep it is entered, as a database lane would pin its connection.
class CountingLane final : public uploader::http::QuickLane {
public:
    // A counter instead of a flag reveals an Enter without its Leave, or a second Enter, as a
    // depth other than 0 or 1.
    void Enter() override { ++depth; }
    void Leave() override { --depth; }
    int depth = 0;
};

// quickAnswer is asked during Classify and may return a handler that takes the place of the
// route's last one. If it returns an empty handler or throws, the request is not quick and the
// registered handler answers it. The middleware before the last handler runs once in either case.
TEST(Router, QuickAnswerDecidesPerRequestAndReplacesOnlyTheRoutesLastHandler) {
    uploader::http::Settings settings;
    settings.credentialHeaders = {"Authorization"};
    Application app(settings);
    CountingLane lane;
    int asked = 0;
    int handlerDepth = -1;
    int middlewareRuns = 0;
    const auto middleware = [&](Context& ctx) -> Status {
        ++middlewareRuns;
        return ctx.Next();
    };
    app.Get("/api/v1/upload/:token", middleware, [&](Context& ctx) -> Status {
           handlerDepth = lane.depth;
           ctx.res.SetBody("looked up");
           return {};
       }).quickAnswer = [&](const uploader::http::RouteParams& params,
                            const uploader::http::Request&) -> uploader::http::Handler {
        ++asked;
        EXPECT_EQ(lane.depth, 1) << "the decision runs in the I/O thread's lane";
        const std::string token = params.at("token");
        // A failing decision must not fail the request: the case "boom" still expects the ordinary
        // "looked up" answer.
        if (token == "boom") throw std::runtime_error("lookup failed");
        if (token != "good one") return {};
        // The text is captured by value, since token is gone by the time this handler runs; the
        // reference captures reach variables of the test, which outlive the call.
        return [&, found = "found " + token](Context& ctx) -> Status {
            handlerDepth = lane.depth;
            ctx.res.SetBody(found);
            return {};
        };
    };
    struct Case {
        const char* path;
        const char* header;  // nullptr: none
        bool quick;
        const char* body;    // what the handler answers afterwards
        int asked;           // times the decision ran
    };
    for (const Case& c : {Case{"/api/v1/upload/good%20one", nullptr, true, "found good one", 1},
                          Case{"/api/v1/upload/unknown", nullptr, false, "looked up", 1},
                          Case{"/api/v1/upload/boom", nullptr, false, "looked up", 1},
                          Case{"/api/v1/upload/good%20one", "Authorization", false, "looked up", 0}}) {
        asked = 0;
        middlewareRuns = 0;
        uploader::http::Request req;
        req.method = "GET";
        req.SetTarget(c.path);
        if (c.header != nullptr) req.headers.Add(c.header, "x");
        // The same req is handed on to ServeQuick or Serve below, so that serving continues from
        // what Classify settled. With "good one" this gives quick = true and one decision; with an
        // Authorization header the decision is not asked at all.
        const bool quick = app.Classify(req, lane).quick;
        EXPECT_EQ(quick, c.quick) << c.path;
        EXPECT_EQ(asked, c.asked) << c.path;
        EXPECT_EQ(lane.depth, 0) << c.path << ": left however the decision ended";
        uploader::http::Response res;
        if (quick) {
            app.ServeQuick(req, res, lane);
        } else {
            app.Serve(req, res);
        }
        EXPECT_EQ(handlerDepth, quick ? 1 : 0) << c.path << ": only a quick chain runs in the lane";
        EXPECT_EQ(lane.depth, 0) << c.path;
        EXPECT_EQ(res.body, c.body) << c.path;
        EXPECT_EQ(middlewareRuns, 1) << c.path << ": the chain before the last handler runs as always";
    }
}

// Answers 201 with the bytes it took once the body is in; a fault in Finish is answered by the error handler.
class EchoSink final : public uploader::http::BodySink {
public:
    // The handler returns before the body arrives; Take then collects the bytes and Finish turns
    // them into the answer. A non-null broke means that the body ended early and gives 400.
    explicit EchoSink(bool throwInFinish) : throw_(throwInFinish) {}
    bool Take(std::span<const char> bytes) override {
        got_.append(bytes.data(), bytes.size());
        return true;
    }
    void Finish(const uploader::Error* broke, uploader::http::Response& res) override {
        if (throw_) throw std::runtime_error("disk on fire");
        res.status = broke != nullptr ? 400 : 201;
        res.SetBody(got_);
    }

private:
    bool throw_;
    std::string got_;
};

// whenAnswered must fire exactly once, with the final status. For an ordinary route that is when
// Serve returns; for a route that leaves a bodySink it is after FinishBody, because Finish can
// still change the status or throw.
TEST(Router, AnswerIsReportedOnceItIsFinal) {
    struct Case {
        const char* path;
        const char* broke;  // how the body breaks off; nullptr: it arrives whole
        int status;         // what the access log must see
    };
    const Case cases[] = {
        {"/plain", nullptr, 200},
        {"/fails", nullptr, 418},
        {"/sink", nullptr, 201},
        {"/sink", "connection reset", 400},
        {"/sink-throws", nullptr, 500},
    };
    Application app({});
    std::vector<int> seen;
    app.Use([&seen](Context& ctx) -> Status {
        // Registered before Next(), at a time when the status is still open: for /fails the
        // callback must report 418, which the error handler sets only after the chain has
        // returned.
        ctx.req.whenAnswered.push_back([&seen](const uploader::http::Response& res) { seen.push_back(res.status); });
        return ctx.Next();
    });
    app.Post("/plain", [](Context&) -> Status { return {}; });
    app.Post("/fails", [](Context&) -> Status { return uploader::fail(uploader::Error::Status(418, "teapot")); });
    app.Post("/sink", [](Context& ctx) -> Status {
        ctx.req.bodySink = std::make_shared<EchoSink>(false);
        return {};
    });
    app.Post("/sink-throws", [](Context& ctx) -> Status {
        ctx.req.bodySink = std::make_shared<EchoSink>(true);
        return {};
    });
    for (const auto& c : cases) {
        seen.clear();
        uploader::http::Request req;
        req.method = "POST";
        req.SetTarget(c.path);
        uploader::http::Response res;
        app.Serve(req, res);
        if (req.bodySink) {
            // Nothing is reported while the body is still to come.
            EXPECT_TRUE(seen.empty()) << c.path;
            EXPECT_TRUE(req.bodySink->Take(std::string_view("hello")));
            // Built in every case but passed on only when the table names a break; FinishBody
            // takes a null pointer as "the body arrived whole".
            const uploader::Error broke(c.broke != nullptr ? c.broke : "");
            app.FinishBody(req, res, c.broke != nullptr ? &broke : nullptr);
            if (c.status == 201) EXPECT_EQ(res.body, "hello");
        }
        EXPECT_EQ(res.status, c.status) << c.path;
        // Comparing with a one-element list checks the value and the number of reports together.
        EXPECT_EQ(seen, std::vector<int>{c.status}) << c.path;
    }
}
