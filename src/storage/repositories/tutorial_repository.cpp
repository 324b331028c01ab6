/*
 * Stores tutorial steps and each user's progress through bound-parameter SQL on one shared
 * database handle. Reads turn result rows into domain objects, while writes take their values from
 * the caller's object and put generated values, such as the new ID, back into it after the
 * statement succeeds. Database errors are passed on unchanged, and a lookup or update that must
 * hit an existing row reports ErrNotFound when it does not.
 */
#include "storage/repositories/tutorial_repository.hpp"

namespace uploader::storage {

namespace {

// The column order is a contract with stepFrom, which reads by position: a column added or moved
// here must be moved there too.
constexpr const char* kStepColumns =
    "SELECT id, created_at, updated_at, position, slug, title, body, code_ref, interactive FROM tutorial_steps";

domain::TutorialStep stepFrom(const Row& row) {
    domain::TutorialStep s;
    s.ID = row.Int(0);
    s.CreatedAt = row.Time(1);
    s.UpdatedAt = row.Time(2);
    s.Position = row.Int(3);
    s.Slug = row.Text(4);
    s.Title = row.Text(5);
    s.Body = row.Text(6);
    s.CodeRef = row.Text(7);
    s.Interactive = row.Bool(8);
    return s;
}

}  // namespace

Status TutorialRepository::CreateStep(domain::TutorialStep& step) {
    const core::Time now = core::Now();
    // A default time point counts as not set, so a caller that supplies its own timestamps keeps
    // them.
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

Result<domain::TutorialStep> TutorialRepository::FindStepByID(std::int64_t id) {
    auto row = db_.Get(std::string(kStepColumns) + " WHERE id = ?", {id});
    if (!row) return fail(row.error());
    return stepFrom(*row);
}

Result<std::vector<domain::TutorialStep>> TutorialRepository::FindAllSteps() {
    auto rows = db_.Query(std::string(kStepColumns) + " ORDER BY position ASC, id ASC");
    if (!rows) return fail(rows.error());
    std::vector<domain::TutorialStep> steps;
    steps.reserve(rows->size());
    for (const Row& row : *rows) steps.push_back(stepFrom(row));
    return steps;
}

Result<std::vector<domain::TutorialProgress>> TutorialRepository::FindProgress(std::int64_t userID) {
    auto rows = db_.Query(
        "SELECT id, created_at, updated_at, user_id, step_id, completed_at FROM tutorial_progresses WHERE user_id = ?",
        {userID});
    if (!rows) return fail(rows.error());
    std::vector<domain::TutorialProgress> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
        // Aggregate initialisation by position: the SELECT list above and the field order of
        // TutorialProgress must stay in step.
        out.push_back(domain::TutorialProgress{row.Int(0), row.Time(1), row.Time(2), row.Int(3), row.Int(4), row.Time(5)});
    }
    return out;
}

Status TutorialRepository::MarkCompleted(std::int64_t userID, std::int64_t stepID) {
    const core::Time now = core::Now();
    // The upsert relies on a unique index over user_id and step_id. Completing a step again keeps
    // the row's id and created_at and moves only the other two times.
    auto r = db_.Exec(
        "INSERT INTO tutorial_progresses (created_at, updated_at, user_id, step_id, completed_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (user_id, step_id) DO UPDATE SET completed_at = excluded.completed_at, "
        "updated_at = excluded.updated_at",
        {now, now, userID, stepID, now});
    if (!r) return fail(r.error());
    return {};
}

Status TutorialRepository::SaveStep(domain::TutorialStep& step) {
    const core::Time now = core::Now();
    auto changed = db_.Exec(
        "UPDATE tutorial_steps SET created_at = ?, updated_at = ?, position = ?, slug = ?, title = ?, body = ?, "
        "code_ref = ?, interactive = ? WHERE id = ?",
        {step.CreatedAt, now, step.Position, step.Slug, step.Title, step.Body, step.CodeRef, step.Interactive, step.ID});
    if (!changed) return fail(changed.error());
    if (*changed == 0) return fail(ErrNotFound);
    // Set only after a row was changed, so a failed save leaves the caller's object as it was.
    step.UpdatedAt = now;
    return {};
}

}  // namespace uploader::storage
