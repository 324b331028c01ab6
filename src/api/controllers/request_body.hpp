#pragma once

#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "http/router.hpp"

namespace uploader::api {

// Parses the request body as one JSON value and checks that it is an object (or null). Any failure is
// the status error 400 "ungültiger Request-Body"; callers then read fields through JsonFields.
inline Result<core::Json> parseBody(const http::Context& ctx) {
    auto parsed = core::ParseJSON(ctx.req.body);
    if (!parsed || !(parsed->is_object() || parsed->is_null())) {
        return fail(Error::Status(400, "ungültiger Request-Body"));
    }
    return std::move(*parsed);
}

// Chains JsonFields reads; the first failure turns into 400 "ungültiger Request-Body".
inline Status bodyField(Status read) {
    if (!read) return fail(Error::Status(400, "ungültiger Request-Body"));
    return {};
}

}  // namespace uploader::api
