#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "domain/user.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

class RoleRepository {
public:
    explicit RoleRepository(Database& db) : db_(db) {}

    // The permission with this code, inserted with the description when missing; an existing one is
    // returned unchanged (its description is not updated).
    Result<domain::Permission> EnsurePermission(std::string_view code, std::string_view description);
    // Inserts the role and links its loaded permissions by their ids, in one transaction.
    // Sets ID and, when empty, CreatedAt/UpdatedAt.
    Status Create(domain::Role& role);
    // The role with exactly this name, with its permissions; ErrNotFound when there is none.
    Result<domain::Role> FindByName(std::string_view name);
    // All roles with their permissions, ordered by id.
    Result<std::vector<domain::Role>> FindAll();

private:
    Result<std::vector<domain::Role>> load(std::string_view where, const Params& params);

    Database& db_;
};

}  // namespace uploader::storage
