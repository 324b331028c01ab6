#pragma once

// Routes, middleware chains and the per-request Context. The table is built once before serving and
// only read afterwards, so Serve runs on many threads without locks; quick routes run on the I/O thread
// that read the request, every other chain on a worker.

#include <any>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "http/client_address.hpp"
#include "http/message.hpp"

namespace uploader::http {

class Application;
class Context;

// A step of a chain: a middleware hands over with ctx.Next(), a handler answers and returns.
using Handler = std::function<Status(Context&)>;
// Writes the response for an error that a chain returned (or that the server raised before routing).
using ErrorHandler = std::function<Status(Context&, const Error&)>;

inline constexpr std::size_t DefaultBodyLimit = 64 * 1024 * 1024;

// What an I/O thread holds for the work it runs itself (a quick route's chain and its quickAnswer), so
// that work never waits in line behind the workers for a shared resource such as the database's
// connection pool. The server makes one per I/O thread (Settings::makeQuickLane) and hands it in; an
// Application runs work on an I/O thread only through a lane. The base class holds nothing.
class QuickLane {
public:
    virtual ~QuickLane() = default;
    // Around each run, on the I/O thread.
    virtual void Enter() {}
    virtual void Leave() {}
};

struct Settings {
    std::string name;
    ErrorHandler errorHandler;  // empty: plain-text status answers
    std::size_t bodyLimit = DefaultBodyLimit;
    ProxyTrust proxy;
    // Headers that bring credentials: checking them may need the database, so a request carrying one
    // is never served on an I/O thread (see Layer::quick).
    std::vector<std::string> credentialHeaders;
    // Makes the lane of one I/O thread; empty: lanes that hold nothing.
    std::function<std::unique_ptr<QuickLane>()> makeQuickLane;
};

// Path parameters by name, percent-decoded.
using RouteParams = std::map<std::string, std::string, std::less<>>;

// One registered entry: a prefix middleware ("use") or a route for some methods.
struct Layer {
    bool use = false;
    std::vector<std::string> methods;  // empty: every method
    std::string pattern;               // as registered
    std::string prefix;                 // normalised pattern of a "use" layer
    std::vector<std::string> segments;  // a route's pattern split at "/", literals lower-cased
    bool wildcard = false;              // pattern ends with "/*"
    bool streaming = false;             // the handler takes the body itself through a BodySink
    bool quick = false;                 // its chain never blocks: served on the connection's I/O thread
    // Decides per request whether the route is quick, on the I/O thread: it may read, also from the
    // database, but must not wait for anything else. It returns the handler that answers the request in
    // place of the route's last one, holding what it found; an empty one leaves the request to a worker.
    std::function<Handler(const RouteParams&, const Request&)> quickAnswer;
    std::vector<Handler> handlers;

    bool AcceptsMethod(std::string_view method) const;
    // Matches the normalised request path; fills params with values cut from the raw path.
    bool Match(std::string_view detection, std::string_view raw, RouteParams& params) const;
};

// The per-request state handed along a chain.
class Context {
public:
    Context(const Application& app, Request& req, Response& res);

    Request& req;
    Response& res;

    // Runs the next handler of the current layer, or the next layer that matches; after the last one,
    // 404 "Not Found" (405 "Method Not Allowed" with Allow when only other methods match the path).
    Status Next();

    // A path parameter, percent-decoded; "" when the route has none of that name.
    std::string_view Param(std::string_view name) const;

    void SetLocal(std::string key, std::any value) { locals_[std::move(key)] = std::move(value); }
    const std::any* Local(std::string_view key) const;

    // Answers with a JSON document (application/json; charset=utf-8).
    Status JSON(const core::Json& value, int status = 200);
    void Redirect(std::string_view location, int status = 302);

    const Application& App() const { return app_; }
    // The route whose handlers ran for this request; nullptr while none has.
    const Layer* Route() const { return route_; }

private:
    // The current handler, or the request's quickAnswer in place of its route's last one.
    Status runHandler();

    const Application& app_;
    std::string detection_;  // lower-cased path without trailing "/"
    std::size_t layer_ = 0;  // index of the next layer to try
    const Layer* current_ = nullptr;
    std::size_t handler_ = 0;
    bool matchedRoute_ = false;
    const Layer* route_ = nullptr;
    RouteParams params_;
    std::map<std::string, std::any, std::less<>> locals_;
};

// Registers routes below a common path prefix.
class Group {
public:
    Group(Application& app, std::string prefix) : app_(&app), prefix_(std::move(prefix)) {}

