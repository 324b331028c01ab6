#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "domain/tutorial.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

class TutorialRepository {
public:
    explicit TutorialRepository(Database& db) : db_(db) {}

    // Inserts a step with every column as given. Sets ID and, when empty, CreatedAt/UpdatedAt.
    Status CreateStep(domain::TutorialStep& step);
    // ErrNotFound when there is no such step.
    Result<domain::TutorialStep> FindStepByID(std::int64_t id);
    // All steps ordered by position (then id, so equal positions keep a stable order).
    Result<std::vector<domain::TutorialStep>> FindAllSteps();
    // All progress rows of this user.
    Result<std::vector<domain::TutorialProgress>> FindProgress(std::int64_t userID);
    // Inserts the progress row, or moves completed_at/updated_at of the existing one (idx_user_step),
    // in one statement.
    Status MarkCompleted(std::int64_t userID, std::int64_t stepID);
    // Writes every column of the step and sets UpdatedAt to now; ErrNotFound when the row is gone.
    Status SaveStep(domain::TutorialStep& step);

private:
    Database& db_;
};

}  // namespace uploader::storage
