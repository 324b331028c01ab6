#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"

namespace uploader::domain {

struct Permission {
    std::int64_t ID = 0;
    core::Time CreatedAt;
    core::Time UpdatedAt;
    std::string Code;
    std::string Description;
};

struct Role {
    std::int64_t ID = 0;
    core::Time CreatedAt;
    core::Time UpdatedAt;
    std::string Name;
    std::string Description;
    // Empty optional: not loaded (JSON null); an empty list: loaded, none linked.
    std::optional<std::vector<Permission>> Permissions;
};

struct User {
    std::int64_t ID = 0;
    core::Time CreatedAt;
    core::Time UpdatedAt;
    std::string Username;
    std::string Email;
    std::string PasswordHash;  // never serialised
    std::string FirstName;
    std::string LastName;
    bool IsSystem = false;
    bool Active = false;
    std::optional<core::Time> LastLoginAt;
    // Empty optional: not loaded (JSON null); an empty list: loaded, none held.
    std::optional<std::vector<Role>> Roles;

    // "First Last", or whichever of the two is set; no trimming.
    std::string FullName() const;
    // Exact, case-sensitive match against the permissions of the loaded roles.
    bool HasPermission(std::string_view code) const;
    // Codes of all loaded roles' permissions, role by role, each once. Empty when the user holds none
    // (serialise that as null).
    std::vector<std::string> PermissionCodes() const;
    std::vector<std::string> RoleNames() const;
};

core::Json ToJson(const Permission& p);
core::Json ToJson(const Role& r);
core::Json ToJson(const User& u);

}  // namespace uploader::domain
