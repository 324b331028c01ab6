// Users with their roles and permissions, loaded in one joined query ordered by user, role and
// permission. Creating a user and its role links, changing roles, and deleting a user with its keys
// and links each run in one transaction.
#include "storage/repositories/user_repository.hpp"

#include <fmt/format.h>

namespace uploader::storage {

namespace userload {

// The three tables share column names such as id, created_at and description, so each column gets
// a prefixed alias. UserFrom and AddRow read by these aliases, which must change together with
// them.
const char* const Columns =
    "u.id AS u_id, u.created_at AS u_created_at, u.updated_at AS u_updated_at, u.username AS u_username, "
    "u.email AS u_email, u.password_hash AS u_password_hash, u.first_name AS u_first_name, "
    "u.last_name AS u_last_name, u.is_system AS u_is_system, u.active AS u_active, "
    "u.last_login_at AS u_last_login_at, "
    "r.id AS r_id, r.created_at AS r_created_at, r.updated_at AS r_updated_at, r.name AS r_name, "
    "r.description AS r_description, "
    "p.id AS p_id, p.created_at AS p_created_at, p.updated_at AS p_updated_at, p.code AS p_code, "
    "p.description AS p_description";

// Left joins keep a user without roles, and a role without permissions, as a row with NULLs in the
// missing part. Inner joins would make such users impossible to find.
const char* const Joins =
    "LEFT JOIN user_roles ur ON ur.user_id = u.id "
    "LEFT JOIN roles r ON r.id = ur.role_id "
    "LEFT JOIN role_permissions rp ON rp.role_id = r.id "
    "LEFT JOIN permissions p ON p.id = rp.permission_id";

domain::User UserFrom(const Row& row) {
    domain::User u;
    u.ID = row.Int("u_id");
    u.CreatedAt = row.Time("u_created_at");
    u.UpdatedAt = row.Time("u_updated_at");
    u.Username = row.Text("u_username");
    u.Email = row.Text("u_email");
    u.PasswordHash = row.Text("u_password_hash");
    u.FirstName = row.Text("u_first_name");
    u.LastName = row.Text("u_last_name");
    u.IsSystem = row.Bool("u_is_system");
    u.Active = row.Bool("u_active");
    u.LastLoginAt = row.OptTime("u_last_login_at");
    // An engaged but empty list means that the roles were loaded and there are none, unlike a user
    // whose Roles is unset. AddRow dereferences it, so this must come first.
    u.Roles.emplace();
    return u;
}

// Folds one joined row into the user. It compares only with the last role added, so rows of one
// role must be adjacent; otherwise the role would appear twice.
void AddRow(domain::User& user, const Row& row) {
    if (row.IsNull("r_id")) return;
    const std::int64_t roleID = row.Int("r_id");
    if (user.Roles->empty() || user.Roles->back().ID != roleID) {
        domain::Role role;
        role.ID = roleID;
        role.CreatedAt = row.Time("r_created_at");
        role.UpdatedAt = row.Time("r_updated_at");
        role.Name = row.Text("r_name");
        role.Description = row.Text("r_description");
        role.Permissions.emplace();
        user.Roles->push_back(std::move(role));
    }
    // Checked after the role was added, so a role without permissions still appears, with an empty
    // list.
    if (row.IsNull("p_id")) return;
    user.Roles->back().Permissions->push_back(domain::Permission{row.Int("p_id"), row.Time("p_created_at"),
                                                                 row.Time("p_updated_at"), row.Text("p_code"),
                                                                 row.Text("p_description")});
}

}  // namespace userload

Result<std::int64_t> UserRepository::Count() {
    auto row = db_.Get("SELECT count(*) FROM users");
    if (!row) return fail(row.error());
    return row->Int(0);
}

Status UserRepository::Create(domain::User& user) {
    const core::Time now = core::Now();
    // Works on a copy, so a failure part-way leaves the caller's user without an ID or timestamps
    // from a transaction that did not succeed.
    domain::User staged = user;
    if (staged.CreatedAt.at == core::TimePoint{}) staged.CreatedAt = now;
    if (staged.UpdatedAt.at == core::TimePoint{}) staged.UpdatedAt = now;
    auto r = db_.Transaction([&]() -> Status {
        auto id = db_.Insert(
            "INSERT INTO users (created_at, updated_at, username, email, password_hash, first_name, last_name, "
            "is_system, active, last_login_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {staged.CreatedAt, staged.UpdatedAt, staged.Username, staged.Email, staged.PasswordHash, staged.FirstName,
             staged.LastName, staged.IsSystem, staged.Active, staged.LastLoginAt});
        if (!id) return fail(id.error());
        staged.ID = *id;
        // Roles that were never loaded are not an error: the user is created without role links.
        if (!staged.Roles) return {};
        for (const domain::Role& role : *staged.Roles) {
            // The conflict clause lets a role listed twice count once instead of failing the whole
            // transaction. Only role.ID is used here; the role itself is not created.
            auto link = db_.Exec("INSERT INTO user_roles (user_id, role_id) VALUES (?, ?) ON CONFLICT DO NOTHING", {staged.ID, role.ID});
            if (!link) return fail(link.error());
        }
        return {};
    });
    if (!r) return r;
    user = std::move(staged);
    return {};
}

