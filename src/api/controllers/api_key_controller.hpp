#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/time.hpp"
#include "http/router.hpp"

namespace uploader::services {
class APIKeyService;
}

namespace uploader::api {

// Longest validity a key can be given, in days; later instants are beyond what the clock can hold.
inline constexpr std::int64_t MaxKeyValidityDays = 36500;

// now plus that many calendar days at the same local clock time; no expiry for days <= 0.
// A 422 error above MaxKeyValidityDays.
Result<std::optional<core::Time>> keyExpiry(const core::Time& now, std::int64_t days);

class APIKeyController {
public:
    explicit APIKeyController(std::shared_ptr<services::APIKeyService> apiKeys) : apiKeys_(std::move(apiKeys)) {}

    // GET /api/v1/apikeys
    Status List(http::Context& ctx) const;
    // POST /api/v1/apikeys
    Status Create(http::Context& ctx) const;
    // DELETE /api/v1/apikeys/:id
    Status Revoke(http::Context& ctx) const;

private:
    std::shared_ptr<services::APIKeyService> apiKeys_;
};

}  // namespace uploader::api
