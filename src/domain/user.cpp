/*
 * Answers questions about a user's name, roles and permissions and builds the JSON objects for
 * users, roles and permissions. The permission methods walk from the user's roles to each role's
 * permissions and see only what has been loaded into those optionals. The JSON forms nest the same
 * way: a user's object holds its roles, and each role holds its permissions.
 */
#include "domain/user.hpp"

#include <algorithm>

#include "domain/json_forms.hpp"

namespace uploader::domain {

// With only one name set, no space is added; with neither set, the result is empty.
std::string User::FullName() const {
    if (!FirstName.empty() && !LastName.empty()) return FirstName + " " + LastName;
    return !FirstName.empty() ? FirstName : LastName;
}

// Roles that were not loaded give false just like a missing permission, so load roles and their
// permissions before asking. Active and IsSystem play no part in the answer.
bool User::HasPermission(std::string_view code) const {
    if (!Roles) return false;
    for (const Role& role : *Roles) {
        if (!role.Permissions) continue;
        for (const Permission& p : *role.Permissions) {
            if (p.Code == code) return true;
        }
    }
    return false;
}

std::vector<std::string> User::PermissionCodes() const {
    std::vector<std::string> codes;
    if (!Roles) return codes;
    for (const Role& role : *Roles) {
        if (!role.Permissions) continue;
        for (const Permission& p : *role.Permissions) {
            // Two roles may grant the same permission; the search keeps its first place, so roles
            // with codes a, b and b, c give a, b, c.
            if (std::find(codes.begin(), codes.end(), p.Code) == codes.end()) codes.push_back(p.Code);
        }
    }
    return codes;
}

// Names come in the order of the loaded roles and are not checked for duplicates; roles not loaded
// give an empty list, the same as none held.
std::vector<std::string> User::RoleNames() const {
    std::vector<std::string> names;
    if (!Roles) return names;
    for (const Role& role : *Roles) names.push_back(role.Name);
    return names;
}

core::Json ToJson(const Permission& p) {
    core::Json j = core::Json::object();
    j["id"] = p.ID;
    j["created_at"] = TimeJson(p.CreatedAt);
    j["updated_at"] = TimeJson(p.UpdatedAt);
    j["code"] = p.Code;
    j["description"] = p.Description;
    return j;
}

core::Json ToJson(const Role& r) {
    core::Json j = core::Json::object();
    j["id"] = r.ID;
    j["created_at"] = TimeJson(r.CreatedAt);
    j["updated_at"] = TimeJson(r.UpdatedAt);
    j["name"] = r.Name;
    j["description"] = r.Description;
    // An empty array and null mean different things here, so the two cases must stay apart.
    if (r.Permissions) {
        core::Json list = core::Json::array();
        for (const Permission& p : *r.Permissions) list.push_back(ToJson(p));
        j["permissions"] = std::move(list);
    } else {
        j["permissions"] = nullptr;
    }
    return j;
}

core::Json ToJson(const User& u) {
    core::Json j = core::Json::object();
    j["id"] = u.ID;
    j["created_at"] = TimeJson(u.CreatedAt);
    j["updated_at"] = TimeJson(u.UpdatedAt);
    j["username"] = u.Username;
    j["email"] = u.Email;
    j["first_name"] = u.FirstName;
    j["last_name"] = u.LastName;
    j["is_system"] = u.IsSystem;
    j["active"] = u.Active;
    j["last_login_at"] = TimeJson(u.LastLoginAt);
    // Each role decides for itself whether its permissions are a list or null, so a loaded role
    // list may still hold null permissions.
    if (u.Roles) {
        core::Json list = core::Json::array();
        for (const Role& r : *u.Roles) list.push_back(ToJson(r));
        j["roles"] = std::move(list);
    } else {
        j["roles"] = nullptr;
    }
    return j;
}

}  // namespace uploader::domain
