/*
 * Keeps self-service codes, one table row per record, with no transaction since each method runs a
 * single statement. The three finders share one column list and one row reader, so they return
 * equally complete records. The password hash is stored and returned as given; hashing and
 * checking it are left to the callers.
 */
#include "storage/repositories/self_service_repository.hpp"

#include <fmt/format.h>

namespace uploader::storage {

namespace {

// codeFrom reads these by name, so their order is free, but each name it asks for must be listed
// here.
constexpr const char* kColumns =
    "id, created_at, updated_at, label, password_hash, base_target_dir, link_ttl_hours, active, expires_at";

domain::SelfServiceCode codeFrom(const Row& row) {
    domain::SelfServiceCode c;
    c.ID = row.Int("id");
    c.CreatedAt = row.Time("created_at");
    c.UpdatedAt = row.Time("updated_at");
    c.Label = row.Text("label");
    c.PasswordHash = row.Text("password_hash");
    c.BaseTargetDir = row.Text("base_target_dir");
    c.LinkTTLHours = row.Int("link_ttl_hours");
    c.Active = row.Bool("active");
    c.ExpiresAt = row.OptTime("expires_at");
    return c;
}

// Accepts the query's Result directly, so FindAll and FindActive need no error handling of their
// own.
Result<std::vector<domain::SelfServiceCode>> codes(Result<std::vector<Row>> rows) {
    if (!rows) return fail(rows.error());
    std::vector<domain::SelfServiceCode> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) out.push_back(codeFrom(row));
    return out;
}

}  // namespace

// The stamps are filled in on the caller's record before the insert and stay there if it fails; ID
// is set only on success.
Status SelfServiceRepository::Create(domain::SelfServiceCode& code) {
    const core::Time now = core::Now();
    if (code.CreatedAt.at == core::TimePoint{}) code.CreatedAt = now;
    if (code.UpdatedAt.at == core::TimePoint{}) code.UpdatedAt = now;
    auto id = db_.Insert(
        "INSERT INTO self_service_codes (created_at, updated_at, label, password_hash, base_target_dir, "
        "link_ttl_hours, active, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {code.CreatedAt, code.UpdatedAt, code.Label, code.PasswordHash, code.BaseTargetDir, code.LinkTTLHours,
         code.Active, code.ExpiresAt});
    if (!id) return fail(id.error());
    code.ID = *id;
    return {};
}

// created_at is written from the record too, so pass one that was loaded or created before, or the
// stored stamp is overwritten. The number of rows changed is not looked at, unlike in Delete.
Status SelfServiceRepository::Save(domain::SelfServiceCode& code) {
    code.UpdatedAt = core::Now();
    auto r = db_.Exec(
        "UPDATE self_service_codes SET created_at = ?, updated_at = ?, label = ?, password_hash = ?, "
        "base_target_dir = ?, link_ttl_hours = ?, active = ?, expires_at = ? WHERE id = ?",
        {code.CreatedAt, code.UpdatedAt, code.Label, code.PasswordHash, code.BaseTargetDir, code.LinkTTLHours,
         code.Active, code.ExpiresAt, code.ID});
    if (!r) return fail(r.error());
    return {};
}

// The id settles the order of codes with the same created_at.
Result<std::vector<domain::SelfServiceCode>> SelfServiceRepository::FindAll() {
    return codes(db_.Query(fmt::format("SELECT {} FROM self_service_codes ORDER BY created_at DESC, id DESC", kColumns)));
}

// Filters on the active flag alone. expires_at is not compared with the current time, so a caller
// that cares about expiry has to check it on the returned records.
Result<std::vector<domain::SelfServiceCode>> SelfServiceRepository::FindActive() {
    return codes(db_.Query(fmt::format("SELECT {} FROM self_service_codes WHERE active = 1 ORDER BY id ASC", kColumns)));
}

Result<domain::SelfServiceCode> SelfServiceRepository::FindByID(std::int64_t id) {
    auto row = db_.Get(fmt::format("SELECT {} FROM self_service_codes WHERE id = ? LIMIT 1", kColumns), {id});
    if (!row) return fail(row.error());
    return codeFrom(*row);
}

// The statement succeeds even when no row matches, so the count of deleted rows is what tells an
// unknown id apart.
Status SelfServiceRepository::Delete(std::int64_t id) {
    auto r = db_.Exec("DELETE FROM self_service_codes WHERE id = ?", {id});
    if (!r) return fail(r.error());
    if (*r == 0) return fail(ErrNotFound);
    return {};
}

}  // namespace uploader::storage
