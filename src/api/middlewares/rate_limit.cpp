/*
 * Limits requests per key and minute. Both public handlers go through limited() and differ only in
 * message and in how the key is taken from the request; it asks its limiter for a decision and
 * either passes the request on or answers 429. Each call with a positive limit creates a limiter
 * of its own, so routes share a budget only when they are given the same handler.
 */
#include "api/middlewares/rate_limit.hpp"

#include <memory>

#include <openssl/evp.h>

#include "core/random.hpp"

namespace uploader::api {

namespace {

constexpr auto kWindow = std::chrono::seconds(60);
constexpr std::size_t kSweepAbove = 10000;

http::Handler limited(std::int64_t limit, FixedWindowLimiter::Clock now, std::string message,
                      std::function<std::string(const http::Context&)> keyOf) {
    if (limit <= 0) return [](http::Context& ctx) { return ctx.Next(); };
    auto limiter = std::make_shared<FixedWindowLimiter>(limit, std::move(now));
    return [limiter, message = std::move(message), keyOf = std::move(keyOf)](http::Context& ctx) -> Status {
        const std::string key = keyOf(ctx);
        if (key.empty()) return ctx.Next();
        const auto decision = limiter->Hit(key);
        if (!decision.allowed) {
            ctx.res.headers.Set("Retry-After", std::to_string(decision.retryAfterSeconds));
            return fail(Error::Status(429, message));
        }
        return ctx.Next();
    };
}

}  // namespace

FixedWindowLimiter::FixedWindowLimiter(std::int64_t limitPerMinute, Clock now)
    : limit_(limitPerMinute), now_(std::move(now)) {}

FixedWindowLimiter::Decision FixedWindowLimiter::Hit(const std::string& key) {
    const auto now = now_();
    std::unique_lock lock(mu_);
    auto it = windows_.find(key);
    if (it == windows_.end() || now - it->second.start >= kWindow) {
        if (windows_.size() > kSweepAbove) {
            std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start >= kWindow; });
        }
        // Looked up anew because the sweep may have erased the expired entry that the iterator
        // points to. The first request passes without a comparison, which fits because limited()
        // makes limiters only for limits of 1 or more.
        windows_[key] = Window{now, 1};
        return {};
    }
    const std::int64_t count = ++it->second.count;
    const auto elapsed = now - it->second.start;
    // Count and elapsed time are copied out first, because after unlocking another thread may
    // change or sweep the entry.
    lock.unlock();
    if (count <= limit_) return {};
    // Rounded down with one second added, so the wait given outlasts the window: after 12.4 s, the
    // remaining 47.6 s become 47 and the answer is 48.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(kWindow - elapsed);
    return {false, left.count() + 1};
}

std::size_t FixedWindowLimiter::Size() const {
    std::lock_guard lock(mu_);
    return windows_.size();
}

std::string APIKeyLimitKey(std::string_view header) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(header.data(), header.size(), digest, &len, EVP_sha256(), nullptr);
    // Eight of the digest's 32 bytes are kept, so the limiter's map does not hold the header value
    // itself.
    return core::Hex(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

http::Handler IPRateLimit(std::int64_t limitPerMinute, FixedWindowLimiter::Clock now) {
    return limited(limitPerMinute, std::move(now), "Zu viele Anfragen — bitte kurz warten.",
                   [](const http::Context& ctx) { return ctx.req.clientIP; });
}

http::Handler APIKeyRateLimit(std::int64_t limitPerMinute, FixedWindowLimiter::Clock now) {
    return limited(limitPerMinute, std::move(now), "Rate-Limit überschritten — bitte später erneut versuchen",
                   [](const http::Context& ctx) {
                       const std::string_view header = ctx.req.Header("X-API-Key");
                       return header.empty() ? std::string() : APIKeyLimitKey(header);
                   });
}

}  // namespace uploader::api
