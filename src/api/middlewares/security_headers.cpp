/*
 * Writes a fixed set of browser-protection headers, and two conditional ones, before calling the
 * next handler, so that later handlers can still replace them.
 */
#include "api/middlewares/security_headers.hpp"

#include <string_view>
#include <utility>

namespace uploader::api {

namespace {

// Browsers that know style-src-elem and style-src-attr allow inline style attributes but not
// inline style elements; those that don't fall back to style-src, which permits both.
const http::FixedFields always({
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Permissions-Policy",
     "accelerometer=(), autoplay=(), browsing-topics=(), camera=(), display-capture=(), encrypted-media=(), "
     "fullscreen=(), geolocation=(), gyroscope=(), idle-detection=(), local-fonts=(), magnetometer=(), "
     "microphone=(), midi=(), payment=(), publickey-credentials-get=(), screen-wake-lock=(), serial=(), "
     "usb=(), xr-spatial-tracking=()"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Origin-Agent-Cluster", "?1"},
    {"X-Permitted-Cross-Domain-Policies", "none"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; style-src-elem 'self'; "
     "style-src-attr 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
     "base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'; frame-src 'none'; "
     "media-src 'none'; worker-src 'none'; manifest-src 'none'"},
});

}  // namespace

http::Handler SecurityHeaders() {
    return [](http::Context& ctx) -> Status {
        auto& h = ctx.res.headers;
        // Usually the first fields of the answer: then they are taken as one preformatted block.
        if (h.Empty()) {
            h.UseFixed(always);
        } else {
            // With fields already present, each header is set singly, which leaves fields of other
            // names in place.
            for (const auto& [name, value] : always.Fields()) h.Set(name, value);
        }
        if (ctx.req.path.starts_with("/api/")) h.Set("Cache-Control", "no-store");
        // The max-age of 63072000 seconds is 730 days; browsers honour this header only over
        // HTTPS.
        if (ctx.req.secure) h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
        return ctx.Next();
    };
}

}  // namespace uploader::api
