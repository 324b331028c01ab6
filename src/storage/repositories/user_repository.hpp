#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "domain/user.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

class UserRepository {
public:
    explicit UserRepository(Database& db) : db_(db) {}

    // Number of all accounts, the system account included.
    Result<std::int64_t> Count();
    // Inserts the user (every column as given) and links the loaded roles by their ids, in one
    // transaction. Sets ID and, when empty, CreatedAt/UpdatedAt.
    Status Create(domain::User& user);

private:
    Database& db_;
};

}  // namespace uploader::storage
