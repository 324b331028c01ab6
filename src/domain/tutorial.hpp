/*
 * Plain records for the steps of a tutorial and for the steps users have completed, with their
 * JSON forms. A progress record ties one user to one step through UserID and StepID.
 */
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"

namespace uploader::domain {

struct TutorialStep {
    std::int64_t ID = 0;
    core::Time CreatedAt;
    core::Time UpdatedAt;
    std::int64_t Position = 0;
    std::string Slug;
    std::string Title;
    std::string Body;
    std::string CodeRef;
    bool Interactive = false;
};

struct TutorialProgress {
    std::int64_t ID = 0;
    core::Time CreatedAt;
    core::Time UpdatedAt;
    std::int64_t UserID = 0;
    std::int64_t StepID = 0;
    core::Time CompletedAt;
};

core::Json ToJson(const TutorialStep& s);
core::Json ToJson(const TutorialProgress& p);

}  // namespace uploader::domain
