// Routing and middleware chains: layers are tried in registration order, "use" layers by "/" prefix,
// routes by segments compared without regard to ASCII case, parameters cut from the raw path and then
// percent-decoded. 405 with Allow only when no route matched the path for this method.
#include "http/router.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>

#include "core/text.hpp"

namespace uploader::http {

namespace {

// Offsets rather than views, because a segment found in the normalised path is cut at the same
// place from the raw one. That holds as long as normalising changes only letter case and drops
// trailing "/", so no remaining byte moves.
struct Span {
    std::size_t offset, length;
};

// The segments of a path between "/" separators; a leading "/" opens the first one.
std::vector<Span> splitSegments(std::string_view path) {
    std::vector<Span> out;
    // Both "" and "/" give no segments, so a route on the root matches by having none. Doubled
    // separators are kept as empty segments: "/a//b" gives "a", "" and "b".
    if (path.empty() || path == "/") return out;
    std::size_t start = path.front() == '/' ? 1 : 0;
    while (true) {
        const auto slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        out.push_back({start, end - start});
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Leaves one "/" at the seam when path brings at most one: "/api/" and "links" give "/api/links",
// "/api" and "" stay "/api", and two empty parts give "/".
std::string joinPath(std::string_view prefix, std::string_view path) {
    std::string out(prefix);
    while (!out.empty() && out.back() == '/') out.pop_back();
    if (!path.empty() && path.front() != '/') out += '/';
    out += path;
    if (out.empty()) out.push_back('/');
    return out;
}

}  // namespace

std::string NormalizePath(std::string_view path) {
    std::string out = core::AsciiLower(path);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Decodes in a single pass, so "%252F" becomes "%2F" and not "/".
std::string PercentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // An escape cut off by the end, such as "%4", returns the whole input as it came, which
        // also undoes escapes decoded before it.
        if (i + 2 >= s.size()) return std::string(s);
        const int hi = core::HexDigitValue(s[i + 1]), lo = core::HexDigitValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::string(s);
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The comparison is case-sensitive. "use" layers keep methods empty, so middleware sees every
// method.
bool Layer::AcceptsMethod(std::string_view method) const {
    return methods.empty() || std::find(methods.begin(), methods.end(), method) != methods.end();
}

// detection must be NormalizePath(raw): segments are compared in the first and values cut from the
// second by the same offsets. params is written only when a route matches; a "use" layer leaves it
// as it was.
bool Layer::Match(std::string_view detection, std::string_view raw,
                  RouteParams& params) const {
    if (use) {
        if (prefix == "/") return true;
        // The byte after the prefix must be "/": "/api" covers "/api" and "/api/x" but not
        // "/apix".
        return detection == prefix || (detection.size() > prefix.size() && detection.starts_with(prefix) &&
                                       detection[prefix.size()] == '/');
    }
    // Only a path from the root names a route: a target like "api/v1/links" would otherwise split into
    // the same segments and reach the route while missing the guards registered on "/api/v1/links".
    if (detection.empty() || detection.front() != '/') return false;
    const auto parts = splitSegments(detection);
    if (parts.size() < segments.size() || (!wildcard && parts.size() != segments.size())) return false;
    RouteParams found;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string& want = segments[i];
        const Span part = parts[i];
        if (!want.empty() && want.front() == ':') {
            if (part.length == 0) return false;
            // Cutting before decoding keeps an encoded "/" inside its value: "a%2Fb" fills one
            // parameter with "a/b" instead of counting as two segments.
            found[want.substr(1)] = PercentDecode(raw.substr(part.offset, part.length));
        } else if (detection.substr(part.offset, part.length) != want) {
            return false;
        }
    }
    if (wildcard) {
        const std::size_t from = parts.size() > segments.size() ? parts[segments.size()].offset : raw.size();
        found["*"] = PercentDecode(raw.substr(std::min(from, raw.size())));
    }
    params = std::move(found);
    return true;
}

Context::Context(const Application& app, Request& request, Response& response)
    : req(request), res(response), app_(app), detection_(NormalizePath(request.path)) {}

// The position in the chain lives in the context, so each call from a handler resumes where the
// last one stopped: first the rest of the current layer, then later layers. A handler that returns
// without calling it ends the chain there.
Status Context::Next() {
    if (current_ != nullptr && handler_ + 1 < current_->handlers.size()) {
        ++handler_;
        return runHandler();
    }
    const auto& layers = app_.layers_;
    while (layer_ < layers.size()) {
        // The index moves on before the handler runs; otherwise a nested Next would match this
        // same layer again.
        const Layer& layer = layers[layer_++];
        if (layer.handlers.empty() || !layer.AcceptsMethod(req.method)) continue;
        if (!layer.Match(detection_, req.path, params_)) continue;
        current_ = &layer;
        handler_ = 0;
        if (!layer.use) {
            // Once a route has run, falling off the end of the table is a 404 and no longer a 405,
            // even if other methods exist for the path.
            matchedRoute_ = true;
            route_ = &layer;
        }
        return runHandler();
    }
    if (!matchedRoute_) {
        std::vector<std::string> allowed;
        RouteParams scratch;
        // Collects the methods of all routes on this path, each once and in registration order:
        // POST to a path with a GET/HEAD route and a DELETE route gives "GET, HEAD, DELETE".
        for (const Layer& layer : layers) {
            if (layer.use || !layer.Match(detection_, req.path, scratch)) continue;
            for (const auto& m : layer.methods) {
                if (m != req.method && std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
            }
        }
        if (!allowed.empty()) {
            std::string allow;
            for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
            res.headers.Set("Allow", allow);
            return fail(Error::Status(405, "Method Not Allowed"));
        }
    }
    return fail(Error::Status(404, "Not Found"));
}

Status Context::runHandler() {
    assert(current_ != nullptr && handler_ < current_->handlers.size());
    // Only a route's final handler is replaced by quickAnswer; middleware and the route's earlier
    // handlers still run and can end the chain before it.
    const bool last = !current_->use && handler_ + 1 == current_->handlers.size();
    if (last && req.quickAnswer) return req.quickAnswer(*this);
    return current_->handlers[handler_](*this);
}

// The view points into params_, so it must not be kept beyond the context or across a Next that
// matches another route.
std::string_view Context::Param(std::string_view name) const {
    const auto it = params_.find(name);
    return it == params_.end() ? std::string_view() : std::string_view(it->second);
}

const std::any* Context::Local(std::string_view key) const {
    const auto it = locals_.find(key);
    return it == locals_.end() ? nullptr : &it->second;
}

Status Context::JSON(const core::Json& value, int status) {
    res.status = status;
    res.headers.Set("Content-Type", "application/json; charset=utf-8");
    res.SetBody(core::EncodeJSON(value));
    return {};
}

void Context::Redirect(std::string_view location, int status) {
    res.status = status;
    res.headers.Set("Location", location);
}

Layer& Group::add(std::vector<std::string> methods, std::string_view path, std::vector<Handler> handlers) {
    return app_->Add(std::move(methods), joinPath(prefix_, path), std::move(handlers));
}

Group Group::subGroup(std::string_view prefix, std::vector<Handler> handlers) {
    std::string full = joinPath(prefix_, prefix);
    // Registered at once, ahead of the routes later added through the returned group. Since layers
    // run in registration order, the middleware comes before those routes, but not before routes
    // already in the table.
    if (!handlers.empty()) app_->Use(full, std::move(handlers));
    return Group(*app_, std::move(full));
}

Application::Application(Settings settings) : settings_(std::move(settings)) {}

void Application::Use(std::string_view prefix, std::vector<Handler> handlers) {
    Layer layer;
    layer.use = true;
    layer.pattern = std::string(prefix);
    layer.prefix = NormalizePath(prefix.empty() ? "/" : prefix);
    layer.handlers = std::move(handlers);
    layers_.push_back(std::move(layer));
}

Layer& Application::Add(std::vector<std::string> methods, std::string_view path, std::vector<Handler> handlers) {
    Layer layer;
    layer.methods = std::move(methods);
    layer.pattern = std::string(path);
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.ends_with("/*") || p == "*") {
        layer.wildcard = true;
        p.remove_suffix(p == "*" ? 1 : 2);
    }
    for (const Span s : splitSegments(p)) {
        std::string seg(p.substr(s.offset, s.length));
        // Literals are lower-cased to match the normalised path; a parameter keeps its case
        // because Param looks the name up exactly.
        if (seg.empty() || seg.front() != ':') seg = core::AsciiLower(seg);
        layer.segments.push_back(std::move(seg));
    }
    layer.handlers = std::move(handlers);
    layers_.push_back(std::move(layer));
    // The caller sets flags such as streaming, quick or quickAnswer through this reference, which
    // must happen before serving starts.
    return layers_.back();
}

const Layer* Application::findRoute(std::string_view method, std::string_view path, RouteParams& params) const {
    const std::string detection = NormalizePath(path);
    for (const Layer& layer : layers_) {
        if (layer.use || layer.handlers.empty() || !layer.AcceptsMethod(method)) continue;
        if (layer.Match(detection, path, params)) return &layer;
    }
    return nullptr;
}

namespace {

// Keeps a lane entered for one run, however the run ends.
class InLane {
public:
    // If Enter throws, the destructor does not run, so Leave is called only after an Enter that
    // succeeded.
    explicit InLane(QuickLane& lane) : lane_(lane) { lane_.Enter(); }
    ~InLane() { lane_.Leave(); }
    InLane(const InLane&) = delete;
    InLane& operator=(const InLane&) = delete;

private:
    QuickLane& lane_;
};

}  // namespace

Application::RouteKind Application::Classify(Request& req, QuickLane& lane) const {
    RouteParams params;
    const Layer* route = findRoute(req.method, req.path, params);
    if (route == nullptr) return {};
    if (!route->quick && !route->quickAnswer) return {route->streaming, false};
    // Checked before quickAnswer is called, so a request with credentials does no route work on
    // the I/O thread.
    for (const std::string& name : settings_.credentialHeaders) {
        if (req.headers.Has(name)) return {route->streaming, false};
    }
    if (route->quick) return {route->streaming, true};
    try {
        const InLane in(lane);
        // The handler is stored in the request, where runHandler finds it when the chain runs. The
        // lane is left again on return, and ServeQuick enters it anew for the chain.
        req.quickAnswer = route->quickAnswer(params, req);
        return {route->streaming, static_cast<bool>(req.quickAnswer)};
    } catch (...) {
        return {route->streaming, false};  // the worker's run of the chain will meet the same fault and answer it
    }
}

void Application::prepare(Request& req) const {
    if (req.path.empty() && !req.target.empty()) req.SetTarget(std::string(req.target));
    req.clientIP = settings_.proxy.ClientAddress(req.peer, req.headers);
    req.secure = settings_.proxy.IsSecure(false, req.peer, req.headers);
}

void Application::Serve(Request& req, Response& res) const {
    prepare(req);
    Context ctx(*this, req, res);
    Status result;
    try {
        result = ctx.Next();
    } catch (const std::exception& e) {
        result = fail(Error(std::string("panic: ") + e.what()));
    } catch (...) {
        result = fail(Error("panic"));
    }
    if (!result) handleError(ctx, result.error());
    // With a sink the answer is not final yet; FinishBody notifies later. The context ends with
    // this call, so a sink cannot rely on its locals or parameters.
    if (!req.bodySink) answered(req, res);
}

void Application::ServeQuick(Request& req, Response& res, QuickLane& lane) const {
    const InLane in(lane);
    Serve(req, res);
}

std::unique_ptr<QuickLane> Application::NewQuickLane() const {
    if (settings_.makeQuickLane) return settings_.makeQuickLane();
    return std::make_unique<QuickLane>();
}

void Application::FinishBody(Request& req, Response& res, const Error* broke) const {
    try {
        req.bodySink->Finish(broke, res);
    } catch (const std::exception& e) {
        // A fresh context: the error handler sees no route, parameters or locals from the chain
        // that ran earlier.
        Context ctx(*this, req, res);
        handleError(ctx, Error(std::string("panic: ") + e.what()));
    } catch (...) {
        Context ctx(*this, req, res);
        handleError(ctx, Error("panic"));
    }
    answered(req, res);
}

void Application::answered(Request& req, const Response& res) const {
    for (const auto& notify : req.whenAnswered) notify(res);
    // Cleared so that a second call for the same request notifies nobody twice.
    req.whenAnswered.clear();
}

void Application::ServeError(Request& req, Response& res, const Error& err) const {
    prepare(req);
    Context ctx(*this, req, res);
    handleError(ctx, err);
}

void Application::handleError(Context& ctx, const Error& err) const {
    // Starts as a failure, so without an error handler the plain-text answer below is written.
    Status written = fail(err);
    if (settings_.errorHandler) {
        try {
            written = settings_.errorHandler(ctx, err);
        } catch (...) {
            written = fail(Error("panic in error handler"));
        }
    }
    if (written) return;
    // A configured error handler that failed itself always leads to 500. Without one the error's
    // own status is used, and 0, meaning none was set, becomes 500.
    const int status = settings_.errorHandler || err.status() == 0 ? 500 : err.status();
    ctx.res.status = status;
    ctx.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    // For a 500 the error's text is withheld from the client; other statuses send it.
    ctx.res.SetBody(status == 500 ? "Internal Server Error" : err.text());
}

}  // namespace uploader::http
