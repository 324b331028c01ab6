/*
 * Plain records for a blocked address with its expiry and for a logged security event, with their
 * JSON forms. Whether a block still holds is worked out from ExpiresAt at the time of asking; no
 * stored flag has to be updated.
 */
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"

namespace uploader::domain {

struct BlockedIP {
    std::int64_t ID = 0;
    core::Time CreatedAt;
    core::Time UpdatedAt;
    std::string IP;
    std::string Reason;
    core::Time ExpiresAt;

    // Strictly before ExpiresAt: a block ends at the instant it expires.
    bool IsActive(const core::Time& now) const { return now < ExpiresAt; }
    // Reads the clock on every call; pass one now to the other overload when several blocks must
    // be judged at the same instant.
    bool IsActive() const { return IsActive(core::Now()); }
};

struct SecurityEvent {
    std::int64_t ID = 0;
    core::Time CreatedAt;
    std::string IP;
    std::string Kind;
    std::string Detail;
};

core::Json ToJson(const BlockedIP& b);
core::Json ToJson(const SecurityEvent& e);

}  // namespace uploader::domain
