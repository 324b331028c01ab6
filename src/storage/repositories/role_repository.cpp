#include "storage/repositories/role_repository.hpp"

namespace uploader::storage {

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
    domain::Role staged = role;
    if (staged.CreatedAt.at == core::TimePoint{}) staged.CreatedAt = now;
    if (staged.UpdatedAt.at == core::TimePoint{}) staged.UpdatedAt = now;
    auto r = db_.Transaction([&]() -> Status {
        auto id = db_.Insert("INSERT INTO roles (created_at, updated_at, name, description) VALUES (?, ?, ?, ?)",
                             {staged.CreatedAt, staged.UpdatedAt, staged.Name, staged.Description});
        if (!id) return fail(id.error());
        staged.ID = *id;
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

Result<std::optional<domain::Role>> RoleRepository::FindByName(std::string_view name) {
    auto row = db_.QueryRow("SELECT id, created_at, updated_at, name, description FROM roles WHERE name = ?", {name});
    if (!row) return fail(row.error());
    if (!*row) return std::optional<domain::Role>();
    domain::Role role;
    role.ID = (*row)->Int(0);
    role.CreatedAt = (*row)->Time(1);
    role.UpdatedAt = (*row)->Time(2);
    role.Name = (*row)->Text(3);
    role.Description = (*row)->Text(4);
    return std::optional<domain::Role>(std::move(role));
}

}  // namespace uploader::storage
