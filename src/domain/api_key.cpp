/*
 * Builds the JSON object for an API key, with its four instants converted by TimeJson. Fields are
 * copied one by one, so a new one stays out until added here.
 */
#include "domain/api_key.hpp"

#include "domain/json_forms.hpp"

namespace uploader::domain {

core::Json ToJson(const APIKey& k) {
    core::Json j = core::Json::object();
    j["id"] = k.ID;
    j["created_at"] = TimeJson(k.CreatedAt);
    j["updated_at"] = TimeJson(k.UpdatedAt);
    j["name"] = k.Name;
    j["prefix"] = k.Prefix;
    j["display_prefix"] = k.DisplayPrefix;
    j["user_id"] = k.UserID;
    j["scope"] = k.Scope;
    j["last_used_at"] = TimeJson(k.LastUsedAt);
    j["expires_at"] = TimeJson(k.ExpiresAt);
    j["revoked"] = k.Revoked;
    return j;
}

}  // namespace uploader::domain
