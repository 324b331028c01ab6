#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "domain/user.hpp"

namespace uploader::domain {

inline constexpr const char* ScopeRead = "read";
inline constexpr const char* ScopeReadWrite = "readwrite";

struct APIKey {
    std::int64_t ID = 0;
    core::Time CreatedAt;
    core::Time UpdatedAt;
    std::string Name;
    std::string KeyHash;  // never serialised
    std::string Prefix;
    // The key's first characters, enough to tell keys apart in a list; empty for keys made before it
    // was kept.
    std::string DisplayPrefix;
    std::int64_t UserID = 0;
    std::shared_ptr<domain::User> User;  // loaded on demand; never serialised
    std::string Scope;
    std::optional<core::Time> LastUsedAt;
    std::optional<core::Time> ExpiresAt;
    bool Revoked = false;

    bool IsReadOnly() const { return Scope == ScopeRead; }
};

core::Json ToJson(const APIKey& k);

}  // namespace uploader::domain
