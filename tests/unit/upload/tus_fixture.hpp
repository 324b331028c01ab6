/*
 * Base for tests that drive the tus endpoint without a network. build() opens a store, creates the
 * handler and mounts it in an application; call() then assembles a request and sends it through
 * that application with its body. The helpers on top add the protocol's headers, create an upload,
 * send a piece of it and read the stored bytes from disk. A test sets options or hooks first and
 * calls build() before its first request.
 */
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/router.hpp"
#include "test_support/body_feed.hpp"
#include "test_support/temp_dir.hpp"
#include "upload/tus_handler.hpp"

namespace uploader::upload::testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The tus endpoint mounted as the route table will mount it, driven in-process.
class TusFixture : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the application and handler are gone before the
    // directory is.
    uploader::testing::TempDir tmp;
    TusOptions options;
    TusHooks hooks;
    std::unique_ptr<TusHandler> handler;
    std::unique_ptr<http::Application> app;
    std::size_t bufferSize = 256 * 1024;  // the most a body piece brings

    // Can be called again within a test: the new handler opens the same staging directory, so
    // existing uploads remain. It is constructed before the old one is destroyed. A failed
    // assertion leaves this method alone, not the calling test.
    void build() {
        auto store = FileStore::Open(tmp.File("staging"));
        ASSERT_TRUE(store);
        handler = std::make_unique<TusHandler>(std::move(*store), options, hooks);
        app = std::make_unique<http::Application>(http::Settings{});
        // The bare path and everything below it are separate routes, and both need streaming so
        // that a body arrives in pieces.
        app->All("/api/v1/upload/tus", handler->HTTPHandler()).streaming = true;
        app->All("/api/v1/upload/tus/*", handler->HTTPHandler()).streaming = true;
    }

    // A body goes to the handler as the server hands it over: through the BodySink it leaves.
    http::Response call(std::string method, std::string target, HeaderList headers = {}, std::string body = {},
                        std::shared_ptr<uploader::testing::BodySource> source = nullptr) {
        http::Request req;
        req.method = std::move(method);
        req.SetTarget(target);
        // Location addresses are built from this host, which some tests compare against.
        req.headers.Add("Host", "up.example:8080");
        for (const auto& [k, v] : headers) req.headers.Add(k, v);
        // Adds the length unless the caller gave one, which lets a test declare a different
        // length. It has to read the size before body is moved from below.
        if (!body.empty() && !req.headers.Has("Content-Length")) req.headers.Add("Content-Length", std::to_string(body.size()));
        if (!source) source = std::make_shared<uploader::testing::StringSource>(std::move(body));
        req.peer = "127.0.0.1";
        return uploader::testing::ServeWithBody(*app, req, std::move(source), bufferSize);
    }

    static HeaderList tus(HeaderList more = {}) {
        // Put in front, so the caller's last header stays at the back, where the table tests look
        // for the one to print.
        more.insert(more.begin(), {"Tus-Resumable", "1.0.0"});
        return more;
    }
    static HeaderList octets(HeaderList more = {}) {
        more.insert(more.begin(), {"Content-Type", "application/offset+octet-stream"});
        return tus(std::move(more));
    }

    // Creates an upload and returns its ID (the last path element of Location).
    std::string create(HeaderList headers) {
        auto res = call("POST", "/api/v1/upload/tus/", tus(std::move(headers)));
        EXPECT_EQ(res.status, 201) << res.body;
        const std::string loc(res.headers.Get("Location"));
        // Without a Location, rfind returns npos, the addition wraps to 0 and the result is an
        // empty ID.
        return loc.substr(loc.rfind('/') + 1);
    }

    http::Response patch(const std::string& id, std::int64_t offset, std::string body, HeaderList more = {}) {
        more.insert(more.begin(), {"Upload-Offset", std::to_string(offset)});
        return call("PATCH", "/api/v1/upload/tus/" + id, octets(std::move(more)), std::move(body));
    }

    // Reads the staging file itself, so tests see what was stored and not what a response claims.
    std::string data(const std::string& id) const {
        std::ifstream in(handler->Store().DataPath(id), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

}  // namespace uploader::upload::testsupport
