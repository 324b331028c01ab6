/*
 * Builds the JSON objects for blocked addresses and security events. The keys are written out by
 * hand, so a new struct field appears in the output only once it is added here too.
 */
#include "domain/security.hpp"

#include "domain/json_forms.hpp"

namespace uploader::domain {

core::Json ToJson(const BlockedIP& b) {
    core::Json j = core::Json::object();
    j["id"] = b.ID;
    j["created_at"] = TimeJson(b.CreatedAt);
    j["updated_at"] = TimeJson(b.UpdatedAt);
    j["ip"] = b.IP;
    j["reason"] = b.Reason;
    j["expires_at"] = TimeJson(b.ExpiresAt);
    return j;
}

core::Json ToJson(const SecurityEvent& e) {
    core::Json j = core::Json::object();
    j["id"] = e.ID;
    j["created_at"] = TimeJson(e.CreatedAt);
    j["ip"] = e.IP;
    j["kind"] = e.Kind;
    j["detail"] = e.Detail;
    return j;
}

}  // namespace uploader::domain
