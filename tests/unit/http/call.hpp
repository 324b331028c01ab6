/*
 * Builds a request in memory, hands it to the application and returns the filled response.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/router.hpp"

namespace uploader::testing {

// Runs one request through an application without a socket.
inline http::Response Call(const http::Application& app, std::string method, std::string target,
                           std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {},
                           std::string peer = "127.0.0.1") {
    http::Request req;
    req.method = std::move(method);
    req.SetTarget(target);
    for (const auto& [k, v] : headers) req.headers.Add(k, v);
    req.body = std::move(body);
    // The default loopback peer is one that ProxyTrust's default ranges trust; pass a public
    // address to act as a direct client.
    req.peer = std::move(peer);
    http::Response res;
    app.Serve(req, res);
    return res;
}

}  // namespace uploader::testing
