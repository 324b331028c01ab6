/*
 * Measures requests and serves the collected numbers. The measuring handler wraps the rest of the
 * chain, works out which route the request belongs to, and leaves a callback that records the
 * observation once the response is final. It finds the series through a shared map keyed by layer
 * address and read without a lock, so the map must be filled after the last route is registered
 * and before requests arrive.
 */
#include "api/middlewares/metrics.hpp"

#include <chrono>

#include "api/middlewares/auth.hpp"
#include "api/middlewares/failure_status.hpp"
#include "core/net.hpp"
#include "metrics/registry.hpp"

namespace uploader::api {

http::Handler RequestMetrics(std::shared_ptr<const RouteSeries> series) {
    return [series = std::move(series)](http::Context& ctx) -> Status {
        const auto start = std::chrono::steady_clock::now();
        Status result = ctx.Next();
        const int status = failureStatus(result);
        // The route that ran; for a request a guard stopped before its route, the route it was meant
        // for. A path that no route answers has one fixed label, whatever was asked for.
        const http::Layer* route = ctx.Route();
        // A 429 from a limiter ahead of routing leaves no route set, so method and path are
        // matched here; a 404 or 405 without a route keeps the unmatched index.
        if (route == nullptr && status != 404 && status != 405) route = ctx.App().RouteFor(ctx.req.method, ctx.req.path);
        std::size_t index = metrics::HTTPRequests::kUnmatched;
        if (route != nullptr) {
            if (const auto it = series->byLayer.find(route); it != series->byLayer.end()) index = it->second;
        }
        // Captured by value because this runs after the handler has returned; a status of 0 means
        // no failure, so the response's own status is read at that point.
        ctx.req.whenAnswered.push_back([start, status, index, method = ctx.req.method](const http::Response& res) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            metrics::Global().http.Observe(index, method, status != 0 ? status : res.status, seconds);
        });
        return result;
    };
}

void IndexRoutes(RouteSeries& series, const http::Application& app) {
    for (const http::Layer& layer : app.Layers()) {
        if (layer.use) continue;
        series.byLayer[&layer] = metrics::Global().http.Route(layer.pattern);
    }
}

http::Handler MetricsEndpoint(bool enabled, const std::vector<std::string>& allowed) {
    std::vector<core::IPPrefix> ranges;
    for (const std::string& entry : allowed) {
        if (auto prefix = core::ParsePrefix(entry)) {
            ranges.push_back(*prefix);
        } else if (auto ip = core::ParseIP(entry)) {
            // A single address becomes a full-length prefix, so it matches just itself; an entry
            // that parses as neither form is skipped.
            ranges.push_back(core::IPPrefix{*ip, ip->v4 ? 32 : 128});
        }
    }
    return [enabled, ranges = std::move(ranges)](http::Context& ctx) -> Status {
        if (!enabled) return fail(Error::Status(404, "nicht gefunden"));
        bool allowedAddress = false;
        if (const auto ip = core::ParseIP(ctx.req.clientIP)) {
            for (const core::IPPrefix& range : ranges) allowedAddress = allowedAddress || range.Contains(*ip);
        }
        // Without a matching range, which includes an empty list or an unparsable client address,
        // the permission alone decides.
        if (!allowedAddress) {
            const auto user = CurrentUser(ctx);
            if (!user || !user->HasPermission(MetricsPermission)) {
                return fail(Error::Status(403, std::string("fehlende Berechtigung: ") + MetricsPermission));
            }
        }
        ctx.res.status = 200;
        ctx.res.headers.Set("Content-Type", metrics::ContentType);
        ctx.res.headers.Set("Cache-Control", "no-store");
        ctx.res.SetBody(metrics::Global().Expose());
        return {};
    };
}

}  // namespace uploader::api
