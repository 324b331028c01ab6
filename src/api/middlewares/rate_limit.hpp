#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "http/router.hpp"

namespace uploader::api {

// A fixed-window counter per key: a window opens with the first request after the previous one has
// expired and lasts 60 seconds. Entries are swept only when a new window opens while the map holds
// more than 10,000 keys.
class FixedWindowLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Decision {
        bool allowed = true;
        std::int64_t retryAfterSeconds = 0;  // 1..61 when refused
    };

    explicit FixedWindowLimiter(std::int64_t limitPerMinute, Clock now = SteadyNow());

    static Clock SteadyNow() {
        return [] { return std::chrono::steady_clock::now(); };
    }

    // Counts one request of key (refused ones too) and decides.
    Decision Hit(const std::string& key);
    std::size_t Size() const;

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        std::int64_t count = 0;
    };

    std::int64_t limit_;
    Clock now_;
    mutable std::mutex mu_;
    std::map<std::string, Window, std::less<>> windows_;
};

// Keyed by the client address; 429 "Zu viele Anfragen — bitte kurz warten." with Retry-After.
// A limit of 0 or less lets everything through.
http::Handler IPRateLimit(std::int64_t limitPerMinute, FixedWindowLimiter::Clock now = FixedWindowLimiter::SteadyNow());

// Keyed by the first 8 bytes of the SHA-256 of the X-API-Key header (16 hex digits); requests without
// the header are not counted. 429 "Rate-Limit überschritten — bitte später erneut versuchen".
http::Handler APIKeyRateLimit(std::int64_t limitPerMinute,
                              FixedWindowLimiter::Clock now = FixedWindowLimiter::SteadyNow());

// The limiter key of an X-API-Key value.
std::string APIKeyLimitKey(std::string_view header);

}  // namespace uploader::api
