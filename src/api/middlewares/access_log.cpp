// The access log: one "request" record per request, written when the answer is final (after a
// streamed body too). A link token in the path is masked however the path is spelled, because the log
// must not hand out working upload links.
#include "api/middlewares/access_log.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/middlewares/auth.hpp"
#include "api/middlewares/failure_status.hpp"
#include "core/text.hpp"

namespace uploader::api {

namespace {

constexpr std::string_view linkPrefix = "/api/v1/upload/";
constexpr std::string_view tusPrefix = "/api/v1/upload/tus";

struct Span {
    std::size_t from, to;
};

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Letters, digits, "-", "_", "~" and "/": text that hides no escape, dot segment or other separator.
bool plain(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '~' || c == '/';
    });
}

// A segment as a lenient server or proxy might read it: escapes decoded (escaped escapes too, a few
// rounds deep), letters lower-cased.
std::string looseName(std::string_view segment) {
    std::string name(segment);
    for (int round = 0; round < 4 && name.find('%') != std::string::npos; ++round) {
        std::string decoded;
        for (std::size_t i = 0; i < name.size(); ++i) {
            const int hi = name[i] == '%' && i + 2 < name.size() ? core::HexDigitValue(name[i + 1]) : -1;
            const int lo = hi < 0 ? -1 : core::HexDigitValue(name[i + 2]);
            if (lo < 0) {
                decoded += name[i];
                continue;
            }
            decoded += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (decoded == name) break;
        name = std::move(decoded);
    }
    return core::AsciiLower(name);
}

// The token's segment when routing sends the path to the link route: NormalizePath only changes the
// case of letters and drops trailing "/", so offsets in it are offsets in the path.
std::optional<Span> routedToken(std::string_view path) {
    const std::string detection = http::NormalizePath(path);
    if (!detection.starts_with(linkPrefix) || detection.size() == linkPrefix.size()) return std::nullopt;
    if (detection.find('/', linkPrefix.size()) != std::string::npos) return std::nullopt;
    return Span{linkPrefix.size(), detection.size()};
}

// The raw segment that follows api/v1/upload when the path is read loosely: any case, escapes decoded,
// a backslash as "/", empty and "." segments dropped, ".." stepping back, anywhere in the path (a proxy
// may have kept its own prefix). Most such spellings reach no route, but a client that sent one still
// sent its token.
std::optional<Span> looseToken(std::string_view path) {
    std::vector<std::string> names;
    std::size_t from = 0;
    while (from < path.size()) {
        std::size_t to = from;
        while (to < path.size() && !isSeparator(path[to])) ++to;
        const std::string name = looseName(path.substr(from, to - from));
        for (std::size_t at = 0; at < name.size();) {
            std::size_t end = at;
            while (end < name.size() && !isSeparator(name[end])) ++end;
            const std::string_view part = std::string_view(name).substr(at, end - at);
            at = end + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!names.empty()) names.pop_back();
                continue;
            }
            const std::size_t n = names.size();
            if (n >= 3 && names[n - 3] == "api" && names[n - 2] == "v1" && names[n - 1] == "upload") return Span{from, to};
            names.emplace_back(part);
        }
        from = to + 1;
    }
    return std::nullopt;
}

// Paths that routing sends to the upload endpoint carry upload IDs, not link tokens. A GET of
// /api/v1/upload/tus itself reaches the link route, with "tus" as its token: no link has that one.
bool uploadEndpoint(std::string_view path) {
    const std::string detection = http::NormalizePath(path);
    const bool routed = detection == tusPrefix || detection.starts_with(std::string(tusPrefix) + "/");
    return routed && plain(path.substr(tusPrefix.size()));
}

}  // namespace

std::string maskUploadToken(std::string_view path) {
    if (uploadEndpoint(path)) return std::string(path);
    std::string out;
    // Routing reads the whole path; what follows a masked token is only read loosely.
    std::optional<Span> token = routedToken(path);
    if (!token) token = looseToken(path);
    for (; token; token = looseToken(path)) {
        out.append(path.substr(0, token->from));
        out += "\u2026";
        path.remove_prefix(token->to);
        // What follows stays when it is plain, as in /api/v1/upload/…/x; anything else may hide a token.
        if (!plain(path)) return out;
    }
    out.append(path);
    return out;
}

logging::Level levelFor(int status) {
    if (status >= 500) return logging::Level::Error;
    if (status < 400) return logging::Level::Info;
    return logging::Level::Warn;
}

std::vector<logging::Attr> toAttrs(const std::vector<std::string>& list) {
    std::vector<logging::Attr> out;
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) out.emplace_back(list[i], list[i + 1]);
    return out;
}

http::Handler AccessLog(std::shared_ptr<const logging::Logger> logger) {
    return [logger = std::move(logger)](http::Context& ctx) -> Status {
        const auto start = std::chrono::steady_clock::now();
        Status result = ctx.Next();
        const int status = failureStatus(result);
        // A request whose body is still to come is logged with its final answer.
        std::vector<std::string> fields = {"method", ctx.req.method, "path", maskUploadToken(ctx.req.path)};
        const auto user = CurrentUser(ctx);
        if (user) fields.insert(fields.end(), {"user", user->Username});
        if (logger->Enabled(logging::Level::Debug)) {
            fields.insert(fields.end(), {"query", ctx.req.rawQuery, "user_agent", std::string(ctx.req.Header("User-Agent"))});
        }
        ctx.req.whenAnswered.push_back([logger, start, status, ip = ctx.req.clientIP, fields = std::move(fields)](
                                           const http::Response& res) mutable {
            const int final = status != 0 ? status : res.status;
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            std::vector<std::string> all = {fields[0], fields[1], fields[2], fields[3], "status", std::to_string(final),
                                            "duration_ms", std::to_string(elapsed.count()), "ip", ip};
            all.insert(all.end(), fields.begin() + 4, fields.end());
            logger->Log(levelFor(final), "request", toAttrs(all));
        });
        return result;
    };
}

}  // namespace uploader::api
