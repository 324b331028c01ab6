#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "http/router.hpp"

namespace uploader::api {

// Turns an error returned by a service into a status error (validation 422, not found 404, rule
// violations 422/403, expired link 410), or returns it unchanged.
Error mapServiceError(const Error& err);

// The path parameter "id" as an unsigned decimal number of 32 bits; 400 "ungültige ID" otherwise.
Result<std::uint32_t> paramID(const http::Context& ctx);

// The application's error handler: {"error": message} in the client's language, with the status of a
// status error (only when returned as such) or 500 "interner Serverfehler".
Status jsonErrorHandler(http::Context& ctx, const Error& err);

}  // namespace uploader::api
