#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "domain/api_key.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

class APIKeyRepository {
public:
    explicit APIKeyRepository(Database& db) : db_(db) {}

    // A plain insert of every column as given. Sets ID and, when empty, CreatedAt/UpdatedAt.
    Status Create(domain::APIKey& key);
    // The unrevoked key with this hash, loaded with its user (roles and permissions) in one statement;
    // User stays empty when the owner row is missing. ErrNotFound when there is none or it expired.
    Result<domain::APIKey> FindActiveByHash(std::string_view keyHash);
    // Every key of every user, revoked and expired ones included, ordered by id.
    Result<std::vector<domain::APIKey>> FindAll();
    // Sets last_used_at and updated_at to now.
    Status TouchLastUsed(std::int64_t id);
    // Sets revoked; ErrNotFound when no row has this id.
    Status Revoke(std::int64_t id);

private:
    Database& db_;
};

}  // namespace uploader::storage
