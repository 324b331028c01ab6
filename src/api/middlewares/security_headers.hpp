#pragma once

#include "http/router.hpp"

namespace uploader::api {

// Sets the browser-hardening headers on every response; Cache-Control "no-store" below /api/ and
// Strict-Transport-Security only for secure requests. Handlers running later may override them.
http::Handler SecurityHeaders();

}  // namespace uploader::api
