/*
 * Builds the JSON object of a self-service code field by field, which keeps PasswordHash out; a
 * code without an expiry gets a null expires_at.
 */
#include "domain/self_service_code.hpp"

#include "domain/json_forms.hpp"

namespace uploader::domain {

core::Json ToJson(const SelfServiceCode& c) {
    core::Json j = core::Json::object();
    j["id"] = c.ID;
    j["created_at"] = TimeJson(c.CreatedAt);
    j["updated_at"] = TimeJson(c.UpdatedAt);
    j["label"] = c.Label;
    j["base_target_dir"] = c.BaseTargetDir;
    j["link_ttl_hours"] = c.LinkTTLHours;
    j["active"] = c.Active;
    j["expires_at"] = TimeJson(c.ExpiresAt);
    return j;
}

}  // namespace uploader::domain
