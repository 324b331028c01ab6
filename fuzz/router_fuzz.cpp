// Properties of routing a request target through a table shaped like the API's:
// - a prefix middleware (a permission guard) runs only for paths on or below its prefix, at a "/"
//   boundary;
// - a route below a guarded prefix never runs unless that guard ran before it, and the global
//   middleware ran for every request;
// - at most one route answers; the outcome is 200 from a route, 404, or 405 with an Allow header;
// - which route answers does not depend on ASCII letter case or on trailing slashes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "core/text.hpp"
#include "http/router.hpp"

using fuzzcheck::check;
using namespace uploader;

namespace {

struct Trace {
    std::vector<std::string> guards;  // prefixes of the middleware that ran, in order
    std::vector<std::string> routes;  // patterns of the routes that ran
    bool global = false;
};

Trace* trace = nullptr;

// The permission guards of route groups; "/api/v1" itself only holds the catch-all after the routes.
const std::vector<std::string> guardedPrefixes = {"/api/v1/links", "/api/v1/self-service-codes", "/api/v1/security",
                                                  "/api/v1/apikeys"};

http::Handler guard(std::string prefix) {
    return [prefix](http::Context& ctx) {
        trace->guards.push_back(prefix);
        // The catch-all below the API answers itself, as the real one does.
        if (prefix == "/api/v1") return Status(fail(Error::Status(404, "unbekannter API-Endpunkt")));
        return ctx.Next();
    };
}

http::Handler route(std::string pattern) {
    return [pattern](http::Context& ctx) {
        trace->routes.push_back(pattern);
        ctx.res.status = 200;
        return Status{};
    };
}

std::unique_ptr<http::Application> buildApp() {
    auto app = std::make_unique<http::Application>(http::Settings{});
    app->Use([](http::Context& ctx) {
        trace->global = true;
        return ctx.Next();
    });
    auto api = app->MakeGroup("/api/v1");
    for (const char* p : {"/health", "/health/storage", "/system/info", "/auth/me", "/upload/:token"}) api.Get(p, route(std::string("/api/v1") + p));
    for (const char* p : {"/auth/login", "/self-service/start"}) api.Post(p, route(std::string("/api/v1") + p));
    for (const char* p : {"/upload/tus", "/upload/tus/*"}) api.All(p, route(std::string("/api/v1") + p)).streaming = true;

    auto links = api.Sub("/links", guard("/api/v1/links"));
    links.Get("", route("/api/v1/links"));
    links.Post("", route("/api/v1/links"));
    links.Get("/:id", route("/api/v1/links/:id"));
    links.Get("/:id/files", route("/api/v1/links/:id/files"));
    links.Put("/:id/active", route("/api/v1/links/:id/active"));
    links.Delete("/:id", route("/api/v1/links/:id"));
    auto codes = api.Sub("/self-service-codes", guard("/api/v1/self-service-codes"));
    codes.Get("", route("/api/v1/self-service-codes"));
    codes.Put("/:id", route("/api/v1/self-service-codes/:id"));
    auto security = api.Sub("/security", guard("/api/v1/security"));
    security.Get("/settings", route("/api/v1/security/settings"));
    security.Delete("/blocked/:ip", route("/api/v1/security/blocked/:ip"));
    auto keys = api.Sub("/apikeys", guard("/api/v1/apikeys"));
    keys.Get("", route("/api/v1/apikeys"));
    keys.Delete("/:id", route("/api/v1/apikeys/:id"));
    api.Get("/users/:id", route("/api/v1/users/:id"));
    api.Post("/tutorial/steps/:id/complete", route("/api/v1/tutorial/steps/:id/complete"));

    app->Use("/api/v1", {guard("/api/v1")});
    app->Get("/admin", route("/admin"));
    app->Get("/*", route("/*"));
    return app;
}

const http::Application& app() {
    static const auto instance = buildApp();
    return *instance;
}

bool onOrBelow(std::string_view path, std::string_view prefix) {
    return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

struct Outcome {
    Trace trace;
    int status = 0;
    std::string allow;
    std::string path;
};

Outcome serve(const std::string& method, std::string_view target) {
    Outcome out;
    trace = &out.trace;
    http::Request req;
    req.method = method;
    req.SetTarget(target);
    http::Response res;
    res.status = 0;
    app().Serve(req, res);
    trace = nullptr;
    out.status = res.status;
    out.allow = std::string(res.headers.Get("Allow"));
    out.path = req.path;
    return out;
}

void checkOutcome(const Outcome& o) {
    const std::string detection = http::NormalizePath(o.path);
    check(o.trace.global, "the global middleware did not run");
    for (const auto& g : o.trace.guards) check(onOrBelow(detection, g), "a guard ran outside its prefix");
    check(o.trace.routes.size() <= 1, "more than one route answered");
    if (o.trace.routes.empty()) {
        check(o.status == 404 || o.status == 405, "no route, yet neither 404 nor 405");
        check((o.status == 405) == !o.allow.empty(), "405 iff an Allow header");
        return;
    }
    check(o.status == 200, "a route answered, yet the status is not its own");
    const std::string& pattern = o.trace.routes.front();
    for (const auto& prefix : guardedPrefixes) {
        if (!onOrBelow(pattern, prefix)) continue;
        bool ran = false;
        for (const auto& g : o.trace.guards) ran = ran || g == prefix;
        check(ran, "a route below a guarded prefix ran without its guard");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "get"};
    if (size == 0) return 0;
    const std::string method = methods[data[0] % std::size(methods)];
    const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);

    const Outcome plain = serve(method, target);
    checkOutcome(plain);
    if (plain.path.empty() || plain.path.front() != '/' || target.find('?') != std::string_view::npos) return 0;
    for (const std::string& variant : {uploader::core::AsciiUpper(target), std::string(target) + "/"}) {
        const Outcome other = serve(method, variant);
        checkOutcome(other);
        check(other.trace.routes == plain.trace.routes, "letter case or a trailing slash changed the route");
        check(other.status == plain.status, "letter case or a trailing slash changed the status");
    }
    return 0;
}