    template <class... H>
    Layer& Get(std::string_view path, H&&... h) { return add({"GET", "HEAD"}, path, {Handler(std::forward<H>(h))...}); }
    template <class... H>
    Layer& Post(std::string_view path, H&&... h) { return add({"POST"}, path, {Handler(std::forward<H>(h))...}); }
    template <class... H>
    Layer& Put(std::string_view path, H&&... h) { return add({"PUT"}, path, {Handler(std::forward<H>(h))...}); }
    template <class... H>
    Layer& Delete(std::string_view path, H&&... h) { return add({"DELETE"}, path, {Handler(std::forward<H>(h))...}); }
    template <class... H>
    Layer& All(std::string_view path, H&&... h) { return add({}, path, {Handler(std::forward<H>(h))...}); }

    // A sub-group; its middleware run for every request on the prefix or below it.
    template <class... H>
    Group Sub(std::string_view prefix, H&&... h) { return subGroup(prefix, {Handler(std::forward<H>(h))...}); }

    const std::string& Prefix() const { return prefix_; }

private:
    Layer& add(std::vector<std::string> methods, std::string_view path, std::vector<Handler> handlers);
    Group subGroup(std::string_view prefix, std::vector<Handler> handlers);

    Application* app_;
    std::string prefix_;
};

// The route table and settings of one HTTP application. Built once, then only read; Serve runs on
// many threads at once.
class Application {
public:
    explicit Application(Settings settings);

    const Settings& Config() const { return settings_; }

    // A middleware for every request.
    void Use(Handler h) { Use("/", {std::move(h)}); }
    // Middleware for requests on prefix or below it ("/" boundaries only).
    void Use(std::string_view prefix, std::vector<Handler> handlers);

    // A route for the given methods (empty: all); GET routes also answer HEAD.
    Layer& Add(std::vector<std::string> methods, std::string_view path, std::vector<Handler> handlers);

    template <class... H>
    Layer& Get(std::string_view path, H&&... h) { return root().Get(path, std::forward<H>(h)...); }
    template <class... H>
    Layer& Post(std::string_view path, H&&... h) { return root().Post(path, std::forward<H>(h)...); }
    template <class... H>
    Layer& All(std::string_view path, H&&... h) { return root().All(path, std::forward<H>(h)...); }

    // A group of routes below prefix; with handlers, they run as prefix middleware.
    template <class... H>
    Group MakeGroup(std::string_view prefix, H&&... h) { return root().Sub(prefix, std::forward<H>(h)...); }

    // How the route that would answer this request is served; looked up once per request.
    struct RouteKind {
        bool streaming = false;  // reads its body as a stream
        bool quick = false;      // may run on the I/O thread that read it: a quick route, no credentials
    };
    // Runs on the I/O thread that read the request; a quickAnswer runs in lane.
    RouteKind Classify(Request& req, QuickLane& lane) const;

    // Runs the chain for a request whose target, headers, body and peer are filled in: sets the client
    // address, catches every exception (answered as 500 "interner Serverfehler" by the error handler).
    // On a worker, which may wait.
    void Serve(Request& req, Response& res) const;
    // The same for a request that Classify found quick, on the I/O thread that read it, in its lane.
    void ServeQuick(Request& req, Response& res, QuickLane& lane) const;
    // The lane of one I/O thread.
    std::unique_ptr<QuickLane> NewQuickLane() const;
    // After the chain of a request that left a BodySink and the server has read the body into it (broke:
    // how the body broke off): lets the sink write the answer, then tells whenAnswered.
    void FinishBody(Request& req, Response& res, const Error* broke) const;
    // Answers an error raised outside any chain (malformed request, oversized body).
    void ServeError(Request& req, Response& res, const Error& err) const;

    const std::deque<Layer>& Layers() const { return layers_; }
    // The route that answers this method and path, or nullptr.
    const Layer* RouteFor(std::string_view method, std::string_view path) const {
        RouteParams params;
        return findRoute(method, path, params);
    }

private:
    friend class Context;
    const Layer* findRoute(std::string_view method, std::string_view path, RouteParams& params) const;
    Group root() { return Group(*this, ""); }
    void handleError(Context& ctx, const Error& err) const;
    void prepare(Request& req) const;
    void answered(Request& req, const Response& res) const;

    Settings settings_;
    std::deque<Layer> layers_;  // a deque keeps references handed out by Add valid
};

// Lower-cases ASCII letters and drops trailing "/" (keeping a lone "/"), as routing compares paths.
std::string NormalizePath(std::string_view path);
// RFC 3986 percent-decoding; malformed escapes leave the text unchanged.
std::string PercentDecode(std::string_view s);

}  // namespace uploader::http
