#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "domain/tutorial.hpp"

namespace uploader::storage {
class TutorialRepository;
}

namespace uploader::services {

struct StepWithProgress {
    domain::TutorialStep Step;
    bool Completed = false;
};

// Every key of the step at the same level, then "completed".
core::Json ToJson(const StepWithProgress& s);

class TutorialService {
public:
    explicit TutorialService(std::shared_ptr<storage::TutorialRepository> repo) : repo_(std::move(repo)) {}

    // All steps in position order; userID 0 means no user (nothing completed).
    Result<std::vector<StepWithProgress>> ListSteps(std::int64_t userID);
    // ErrNotFound for an unknown step; completing twice keeps one row with the later time.
    Status CompleteStep(std::int64_t userID, std::int64_t stepID);
    // ErrTitleEmpty for an empty title (checked first), ErrNotFound for an unknown step.
    Result<domain::TutorialStep> UpdateStep(std::int64_t stepID, const std::string& title, const std::string& body);

private:
    std::shared_ptr<storage::TutorialRepository> repo_;
};

}  // namespace uploader::services
