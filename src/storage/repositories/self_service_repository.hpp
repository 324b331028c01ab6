#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "domain/self_service_code.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

class SelfServiceRepository {
public:
    explicit SelfServiceRepository(Database& db) : db_(db) {}

    // A single-row insert. Sets ID and, when empty, CreatedAt/UpdatedAt.
    Status Create(domain::SelfServiceCode& code);
    // Saves every column; renews UpdatedAt.
    Status Save(domain::SelfServiceCode& code);
    // Newest first.
    Result<std::vector<domain::SelfServiceCode>> FindAll();
    // Active codes by ascending id.
    Result<std::vector<domain::SelfServiceCode>> FindActive();
    Result<domain::SelfServiceCode> FindByID(std::int64_t id);
    // ErrNotFound when no row was deleted.
    Status Delete(std::int64_t id);

private:
    Database& db_;
};

}  // namespace uploader::storage
