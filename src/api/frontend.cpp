/*
 * Serves the web application from a file tree. The handler turns the request path into a file
 * name, falls back to index.html for names that look like client-side routes, and then sets
 * caching by the name finally served and the path requested. mimeType and the fallback both rely
 * on extension.
 */
#include "api/frontend.hpp"

#include <unordered_map>

#include "core/text.hpp"

namespace uploader::api {

namespace {

// The extension of the last path element, with its dot; "" when it has none.
std::string_view extension(std::string_view name) {
    const auto slash = name.rfind('/');
    // Looks at the last element only, so a dot in a directory name does not count: "v1.2/readme"
    // has no extension, "js/app.min.js" has ".js".
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = last.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

}  // namespace

std::string_view mimeType(std::string_view name) {
    // Keys are lower case because the lookup lowers the extension: "LOGO.PNG" finds ".png". The
    // values view string literals, so a returned view stays valid after the call.
    static const std::unordered_map<std::string, std::string_view> types = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webmanifest", "application/manifest+json"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
    };
    const auto it = types.find(core::AsciiLower(extension(name)));
    return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

http::Handler serveFrontend(web::FileTree files) {
    return [files = std::move(files)](http::Context& ctx) -> Status {
        std::string_view name = ctx.req.path;
        if (name.starts_with('/')) name.remove_prefix(1);
        if (name.empty()) name = "index.html";
        auto data = files.readIfValid(name);
        if (!data) {
            // A missing file with an extension, such as "app.js", must give 404; index.html in its
            // place would reach the browser as a broken script. A name like "users/5" goes on to
            // the fallback.
            if (!extension(name).empty()) return fail(Error::Status(404, "nicht gefunden"));
            name = "index.html";
            data = files.readIfValid(name);
            if (!data) return fail(Error::Status(404, "nicht gefunden"));
        }
        // Tested before the path, so a request under /assets/ that fell back to index.html is not
        // cached for a year.
        if (name == "index.html") {
            ctx.res.headers.Set("Cache-Control", "no-store, must-revalidate");
        } else if (ctx.req.path.starts_with("/assets/")) {
            // 31536000 seconds are 365 days. Browsers may keep such a file without asking again,
            // so changed content needs a new file name.
            ctx.res.headers.Set("Cache-Control", "public, max-age=31536000, immutable");
        } else {
            ctx.res.headers.Set("Cache-Control", "public, max-age=3600");
        }
        ctx.res.headers.Set("Content-Type", mimeType(name));
        ctx.res.status = 200;
        ctx.res.SetStaticBody(*data);
        return {};
    };
}

}  // namespace uploader::api
