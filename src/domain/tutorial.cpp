/*
 * Builds the JSON objects for tutorial steps and for a user's progress through them. Progress
 * refers to its user and step by id only, so the step's text has to come from the step's own
 * object.
 */
#include "domain/tutorial.hpp"

#include "domain/json_forms.hpp"

namespace uploader::domain {

core::Json ToJson(const TutorialStep& s) {
    core::Json j = core::Json::object();
    j["id"] = s.ID;
    j["created_at"] = TimeJson(s.CreatedAt);
    j["updated_at"] = TimeJson(s.UpdatedAt);
    j["position"] = s.Position;
    j["slug"] = s.Slug;
    j["title"] = s.Title;
    j["body"] = s.Body;
    j["code_ref"] = s.CodeRef;
    j["interactive"] = s.Interactive;
    return j;
}

core::Json ToJson(const TutorialProgress& p) {
    core::Json j = core::Json::object();
    j["id"] = p.ID;
    j["created_at"] = TimeJson(p.CreatedAt);
    j["updated_at"] = TimeJson(p.UpdatedAt);
    j["user_id"] = p.UserID;
    j["step_id"] = p.StepID;
    // CompletedAt is not optional, so this is a time text and never null.
    j["completed_at"] = TimeJson(p.CompletedAt);
    return j;
}

}  // namespace uploader::domain
