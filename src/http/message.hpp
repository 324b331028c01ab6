#pragma once

// Requests and responses as routes see them. A request's body is either whole in memory (up to the
// route's limit) or handed piece by piece to a BodySink; its client address is the one the proxy-trust
// rules give, never one a client claims.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace uploader::http {

class Context;

// Fields that many answers carry unchanged, formatted for the wire once ("Name: value\r\n" each), so
// an answer can take all of them without copying names and values.
class FixedFields {
public:
    explicit FixedFields(std::vector<std::pair<std::string_view, std::string_view>> fields);

    const std::vector<std::pair<std::string_view, std::string_view>>& Fields() const { return fields_; }
    std::string_view Wire() const { return wire_; }
    bool Contains(std::string_view name) const;

private:
    std::vector<std::pair<std::string_view, std::string_view>> fields_;
    std::string wire_;
};

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
public:
    // The first value of the field, or "" when absent.
    std::string_view Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every value of the field by this one.
    void Set(std::string_view name, std::string_view value);
    void Add(std::string_view name, std::string_view value);
    void Del(std::string_view name);

    // Takes these fields ahead of all others. The set must outlive the headers and none of its names
    // may be present yet. Reading sees them; changing one of them turns the set into ordinary fields.
    void UseFixed(const FixedFields& fixed) { fixed_ = &fixed; }
    // The fixed fields in use, or nullptr; they come before All() on the wire.
    const FixedFields* Fixed() const { return fixed_; }
    // The ordinary fields, without the fixed ones.
    const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
    bool Empty() const { return fields_.empty() && fixed_ == nullptr; }

private:
    // Before a fixed field is changed: all of them become ordinary fields, in their place in front.
    void unfix(std::string_view name);

    std::vector<std::pair<std::string, std::string>> fields_;
    const FixedFields* fixed_ = nullptr;
};

// Takes the body of a streaming route's request, buffer by buffer. The server reads the body on the
// event loop and hands each filled buffer to Take on a worker thread, and fills that buffer again only
// after Take has returned: a slow client costs a buffer, never a thread.
struct Response;

class BodySink {
public:
    virtual ~BodySink() = default;
    // The next bytes of the body, in order, one call at a time. False: nothing more is wanted; the rest
    // of the body is not read and the connection closes after the answer.
    virtual bool Take(std::span<const char> bytes) = 0;
    // Called once, last: after the body's end, after Take said false, or when the body broke off
    // (broke is then set). Writes the answer into res.
    virtual void Finish(const Error* broke, Response& res) = 0;

    // Ends the reading of the body from any thread: a read that waits for the client ends at once and
    // Finish follows with an error. A request that takes over another one's upload must not wait for a
    // client that has gone silent.
    void Cancel();
    bool Cancelled() const;
    // How the reader of the body stops a waiting read; called at once when Cancel came first.
    void OnCancel(std::function<void()> interrupt);

private:
    mutable std::mutex mu_;
    bool cancelled_ = false;
    std::function<void()> interrupt_;
};

struct Request {
    std::string method;  // as received, e.g. "GET"
    std::string target;  // the request target as received
    std::string path;    // its path, not decoded
    std::string rawQuery;  // after "?", without it
    unsigned version = 11;  // 10 or 11
    Headers headers;
    // The whole body; empty on streaming routes, whose handlers take it through a BodySink instead.
    std::string body;
    // Set by a streaming route's handler that wants the body: the server then reads it into the sink,
    // whose Finish writes the answer.
    std::shared_ptr<BodySink> bodySink;
    // Run once the answer is final, after the sink's Finish when there is a sink (e.g. the access log).
    std::vector<std::function<void(const Response&)>> whenAnswered;

    // What the route's quickAnswer made of this request (see Layer): it answers in place of the route's
    // last handler.
    std::function<Status(Context&)> quickAnswer;

    std::string peer;      // IP address of the TCP peer
    std::string clientIP;  // the client address after the proxy-trust rules
    bool secure = false;   // TLS, or https according to a trusted proxy

    std::string_view Header(std::string_view name) const { return headers.Get(name); }
    // Splits target into path and rawQuery; an absolute-form target loses its scheme and authority.
    void SetTarget(std::string_view target);
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // Static bytes (embedded files) sent instead of body when set, without a copy.
    std::string_view staticBody;
    bool useStatic = false;
    // Ask the server to close the connection after this response.
    bool closeConnection = false;

    std::string_view Body() const { return useStatic ? staticBody : std::string_view(body); }
    void SetBody(std::string b) {
        body = std::move(b);
        useStatic = false;
    }
    void SetStaticBody(std::string_view b) {
        staticBody = b;
        useStatic = true;
        body.clear();
    }
};

}  // namespace uploader::http
