#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "domain/user.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

// Accounts. Every lookup loads the roles and each role's permissions in one statement.
class UserRepository {
public:
    explicit UserRepository(Database& db) : db_(db) {}

    // Number of all accounts, the system account included.
    Result<std::int64_t> Count();
    // Inserts the user (every column as given) and links the loaded roles by their ids, in one
    // transaction. Sets ID and, when empty, CreatedAt/UpdatedAt.
    Status Create(domain::User& user);

    // ErrNotFound when there is no such user.
    Result<domain::User> FindByID(std::int64_t id);
    // Exact, case-sensitive match of the username column; ErrNotFound when there is none.
    Result<domain::User> FindByUsername(std::string_view username);
    // All users ordered by id.
    Result<std::vector<domain::User>> FindAll();

    // Writes every column of the user row (not its roles) and sets UpdatedAt to now.
    Status Save(domain::User& user);
    // Replaces the user's role assignments with exactly these roles, in one transaction.
    Status SetRoles(const domain::User& user, const std::vector<domain::Role>& roles);
    // Deletes the user's API keys, role assignments and the user row in one transaction;
    // ErrNotFound (and nothing deleted) when no user row has this id.
    Status Delete(std::int64_t id);

private:
    Result<std::vector<domain::User>> load(std::string_view where, const Params& params);

    Database& db_;
};

// Columns and joins that load users (alias u) with roles (r) and permissions (p); shared with the
// API-key lookup, which joins the same tables behind its own row.
namespace userload {
extern const char* const Columns;
extern const char* const Joins;
// Appends the role and permission of one joined row to the user (rows ordered by user, role, permission).
void AddRow(domain::User& user, const Row& row);
domain::User UserFrom(const Row& row);
}  // namespace userload

}  // namespace uploader::storage
