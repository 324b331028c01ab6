#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"
#include "logging/logger.hpp"

namespace uploader::api {

// Logs one record "request" per request with method, path (tokens masked), status, duration_ms, ip,
// the user when signed in, and at debug level query and user_agent. Errors pass through unchanged.
http::Handler AccessLog(std::shared_ptr<const logging::Logger> logger);

// Hides the link token in /api/v1/upload/<token>[/...] however the path is spelled: every path that
// routing sends to the link route, and also looser spellings (escapes, doubled or back slashes, dot
// segments) that a proxy might resolve. Upload-endpoint paths (…/upload/tus…) as routing sees them stay.
std::string maskUploadToken(std::string_view path);

// Error from 500 on, info below 400, warning in between.
logging::Level levelFor(int status);

// An alternating key, value list as attributes, in order; a trailing key without value is dropped.
std::vector<logging::Attr> toAttrs(const std::vector<std::string>& list);

}  // namespace uploader::api