// Runs the joined query and rebuilds the nested objects in one pass. Rows (u1, r1, p1), (u1, r1,
// p2), (u1, r2, NULL) and (u2, NULL, NULL) become u1 with r1 holding p1 and p2 and r2 holding
// nothing, then u2 without roles. The where text goes into the SQL as it is, so it must be a fixed
// fragment, with values passed in params.
Result<std::vector<domain::User>> UserRepository::load(std::string_view where, const Params& params) {
    const std::string sql = fmt::format("SELECT {} FROM users u {} {} ORDER BY u.id, r.id, p.id", userload::Columns,
                                        userload::Joins, where);
    auto rows = db_.Query(sql, params);
    if (!rows) return fail(rows.error());
    std::vector<domain::User> users;
    for (const Row& row : *rows) {
        // A new user starts when the id differs from the last one, which is correct only because
        // the query orders by u.id first.
        if (users.empty() || users.back().ID != row.Int("u_id")) users.push_back(userload::UserFrom(row));
        userload::AddRow(users.back(), row);
    }
    return users;
}

Result<domain::User> UserRepository::FindByID(std::int64_t id) {
    auto users = load("WHERE u.id = ?", {id});
    if (!users) return fail(users.error());
    // An empty list is a successful query for load, so the single-user lookups turn it into
    // ErrNotFound themselves.
    if (users->empty()) return fail(ErrNotFound);
    return std::move(users->front());
}

Result<domain::User> UserRepository::FindByUsername(std::string_view username) {
    auto users = load("WHERE u.username = ?", {username});
    if (!users) return fail(users.error());
    if (users->empty()) return fail(ErrNotFound);
    return std::move(users->front());
}

Result<std::vector<domain::User>> UserRepository::FindAll() { return load("", {}); }

Status UserRepository::Save(domain::User& user) {
    const core::Time now = core::Now();
    auto changed = db_.Exec(
        "UPDATE users SET created_at = ?, updated_at = ?, username = ?, email = ?, password_hash = ?, first_name = ?, "
        "last_name = ?, is_system = ?, active = ?, last_login_at = ? WHERE id = ?",
        {user.CreatedAt, now, user.Username, user.Email, user.PasswordHash, user.FirstName, user.LastName,
         user.IsSystem, user.Active, user.LastLoginAt, user.ID});
    if (!changed) return fail(changed.error());
    if (*changed == 0) return fail(ErrNotFound);
    // The caller's object gets the new time only once a row was updated, so after an error it
    // still shows its earlier value.
    user.UpdatedAt = now;
    return {};
}

Status UserRepository::SetRoles(const domain::User& user, const std::vector<domain::Role>& roles) {
    return db_.Transaction([&]() -> Status {
        // Old links go first, so roles missing from the new list disappear; an empty list leaves
        // the user with no roles. The Roles held in the passed user are not changed.
        auto removed = db_.Exec("DELETE FROM user_roles WHERE user_id = ?", {user.ID});
        if (!removed) return fail(removed.error());
        for (const domain::Role& role : roles) {
            auto link = db_.Exec("INSERT INTO user_roles (user_id, role_id) VALUES (?, ?) ON CONFLICT DO NOTHING", {user.ID, role.ID});
            if (!link) return fail(link.error());
        }
        return {};
    });
}

Status UserRepository::Delete(std::int64_t id) {
    return db_.Transaction([&]() -> Status {
        // Dependent rows are removed before the user row, so no key or role link refers to a user
        // that is already gone.
        if (auto r = db_.Exec("DELETE FROM api_keys WHERE user_id = ?", {id}); !r) return fail(r.error());
        if (auto r = db_.Exec("DELETE FROM user_roles WHERE user_id = ?", {id}); !r) return fail(r.error());
        auto deleted = db_.Exec("DELETE FROM users WHERE id = ?", {id});
        if (!deleted) return fail(deleted.error());
        // Known only after the last statement. Returning a failure from the callback makes the
        // transaction undo the two deletes above as well.
        if (*deleted == 0) return fail(ErrNotFound);
        return {};
    });
}

}  // namespace uploader::storage
