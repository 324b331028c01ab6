/*
 * Stores API keys and loads them back through Database. Reads go through one column list and one
 * row mapper, so both queries fill a key the same way. The lookup by hash also joins the owner and
 * builds the user from the same result.
 */
#include "storage/repositories/api_key_repository.hpp"

#include <fmt/format.h>

#include "storage/repositories/user_repository.hpp"

namespace uploader::storage {

namespace {

// The k_ aliases keep these columns apart from the user columns in the joined query. keyFrom reads
// by alias, so a new column has to be added in both places.
constexpr const char* kKeyColumns =
    "k.id AS k_id, k.created_at AS k_created_at, k.updated_at AS k_updated_at, k.name AS k_name, "
    "k.key_hash AS k_key_hash, k.prefix AS k_prefix, k.user_id AS k_user_id, k.scope AS k_scope, "
    "k.last_used_at AS k_last_used_at, k.expires_at AS k_expires_at, k.revoked AS k_revoked, "
    "k.display_prefix AS k_display_prefix";

domain::APIKey keyFrom(const Row& row) {
    domain::APIKey k;
    k.ID = row.Int("k_id");
    k.CreatedAt = row.Time("k_created_at");
    k.UpdatedAt = row.Time("k_updated_at");
    k.Name = row.Text("k_name");
    k.KeyHash = row.Text("k_key_hash");
    k.Prefix = row.Text("k_prefix");
    k.UserID = row.Int("k_user_id");
    k.Scope = row.Text("k_scope");
    k.LastUsedAt = row.OptTime("k_last_used_at");
    k.ExpiresAt = row.OptTime("k_expires_at");
    k.Revoked = row.Bool("k_revoked");
    k.DisplayPrefix = row.Text("k_display_prefix");
    return k;
}

}  // namespace

Status APIKeyRepository::Create(domain::APIKey& key) {
    const core::Time now = core::Now();
    // A default time point means "not set". The caller's object is filled in before the insert,
    // while ID changes only after it succeeded.
    if (key.CreatedAt.at == core::TimePoint{}) key.CreatedAt = now;
    if (key.UpdatedAt.at == core::TimePoint{}) key.UpdatedAt = now;
    auto id = db_.Insert(
        "INSERT INTO api_keys (created_at, updated_at, name, key_hash, prefix, user_id, scope, last_used_at, "
        "expires_at, revoked, display_prefix) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {key.CreatedAt, key.UpdatedAt, key.Name, key.KeyHash, key.Prefix, key.UserID, key.Scope, key.LastUsedAt,
         key.ExpiresAt, key.Revoked, key.DisplayPrefix});
    if (!id) return fail(id.error());
    key.ID = *id;
    return {};
}

Result<domain::APIKey> APIKeyRepository::FindActiveByHash(std::string_view keyHash) {
    const std::string sql =
        fmt::format("SELECT {}, {} FROM api_keys k LEFT JOIN users u ON u.id = k.user_id {} "
                    "WHERE k.key_hash = ? AND k.revoked = 0 ORDER BY r.id, p.id",
                    kKeyColumns, userload::Columns, userload::Joins);
    auto rows = db_.Query(sql, {keyHash});
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail(ErrNotFound);
    // The join can return several rows for one key, and each repeats the key and user columns. The
    // first row is enough for those; AddRow below gets every row to collect what differs.
    domain::APIKey key = keyFrom(rows->front());
    // An expired key gets the same error as an unknown one. The comparison is strict, so a key is
    // still accepted at the exact moment of its expiry.
    if (key.ExpiresAt && key.ExpiresAt->at < core::Now().at) return fail(ErrNotFound);
    if (!rows->front().IsNull("u_id")) {
        auto user = std::make_shared<domain::User>(userload::UserFrom(rows->front()));
        for (const Row& row : *rows) userload::AddRow(*user, row);
        key.User = std::move(user);
    }
    return key;
}

Result<std::vector<domain::APIKey>> APIKeyRepository::FindAll() {
    auto rows = db_.Query(fmt::format("SELECT {} FROM api_keys k ORDER BY k.id", kKeyColumns));
    if (!rows) return fail(rows.error());
    std::vector<domain::APIKey> keys;
    keys.reserve(rows->size());
    for (const Row& row : *rows) keys.push_back(keyFrom(row));
    return keys;
}

// Unlike Revoke, this does not look at the number of changed rows: an unknown id still gives
// success.
Status APIKeyRepository::TouchLastUsed(std::int64_t id) {
    const core::Time now = core::Now();
    auto r = db_.Exec("UPDATE api_keys SET last_used_at = ?, updated_at = ? WHERE id = ?", {now, now, id});
    if (!r) return fail(r.error());
    return {};
}

Status APIKeyRepository::Revoke(std::int64_t id) {
    auto r = db_.Exec("UPDATE api_keys SET revoked = 1, updated_at = ? WHERE id = ?", {core::Now(), id});
    if (!r) return fail(r.error());
    // Counts rows that matched the id, so revoking a key twice succeeds and only moves updated_at.
    if (*r == 0) return fail(ErrNotFound);
    return {};
}

}  // namespace uploader::storage
