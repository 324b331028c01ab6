#pragma once

#include <any>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace uploader::http {

// Whether two header field names are the same, without regard to ASCII case.
bool SameFieldName(std::string_view a, std::string_view b);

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

// Reads a request body piece by piece (routes registered with a streaming body).
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Fills out with the next bytes of the body; 0 means the body has ended. A buffered body is
    // capped by the application's limit; a streaming route's reader has no limit of its own.
    virtual Result<std::size_t> Read(std::span<char> out) = 0;
    // Makes a pending Read and every later one fail, from any thread: a request that another one
    // takes over must not stay blocked on a client that has gone silent.
    virtual void Cancel() {}
};

struct Request {
    std::string method;  // as received, e.g. "GET"
    std::string target;  // the request target as received
    std::string path;    // its path, not decoded
    std::string rawQuery;  // after "?", without it
    unsigned version = 11;  // 10 or 11
    Headers headers;
    // The whole body; empty on streaming routes, which read it through bodyReader instead.
    std::string body;
    std::shared_ptr<BodyReader> bodyReader;

    // What the route's quickWhen learned about this request (see Layer), so its handler need not look
    // it up again.
    std::any routeNote;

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
