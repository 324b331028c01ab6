#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/router.hpp"

namespace uploader::api {

// The metrics series of each route, filled once all routes are registered and only read afterwards.
struct RouteSeries {
    std::unordered_map<const http::Layer*, std::size_t> byLayer;
};

// Counts every request by its route's pattern (never its path), method and final status, and observes
// its latency until the answer is final (a streamed body included).
http::Handler RequestMetrics(std::shared_ptr<const RouteSeries> series);
// Gives each route of app its series.
void IndexRoutes(RouteSeries& series, const http::Application& app);

// GET /metrics: 404 while off; when on, the exposition for a client address in allowed (addresses or
// CIDR ranges, checked at start-up) or for a user or API key with metrics:read, 403 for anyone else.
http::Handler MetricsEndpoint(bool enabled, const std::vector<std::string>& allowed);

inline constexpr const char* MetricsPermission = "metrics:read";

}  // namespace uploader::api
