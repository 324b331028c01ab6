/*
 * Drives the application built by api::New and checks what a client sees from outside: security
 * headers, redirects to the login page, catch-all answers, guards, system information and the
 * access log. Few dependencies are supplied, so the requests are ones that can be answered without
 * a database. One test skips routing and hands an error straight to the server's error path.
 */
#include <gtest/gtest.h>

#include "test_support/capture.hpp"

#include <cstdio>

#include "../http/call.hpp"
#include "api/routes.hpp"

using namespace uploader;
using uploader::testing::Call;

namespace {

const std::pair<const char*, const char*> securityHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Origin-Agent-Cluster", "?1"},
    {"X-Permitted-Cross-Domain-Policies", "none"},
};

// Settings and Security are left unset here, so routes behind a guard can be tested up to the 401
// and no further.
std::shared_ptr<http::Application> app(bool trustProxy = false) {
    api::Deps deps;
    deps.AccessLog = false;
    deps.System = std::make_shared<services::SystemService>();
    deps.TrustProxy = trustProxy;
    deps.ProxyHeader = "X-Forwarded-For";
    return api::New(std::move(deps));
}

}  // namespace

TEST(Routes, HealthAnswersWithAllSecurityHeaders) {
    const auto res = Call(*app(), "GET", "/api/v1/health");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"status":"ok"})");
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
    for (const auto& [name, value] : securityHeaders) EXPECT_EQ(res.headers.Get(name), value) << name;
    EXPECT_TRUE(res.headers.Get("Permissions-Policy").starts_with("accelerometer=(), autoplay=()"));
    EXPECT_TRUE(res.headers.Get("Permissions-Policy").ends_with("usb=(), xr-spatial-tracking=()"));
    EXPECT_TRUE(res.headers.Get("Content-Security-Policy").starts_with("default-src 'self'; script-src 'self';"));
    EXPECT_TRUE(res.headers.Get("Content-Security-Policy").ends_with("worker-src 'none'; manifest-src 'none'"));
    EXPECT_FALSE(res.headers.Has("Strict-Transport-Security"));
    // Routes match without regard to case and with a trailing slash, and HEAD is answered by the
    // GET route.
    EXPECT_EQ(Call(*app(), "HEAD", "/API/V1/HEALTH/").status, 200);
}

TEST(Routes, StrictTransportSecurityOnlyForSecureRequests) {
    const struct {
        const char* name;
        bool trust;
        std::string peer, proto;
        bool want;
    } cases[] = {
        {"trusted proxy says https", true, "127.0.0.1", "https", true},
        {"trusted proxy says http", true, "127.0.0.1", "http", false},
        {"public peer claims https", true, "203.0.113.9", "https", false},
        {"proxy trust off", false, "127.0.0.1", "https", false},
    };
    // Three conditions must hold together: proxy trust is on, the peer counts as a proxy, and the
    // header says "https". Each case without the header breaks exactly one of them.
    for (const auto& c : cases) {
        const auto res = Call(*app(c.trust), "GET", "/api/v1/health", {{"X-Forwarded-Proto", c.proto}}, {}, c.peer);
        EXPECT_EQ(res.headers.Has("Strict-Transport-Security"), c.want) << c.name;
        if (c.want) {
            // 63072000 seconds are 730 days.
            EXPECT_EQ(res.headers.Get("Strict-Transport-Security"), "max-age=63072000; includeSubDomains");
        }
    }
}

