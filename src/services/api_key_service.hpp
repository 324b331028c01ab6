#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "domain/api_key.hpp"
#include "domain/user.hpp"

namespace uploader::storage {
class APIKeyRepository;
}

namespace uploader::services {

// Every key starts with this prefix; 43 random URL-safe characters follow.
inline constexpr std::string_view APIKeyPrefix = "upl_";
// Characters of a key kept in clear to tell keys apart: the prefix and 8 random ones (48 of 256 bits).
inline constexpr std::size_t APIKeyDisplayLength = APIKeyPrefix.size() + 8;

struct CreatedKey {
    std::string Key;  // shown exactly once
    domain::APIKey APIKey;
};

struct ValidatedKey {
    std::shared_ptr<const domain::User> User;
    domain::APIKey APIKey;
};

// SHA-256 of the full key text as 64 lower-case hex digits.
std::string hashKey(std::string_view key);

class APIKeyService {
public:
    explicit APIKeyService(std::shared_ptr<storage::APIKeyRepository> keys) : keys_(std::move(keys)) {}

    // Scope "" becomes "readwrite"; anything but "read" or "readwrite" is ErrInvalidScope.
    Result<CreatedKey> Create(std::string_view name, std::int64_t userID, std::string_view scope,
                              std::optional<core::Time> expiresAt);
    // The owner (roles and permissions loaded) and the key; ErrInvalidAPIKey for unknown, revoked or
    // expired keys and for missing or inactive owners. Marks the key as used.
    Result<ValidatedKey> Validate(std::string_view key);

    Result<std::vector<domain::APIKey>> List();
    Status Revoke(std::int64_t id);

private:
    std::shared_ptr<storage::APIKeyRepository> keys_;
};

}  // namespace uploader::services
