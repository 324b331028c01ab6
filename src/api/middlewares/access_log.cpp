#include "api/middlewares/access_log.hpp"

#include <chrono>

#include "api/middlewares/auth.hpp"

namespace uploader::api {

namespace {

constexpr std::string_view uploadPrefix = "/api/v1/upload/";

}  // namespace

std::string maskUploadToken(std::string_view path) {
    if (!path.starts_with(uploadPrefix)) return std::string(path);
    const std::string_view rest = path.substr(uploadPrefix.size());
    if (rest.empty() || rest == "tus" || rest.starts_with("tus/")) return std::string(path);
    const auto slash = rest.find('/');
    std::string out = std::string(uploadPrefix) + "\u2026";
    if (slash != std::string_view::npos) out += rest.substr(slash);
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
        int status = 0;
        if (!result) {
            const Error* withStatus = findStatus(result.error());
            status = withStatus ? withStatus->status() : 500;
        }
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
