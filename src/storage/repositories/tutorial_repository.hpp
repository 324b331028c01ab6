#pragma once

#include "core/error.hpp"
#include "domain/tutorial.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

class TutorialRepository {
public:
    explicit TutorialRepository(Database& db) : db_(db) {}

    // Inserts a step with every column as given. Sets ID and, when empty, CreatedAt/UpdatedAt.
    Status CreateStep(domain::TutorialStep& step);

private:
    Database& db_;
};

}  // namespace uploader::storage
