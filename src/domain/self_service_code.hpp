#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"

namespace uploader::domain {

struct SelfServiceCode {
    std::int64_t ID = 0;
    core::Time CreatedAt;
    core::Time UpdatedAt;
    std::string Label;
    std::string PasswordHash;  // never serialised
    std::string BaseTargetDir;
    std::int64_t LinkTTLHours = 0;
    bool Active = false;
    std::optional<core::Time> ExpiresAt;

    // Active and, if it has an expiry, strictly before it.
    bool IsUsable(const core::Time& now) const { return Active && (!ExpiresAt || now < *ExpiresAt); }
    bool IsUsable() const { return IsUsable(core::Now()); }
};

core::Json ToJson(const SelfServiceCode& c);

}  // namespace uploader::domain
