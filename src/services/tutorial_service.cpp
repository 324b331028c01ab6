/*
 * Lists the tutorial steps with a user's progress, records completed steps and edits step texts.
 * All data comes from the repository, and its errors are handed on unchanged. The service keeps no
 * state of its own between calls.
 */
#include "services/tutorial_service.hpp"

#include <unordered_set>

#include "core/sentinels.hpp"
#include "storage/repositories/tutorial_repository.hpp"

namespace uploader::services {

core::Json ToJson(const StepWithProgress& s) {
    core::Json j = domain::ToJson(s.Step);
    j["completed"] = s.Completed;
    return j;
}

Result<std::vector<StepWithProgress>> TutorialService::ListSteps(std::int64_t userID) {
    auto steps = repo_->FindAllSteps();
    if (!steps) return fail(steps.error());
    // Collecting the finished IDs in a set first lets one progress query serve all steps.
    std::unordered_set<std::int64_t> done;
    if (userID != 0) {
        auto progress = repo_->FindProgress(userID);
        if (!progress) return fail(progress.error());
        for (const auto& p : *progress) done.insert(p.StepID);
    }
    std::vector<StepWithProgress> out;
    out.reserve(steps->size());
    for (auto& step : *steps) {
        // Read before the next line moves the step away.
        const bool completed = done.contains(step.ID);
        out.push_back(StepWithProgress{std::move(step), completed});
    }
    return out;
}

Status TutorialService::CompleteStep(std::int64_t userID, std::int64_t stepID) {
    // The lookup serves only to report an unknown step before anything is written.
    if (auto step = repo_->FindStepByID(stepID); !step) return fail(step.error());
    return repo_->MarkCompleted(userID, stepID);
}

Result<domain::TutorialStep> TutorialService::UpdateStep(std::int64_t stepID, const std::string& title,
                                                         const std::string& body) {
    if (title.empty()) return fail(ErrTitleEmpty);
    auto step = repo_->FindStepByID(stepID);
    if (!step) return fail(step.error());
    // Both texts are replaced; unlike the title, the body may be empty.
    step->Title = title;
    step->Body = body;
    if (auto r = repo_->SaveStep(*step); !r) return fail(r.error());
    return std::move(*step);
}

}  // namespace uploader::services
