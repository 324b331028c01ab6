#include "storage/repositories/user_repository.hpp"

namespace uploader::storage {

Result<std::int64_t> UserRepository::Count() {
    auto row = db_.Get("SELECT count(*) FROM users");
    if (!row) return fail(row.error());
    return row->Int(0);
}

Status UserRepository::Create(domain::User& user) {
    const core::Time now = core::Now();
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
        if (!staged.Roles) return {};
        for (const domain::Role& role : *staged.Roles) {
            auto link = db_.Exec("INSERT INTO user_roles (user_id, role_id) VALUES (?, ?)", {staged.ID, role.ID});
            if (!link) return fail(link.error());
        }
        return {};
    });
    if (!r) return r;
    user = std::move(staged);
    return {};
}

}  // namespace uploader::storage
