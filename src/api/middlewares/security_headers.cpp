#include "api/middlewares/security_headers.hpp"

namespace uploader::api {

http::Handler SecurityHeaders() {
    return [](http::Context& ctx) -> Status {
        auto& h = ctx.res.headers;
        h.Set("X-Content-Type-Options", "nosniff");
        h.Set("X-Frame-Options", "DENY");
        h.Set("Referrer-Policy", "no-referrer");
        h.Set("Permissions-Policy",
              "accelerometer=(), autoplay=(), browsing-topics=(), camera=(), display-capture=(), encrypted-media=(), "
              "fullscreen=(), geolocation=(), gyroscope=(), idle-detection=(), local-fonts=(), magnetometer=(), "
              "microphone=(), midi=(), payment=(), publickey-credentials-get=(), screen-wake-lock=(), serial=(), "
              "usb=(), xr-spatial-tracking=()");
        h.Set("Cross-Origin-Opener-Policy", "same-origin");
        h.Set("Cross-Origin-Resource-Policy", "same-origin");
        h.Set("Origin-Agent-Cluster", "?1");
        h.Set("X-Permitted-Cross-Domain-Policies", "none");
        h.Set("Content-Security-Policy",
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; style-src-elem 'self'; "
              "style-src-attr 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
              "base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'; frame-src 'none'; "
              "media-src 'none'; worker-src 'none'; manifest-src 'none'");
        if (ctx.req.path.starts_with("/api/")) h.Set("Cache-Control", "no-store");
        if (ctx.req.secure) h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
        return ctx.Next();
    };
}

}  // namespace uploader::api
