#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "domain/user.hpp"

namespace uploader::storage {
class UserRepository;
class RoleRepository;
}  // namespace uploader::storage

namespace uploader::services {

struct NewUser {
    std::string Username;
    std::string Email;
    std::string Password;
    std::string FirstName;
    std::string LastName;
    std::vector<std::string> Roles;  // role names
};

// Trims Unicode white space, lower-cases, then requires 3-32 characters of a-z, 0-9, _ and -;
// ErrInvalidUsername otherwise.
Result<std::string> normalizeUsername(std::string_view username);

// The escalation rule: the caller must hold every permission of every requested role.
// No caller, or a missing permission: ErrPrivilegeEscalation.
Status ensureNoEscalation(const domain::User* caller, const std::vector<domain::Role>& roles);

// Users and roles. Holds no state of its own.
class UserService {
public:
    UserService(std::shared_ptr<storage::UserRepository> users, std::shared_ptr<storage::RoleRepository> roles)
        : users_(std::move(users)), roles_(std::move(roles)) {}

    Result<domain::User> CreateUser(const domain::User* caller, const NewUser& input);
    Result<domain::User> UpdateUserRoles(const domain::User* caller, std::int64_t targetID,
                                         const std::vector<std::string>& roleNames);
    Status DeleteUser(std::int64_t id);

    Result<std::vector<domain::User>> ListUsers();
    Result<domain::User> GetUser(std::int64_t id);
    Result<std::vector<domain::Role>> ListRoles();

private:
    // Roles with permissions in the given order; an unknown name is "unbekannte Rolle: <name>".
    Result<std::vector<domain::Role>> resolveRoles(const std::vector<std::string>& names);

    std::shared_ptr<storage::UserRepository> users_;
    std::shared_ptr<storage::RoleRepository> roles_;
};

}  // namespace uploader::services