TEST(Routes, CatchAllRedirectsAndUnmatchedRequests) {
    const auto a = app();
    // Under /api/v1 the API's own catch-all answers, also for a wrong method such as DELETE on
    // /health; elsewhere the general 404 or 405 text is used. The paths "linksx" and "securityfoo"
    // show that a guard covers whole path segments and not a mere text prefix: they get 404, not
    // 401.
    const struct {
        std::string method, path, language;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/api/v1/nothing", "", 404, R"({"error":"unbekannter API-Endpunkt"})"},
        {"DELETE", "/api/v1/health", "", 404, R"({"error":"unbekannter API-Endpunkt"})"},
        {"POST", "/api/v1", "en", 404, R"({"error":"Unknown API endpoint"})"},
        // Guarded groups check first, also on paths without a route.
        {"GET", "/api/v1/links/1/unknown", "", 401, R"({"error":"Anmeldung erforderlich"})"},
        {"GET", "/api/v1/links", "en", 401, R"({"error":"Sign-in required"})"},
        {"DELETE", "/api/v1/self-service-codes/3", "", 401, R"({"error":"Anmeldung erforderlich"})"},
        {"GET", "/api/v1/security/blocked", "", 401, R"({"error":"Anmeldung erforderlich"})"},
        {"POST", "/api/v1/apikeys/", "", 401, R"({"error":"Anmeldung erforderlich"})"},
        {"GET", "/api/v1/linksx", "", 404, R"({"error":"unbekannter API-Endpunkt"})"},
        {"GET", "/api/v1/securityfoo", "", 404, R"({"error":"unbekannter API-Endpunkt"})"},
        {"GET", "/api/v2/health", "", 404, R"({"error":"Not Found"})"},
        {"POST", "/admin", "", 405, R"({"error":"Method Not Allowed"})"},
        {"GET", "/admin", "", 302, ""},
        {"GET", "/login/", "", 302, ""},
        {"HEAD", "/login", "", 302, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        // Without the header the answer is German, so an empty language in the table means that
        // none is sent.
        if (!c.language.empty()) headers.emplace_back("Accept-Language", c.language);
        const auto res = Call(*a, c.method, c.path, headers);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
        if (c.status == 302) {
            EXPECT_EQ(res.headers.Get("Location"), "/#/login") << c.path;
        }
        // Redirects and refusals carry the header too, so the step that sets it has to run ahead
        // of the guards and the catch-all.
        EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff") << c.path;
    }
}

TEST(Routes, ServerErrorsBeforeRoutingUseTheJsonErrorHandler) {
    const auto a = app();
    http::Request req;
    req.method = "POST";
    req.SetTarget("/api/v1/links");
    req.headers.Add("Accept-Language", "en");
    http::Response res;
    // Called directly, as for a request that fails before it reaches the router. The text has no
    // translation and so reads the same despite the "en" header.
    a->ServeError(req, res, Error::Status(413, "Request Entity Too Large"));
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.body, R"({"error":"Request Entity Too Large"})");
    EXPECT_FALSE(res.headers.Has("X-Frame-Options"));  // refused before any middleware ran
    // 67108864 bytes are 64 * 1024 * 1024, that is 64 MiB.
    EXPECT_EQ(a->Config().bodyLimit, 67108864u);
}

TEST(Routes, SystemInfo) {
    const auto res = Call(*app(), "GET", "/api/v1/system/info");
    EXPECT_EQ(res.status, 200);
    const auto info = core::ParseJSON(res.body);
    ASSERT_TRUE(info.has_value());
    // Collected in document order, so the comparison fixes the order of the keys as well as their
    // names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : info->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "build", "built_at", "toolchain_version", "platform",
                                              "uptime_seconds"}));
    EXPECT_EQ((*info)["version"], "0.11.0");
    EXPECT_EQ((*info)["build"], "81");
    EXPECT_EQ((*info)["built_at"], "2026-09-09T19:45:47Z");
    EXPECT_EQ((*info)["platform"], "linux/amd64");
    // The service was created by app() a moment ago, and uptime is counted in whole seconds.
    EXPECT_EQ((*info)["uptime_seconds"], 0);
}

TEST(Routes, AccessLogFollowsTheSwitch) {
    for (const bool on : {true, false}) {
        uploader::testing::Capture out;
        api::Deps deps;
        deps.AccessLog = on;
        // The logger writes to the captured descriptor; the test checks whether anything arrives
        // there, not its format.
        deps.Logger = std::make_shared<logging::Logger>(logging::Level::Info, out.Fd());
        Call(*api::New(std::move(deps)), "GET", "/api/v1/health");
        EXPECT_EQ(!out.Text().empty(), on);
    }
}
