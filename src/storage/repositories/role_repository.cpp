/*
 * Stores roles, permissions and the table that links them. Permissions are created on their own
 * and must have ids before a role can be linked to them, so EnsurePermission comes before Create.
 * Both finders go through load, which reads roles and permissions with one joined query and folds
 * the rows back into one record per role.
 */
#include "storage/repositories/role_repository.hpp"

#include <fmt/format.h>

namespace uploader::storage {

// The insert does nothing when the code exists, and the select then reads whichever row is stored.
// The id and stamps returned are therefore right in both cases, without a separate check first.
Result<domain::Permission> RoleRepository::EnsurePermission(std::string_view code, std::string_view description) {
    const core::Time now = core::Now();
    auto inserted = db_.Exec(
        "INSERT INTO permissions (created_at, updated_at, code, description) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(code) DO NOTHING",
        {now, now, code, description});
    if (!inserted) return fail(inserted.error());
    auto row = db_.Get("SELECT id, created_at, updated_at, code, description FROM permissions WHERE code = ?", {code});
    if (!row) return fail(row.error());
    return domain::Permission{row->Int(0), row->Time(1), row->Time(2), row->Text(3), row->Text(4)};
}

Status RoleRepository::Create(domain::Role& role) {
    const core::Time now = core::Now();
    // Work happens on a copy that replaces the caller's role only after the transaction succeeds.
    // If a link insert fails, the caller's record keeps its old ID and stamps.
    domain::Role staged = role;
    if (staged.CreatedAt.at == core::TimePoint{}) staged.CreatedAt = now;
    if (staged.UpdatedAt.at == core::TimePoint{}) staged.UpdatedAt = now;
    auto r = db_.Transaction([&]() -> Status {
        auto id = db_.Insert("INSERT INTO roles (created_at, updated_at, name, description) VALUES (?, ?, ?, ?)",
                             {staged.CreatedAt, staged.UpdatedAt, staged.Name, staged.Description});
        if (!id) return fail(id.error());
        staged.ID = *id;
        // Permissions not loaded means there is nothing to link; the role row is still committed.
        if (!staged.Permissions) return {};
        for (const domain::Permission& p : *staged.Permissions) {
            auto link = db_.Exec("INSERT INTO role_permissions (role_id, permission_id) VALUES (?, ?)", {staged.ID, p.ID});
            if (!link) return fail(link.error());
        }
        return {};
    });
    if (!r) return r;
    role = std::move(staged);
    return {};
}

// Yields one row per role and permission, and starts a new role when the id differs from the last
// one. This relies on ORDER BY r.id keeping a role's rows together. Role 1 with permissions 4 and
// 7 plus role 2 with none gives three rows and two roles. The where text goes into the SQL as it
// stands, so values belong in params.
Result<std::vector<domain::Role>> RoleRepository::load(std::string_view where, const Params& params) {
    const std::string sql = fmt::format(
        "SELECT r.id, r.created_at, r.updated_at, r.name, r.description, p.id, p.created_at, p.updated_at, p.code, "
        "p.description FROM roles r LEFT JOIN role_permissions rp ON rp.role_id = r.id "
        "LEFT JOIN permissions p ON p.id = rp.permission_id {} ORDER BY r.id, p.id",
        where);
    auto rows = db_.Query(sql, params);
    if (!rows) return fail(rows.error());
    std::vector<domain::Role> roles;
    for (const Row& row : *rows) {
        if (roles.empty() || roles.back().ID != row.Int(0)) {
            domain::Role role;
            role.ID = row.Int(0);
            role.CreatedAt = row.Time(1);
            role.UpdatedAt = row.Time(2);
            role.Name = row.Text(3);
            role.Description = row.Text(4);
            // Marks the permissions as loaded, so a role without any has an empty list and not an
            // unset one.
            role.Permissions.emplace();
            roles.push_back(std::move(role));
        }
        // The left join keeps roles without permissions, as a row whose permission columns are
        // null.
        if (row.IsNull(5)) continue;
        roles.back().Permissions->push_back(
            domain::Permission{row.Int(5), row.Time(6), row.Time(7), row.Text(8), row.Text(9)});
    }
    return roles;
}

Result<domain::Role> RoleRepository::FindByName(std::string_view name) {
    auto roles = load("WHERE r.name = ?", {name});
    if (!roles) return fail(roles.error());
    if (roles->empty()) return fail(ErrNotFound);
    return std::move(roles->front());
}

Result<std::vector<domain::Role>> RoleRepository::FindAll() { return load("", {}); }

}  // namespace uploader::storage
