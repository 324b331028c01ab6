// First-start data: the settings row, permissions, the roles admin, user and system, the system user
// and the admin account. Runs fully only while no user exists, so a restart never changes them; a
// generated admin password is shown once on standard output.
#include "storage/seed.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/password_hash.hpp"
#include "core/random.hpp"
#include "logging/language.hpp"
#include "storage/repositories/role_repository.hpp"
#include "storage/repositories/settings_repository.hpp"
#include "storage/repositories/tutorial_repository.hpp"
#include "storage/repositories/user_repository.hpp"

namespace uploader::storage {

namespace {

// Seeds a database from the fixed permission and role tables below. Seed first ensures the
// settings row and then branches on the number of users: with users present only
// addLaterPermissions runs, otherwise the first-start path does. That path stores permissions,
// then roles that hold them, then accounts that hold the roles. Each stage looks up the records of
// the one before by code or name, so the order cannot change.
struct PermissionSeed {
    const char* code;
    const char* description;
};

// The codes are the keys by which kRoles and kLaterPermissions refer to this table, so renaming
// one here means renaming it there too.
constexpr PermissionSeed kPermissions[] = {
    {"users:read", "User auflisten und lesen"},
    {"users:write", "User anlegen und löschen"},
    {"roles:read", "Rollen auflisten"},
    {"roles:write", "Rollenzuordnungen ändern"},
    {"tutorial:read", "Tutorial lesen"},
    {"tutorial:write", "Tutorial-Fortschritt schreiben"},
    {"edit_tutorial", "Tutorial-Schritte bearbeiten (RBAC-Demo)"},
    {"apikeys:manage", "API-Keys verwalten"},
    {"uploads:manage", "Upload-Links verwalten und Uploads einsehen"},
    {"selfservice:manage", "Startseiten-Passwörter verwalten"},
    {"security:manage", "Sicherheitseinstellungen und gesperrte IPs verwalten"},
    {"metrics:read", "Prometheus-Metriken abrufen"},
};

struct RoleSeed {
    const char* name;
    const char* description;
    std::vector<const char*> permissions;  // empty: all, in table order
};

// Seed looks up "system" and "admin" by name when it creates the accounts, so these two entries
// must keep their names.
const RoleSeed kRoles[] = {
    {"admin", "Voller Zugriff auf alle Funktionen", {}},
    {"user", "Standard-Benutzer", {"tutorial:read", "tutorial:write"}},
    {"system", "Interne Prozesse ohne User-Kontext", {"tutorial:read"}},
};

constexpr std::size_t kMinAdminPasswordBytes = 10;

// Permissions that came after the first release. An installation seeded before one of them existed
// gets it once, for its admin role, which has full access; afterwards the row exists and an operator's
// change of the role stays as it is.
constexpr const char* kLaterPermissions[] = {"metrics:read"};

// The permission row itself records that the grant was made: where it exists, the code is skipped,
// even if the admin role no longer holds it.
Status addLaterPermissions(Database& db) {
    RoleRepository roles(db);
    for (const char* code : kLaterPermissions) {
        auto existing = db.Query("SELECT id FROM permissions WHERE code = ?", {code});
        if (!existing) return fail(existing.error());
        if (!existing->empty()) continue;
        // The result is used without comparing it to the end, so every code in kLaterPermissions
        // must also be in kPermissions. The string_view makes this a comparison of text rather
        // than of pointers.
        const auto seed = std::find_if(std::begin(kPermissions), std::end(kPermissions),
                                       [code](const PermissionSeed& p) { return std::string_view(p.code) == code; });
        // Together, so that a stop in between cannot leave the row without its grant for good.
        auto r = db.Transaction([&]() -> Status {
            auto added = roles.EnsurePermission(code, seed->description);
            if (!added) return fail(added.error());
            // The role id comes from the SELECT, the permission id from the parameter. If there is
            // no role named admin, no row is inserted and the statement still succeeds.
            auto granted = db.Exec(
                "INSERT INTO role_permissions (role_id, permission_id) SELECT id, ? FROM roles WHERE name = 'admin'", {added->ID});
            if (!granted) return fail(granted.error());
            return {};
        });
        if (!r) return fail(wrap(fmt::format("permission {}", code), r.error()));
    }
    return {};
}

std::string adminBanner(const std::string& password) {
    const std::string rule(56, '=');
    return fmt::format("\n{}\n  {}\n  {} admin\n  {} {}\n  {}\n{}\n\n", rule,
                       logging::T("First run: ADMIN account created", "Erstes Seeding: ADMIN-Zugang angelegt"),
                       logging::T("Username:", "Benutzer:"), logging::T("Password:", "Passwort:"), password,
                       logging::T("(Write this down - it is not shown again.)",
                                  "(Bitte notieren - wird nicht erneut angezeigt.)"),
                       rule);
}

// Only the hash of the password goes into the user record. errorContext labels a failure to store
// the user; a hashing error is passed on as it is.
Status createAccount(UserRepository& users, const std::string& username, const std::string& firstName, bool isSystem,
                     const std::string& password, const domain::Role& role, std::string_view errorContext) {
    auto hash = core::HashPassword(password);
    if (!hash) return fail(hash.error());
    domain::User user;
    user.Username = username;
    // The address is derived from the username, for example admin@localhost, so the seeded
    // accounts do not collide on the unique email index.
    user.Email = username + "@localhost";
    user.PasswordHash = *hash;
    user.FirstName = firstName;
    user.IsSystem = isSystem;
    user.Active = true;
    user.Roles = std::vector<domain::Role>{role};
    if (auto r = users.Create(user); !r) return fail(wrap(errorContext, r.error()));
    return {};
}

}  // namespace

Status Seed(Database& db, const SeedOptions& options) { return Seed(db, options, STDOUT_FILENO); }

Status Seed(Database& db, const SeedOptions& options, int outFd) {
    SettingsRepository settings(db);
    // Runs at every start, before the user count is looked at.
    if (auto r = settings.EnsureDefault(); !r) return fail(wrap("einstellungen initialisieren", r.error()));

    UserRepository users(db);
    auto count = users.Count();
    if (!count) return fail(count.error());
    if (*count > 0) return addLaterPermissions(db);

    // Checked before any permission, role or account is written, and only on a first start. An
    // empty value passes because it asks for a generated password.
    if (!options.adminInitialPassword.empty() && options.adminInitialPassword.size() < kMinAdminPasswordBytes) {
        return fail(
            "admin_initial_password ist zu kurz (min. 10 Zeichen) — bitte in der config.json ändern oder das Feld "
            "leeren, dann wird ein sicheres Passwort erzeugt");
    }

    RoleRepository roles(db);
    // all keeps the table's order for a role that gets everything; byCode serves the roles that
    // name their permissions.
    std::vector<domain::Permission> all;
    std::map<std::string, domain::Permission> byCode;
    for (const auto& p : kPermissions) {
        auto ensured = roles.EnsurePermission(p.code, p.description);
        if (!ensured) return fail(wrap(fmt::format("permission {}", p.code), ensured.error()));
        all.push_back(*ensured);
        byCode.emplace(p.code, *ensured);
    }

    std::map<std::string, domain::Role> created;
    for (const auto& seed : kRoles) {
        // A first start that broke off after creating a role must not block every later start.
        auto existing = roles.FindByName(seed.name);
        if (existing) {
            created.emplace(seed.name, *existing);
            continue;
        }
        // Only "not found" leads to creating the role. Any other error stops the seeding, as it
        // says nothing about whether the role exists.
        if (!is(existing.error(), ErrNotFound)) return fail(wrap(fmt::format("rolle {}", seed.name), existing.error()));
        domain::Role role;
        role.Name = seed.name;
        role.Description = seed.description;
        if (seed.permissions.empty()) {
            role.Permissions = all;
        } else {
            // Permissions is an optional list, so it must be given an empty value before codes can
            // be appended. at() throws for a code that is not in kPermissions.
            role.Permissions.emplace();
            for (const char* code : seed.permissions) role.Permissions->push_back(byCode.at(code));
        }
        if (auto r = roles.Create(role); !r) return fail(wrap(fmt::format("rolle {}", seed.name), r.error()));
        created.emplace(seed.name, role);
    }

    // The random password of the system account is neither printed nor returned; only its hash is
    // stored.
    if (auto r = createAccount(users, "system", "System", true, core::RandomSecret(32), created.at("system"),
                               "system-user");
        !r) {
        return r;
    }

    const bool generated = options.adminInitialPassword.empty();
    const std::string adminPassword = generated ? core::RandomSecret(12) : options.adminInitialPassword;
    if (auto r = createAccount(users, "admin", "Administrator", false, adminPassword, created.at("admin"),
                               "admin-user");
        !r) {
        return r;
    }
    // Printed after the account is stored, so the block does not announce a password for an
    // account that could not be created.
    if (generated) core::WriteAll(outFd, adminBanner(adminPassword));

    // Reached only on a first start, so switching demo mode on later does not add the tutorial to
    // a database that has users.
    if (options.demoMode) {
        if (auto r = seedTutorial(db); !r) return r;
    }
    return {};
}

// Steps are inserted without looking for existing ones. Repeating a slug violates the unique index
// on tutorial_steps, so this is meant to run once per database.
Status seedTutorial(Database& db) {
    TutorialRepository repo(db);
    for (domain::TutorialStep& step : TutorialSteps()) {
        if (auto r = repo.CreateStep(step); !r) return fail(wrap("tutorial seeden", r.error()));
    }
    return {};
}

}  // namespace uploader::storage
