// User accounts and their roles. Names are lower-case [a-z0-9_-], 3 to 32 characters; a caller can
// grant only permissions it holds itself, and the system user and "admin" can be neither deleted nor
// demoted.
#include "services/user_service.hpp"

#include <set>

#include "core/password_hash.hpp"
#include "core/sentinels.hpp"
#include "core/utf8.hpp"
#include "storage/repositories/role_repository.hpp"
#include "storage/repositories/user_repository.hpp"

namespace uploader::services {

namespace {

// Both length limits apply to the name after trimming and lower-casing.
constexpr std::size_t kMinUsername = 3;
constexpr std::size_t kMaxUsername = 32;
// Counted in bytes of the password exactly as given, so five two-byte UTF-8 letters reach it.
constexpr std::size_t kMinPasswordBytes = 10;
constexpr std::string_view kAdminName = "admin";

bool usernameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

}  // namespace

// Trimming comes before the length check: " Bob " becomes "bob" and passes with exactly 3, while "
// ab " is left with 2 and fails. A non-ASCII letter fails at its first byte.
Result<std::string> normalizeUsername(std::string_view username) {
    std::string name = core::ToLower(core::TrimSpace(username));
    if (name.size() < kMinUsername || name.size() > kMaxUsername) return fail(ErrInvalidUsername);
    for (const char c : name) {
        if (!usernameChar(c)) return fail(ErrInvalidUsername);
    }
    return name;
}

// Stops at the first requested permission that the caller's set of codes lacks. With a caller
// present, an empty role list passes. A role whose Permissions has no value is skipped as if it
// granted nothing, so roles must arrive with their permissions loaded.
Status ensureNoEscalation(const domain::User* caller, const std::vector<domain::Role>& roles) {
    if (caller == nullptr) return fail(ErrPrivilegeEscalation);
    const std::vector<std::string> held = caller->PermissionCodes();
    const std::set<std::string, std::less<>> set(held.begin(), held.end());
    for (const domain::Role& role : roles) {
        if (!role.Permissions) continue;
        for (const domain::Permission& p : *role.Permissions) {
            if (!set.contains(p.Code)) return fail(ErrPrivilegeEscalation);
        }
    }
    return {};
}

Result<std::vector<domain::Role>> UserService::resolveRoles(const std::vector<std::string>& names) {
    std::vector<domain::Role> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        auto role = roles_->FindByName(name);
        if (!role) {
            // Only a missing role becomes ErrUnknownRole, with the name added and the identity
            // kept for is(). Other lookup failures pass unchanged, so a storage error does not
            // look like a mistyped role.
            if (is(role.error(), ErrNotFound)) {
                return fail(Error::WithIdentity(ErrUnknownRole, std::string(ErrUnknownRole.text) + ": " + name));
            }
            return fail(role.error());
        }
        out.push_back(std::move(*role));
    }
    return out;
}

// Hashing waits until name, password length, roles and caller have passed, so a refused request
// costs no hashing and creates nothing.
Result<domain::User> UserService::CreateUser(const domain::User* caller, const NewUser& input) {
    auto username = normalizeUsername(input.Username);
    if (!username) return fail(username.error());
    if (input.Password.size() < kMinPasswordBytes) return fail(ErrPasswordTooShort);

    // A successful lookup is the failure here: the name is taken. Only ErrNotFound lets the
    // creation go on.
    auto existing = users_->FindByUsername(*username);
    if (existing) return fail(ErrUsernameTaken);
    if (!is(existing.error(), ErrNotFound)) return fail(existing.error());

    auto roles = resolveRoles(input.Roles);
    if (!roles) return fail(roles.error());
    if (auto r = ensureNoEscalation(caller, *roles); !r) return fail(r.error());

    auto hash = core::HashPassword(input.Password);
    if (!hash) return fail(wrap("passwort hashen", hash.error()));

    domain::User user;
    user.Username = *username;
    user.Email = input.Email;
    user.PasswordHash = std::move(*hash);
    user.FirstName = input.FirstName;
    user.LastName = input.LastName;
    user.Active = true;
    user.IsSystem = false;
    user.Roles = std::move(*roles);
    if (auto r = users_->Create(user); !r) return fail(r.error());
    // Relies on Create having set user.ID; an error from this read comes after the account was
    // created.
    return users_->FindByID(user.ID);
}

Result<domain::User> UserService::UpdateUserRoles(const domain::User* caller, std::int64_t targetID,
                                                  const std::vector<std::string>& roleNames) {
    auto target = users_->FindByID(targetID);
    if (!target) return fail(target.error());
    if (target->IsSystem) return fail(ErrSystemUserImmutable);
    // Refuses every role change of this account, even one that would add roles. The exact
    // comparison suits names from normalizeUsername, which are lower-case.
    if (target->Username == kAdminName) return fail(ErrAdminDemotion);

    auto roles = resolveRoles(roleNames);
    if (!roles) return fail(roles.error());
    if (auto r = ensureNoEscalation(caller, *roles); !r) return fail(r.error());
    if (auto r = users_->SetRoles(*target, *roles); !r) return fail(r.error());
    return users_->FindByID(targetID);
}

// Loads the account first because the protection depends on its stored flag and name. Both
// protected cases share one error here, unlike in UpdateUserRoles.
Status UserService::DeleteUser(std::int64_t id) {
    auto target = users_->FindByID(id);
    if (!target) return fail(target.error());
    if (target->IsSystem || target->Username == kAdminName) return fail(ErrSystemUserImmutable);
    return users_->Delete(id);
}

Result<std::vector<domain::User>> UserService::ListUsers() { return users_->FindAll(); }

Result<domain::User> UserService::GetUser(std::int64_t id) { return users_->FindByID(id); }

Result<std::vector<domain::Role>> UserService::ListRoles() { return roles_->FindAll(); }

}  // namespace uploader::services
