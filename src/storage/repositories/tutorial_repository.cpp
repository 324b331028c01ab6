#include "storage/repositories/tutorial_repository.hpp"

namespace uploader::storage {

Status TutorialRepository::CreateStep(domain::TutorialStep& step) {
    const core::Time now = core::Now();
    if (step.CreatedAt.at == core::TimePoint{}) step.CreatedAt = now;
    if (step.UpdatedAt.at == core::TimePoint{}) step.UpdatedAt = now;
    auto id = db_.Insert(
        "INSERT INTO tutorial_steps (created_at, updated_at, position, slug, title, body, code_ref, interactive) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {step.CreatedAt, step.UpdatedAt, step.Position, step.Slug, step.Title, step.Body, step.CodeRef,
         step.Interactive});
    if (!id) return fail(id.error());
    step.ID = *id;
    return {};
}

}  // namespace uploader::storage
