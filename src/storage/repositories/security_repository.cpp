// IP blocks and the security event log. Instants are compared through julianday(), never as text,
// so rows written under different offsets still compare as instants; Unblock of an unknown address is
// ErrNotFound.
#include "storage/repositories/security_repository.hpp"

namespace uploader::storage {

// Instants are stored as text with their zone offset; julianday() compares them as instants, so rows
// written before and after a change of the local offset still order correctly.

namespace {

domain::BlockedIP blockFromRow(const Row& r) {
    domain::BlockedIP b;
    b.ID = r.Int(0);
    b.CreatedAt = r.Time(1);
    b.UpdatedAt = r.Time(2);
    b.IP = r.Text(3);
    b.Reason = r.Text(4);
    b.ExpiresAt = r.Time(5);
    return b;
}

domain::SecurityEvent eventFromRow(const Row& r) {
    domain::SecurityEvent e;
    e.ID = r.Int(0);
    e.CreatedAt = r.Time(1);
    e.IP = r.Text(2);
    e.Kind = r.Text(3);
    e.Detail = r.Text(4);
    return e;
}

Status done(const Result<std::int64_t>& r) {
    if (!r) return fail(r.error());
    return {};
}

}  // namespace

Status SecurityRepository::Block(const std::string& ip, const std::string& reason, const core::Time& until) {
    const core::Time now = core::Now();
    return done(db_.Exec(
        "INSERT INTO blocked_ips (created_at, updated_at, ip, reason, expires_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(ip) DO UPDATE SET reason = excluded.reason, expires_at = excluded.expires_at, "
        "updated_at = excluded.updated_at",
        {now, now, ip, reason, until}));
}

Result<std::vector<domain::BlockedIP>> SecurityRepository::FindBlocked() {
    const core::Time now = core::Now();
    // julianday() has no value from 9999-12-31 23:59:59.9995 UTC on (it rounds to the millisecond, into
    // the year 10000). Such rows come first, being the latest, and are kept if their text reads as an
    // instant after now.
    auto rows = db_.Query(
        "SELECT id, created_at, updated_at, ip, reason, expires_at, julianday(expires_at) IS NULL FROM blocked_ips "
        "WHERE julianday(expires_at) > julianday(?) OR julianday(expires_at) IS NULL "
        "ORDER BY julianday(expires_at) IS NULL DESC, julianday(expires_at) DESC, id DESC",
        {now});
    if (!rows) return fail(rows.error());
    std::vector<domain::BlockedIP> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
        domain::BlockedIP b = blockFromRow(r);
        if (r.Bool(6) && !(b.ExpiresAt > now)) continue;
        out.push_back(std::move(b));
    }
    return out;
}

Status SecurityRepository::Unblock(const std::string& ip) {
    auto n = db_.Exec("DELETE FROM blocked_ips WHERE ip = ?", {ip});
    if (!n) return fail(n.error());
    if (*n == 0) return fail(ErrNotFound);
    return {};
}

Status SecurityRepository::PurgeExpiredBlocks() {
    return done(db_.Exec("DELETE FROM blocked_ips WHERE julianday(expires_at) <= julianday(?)", {core::Now()}));
}

Status SecurityRepository::InsertEvent(const std::string& ip, const std::string& kind, const std::string& detail) {
    return done(db_.Insert("INSERT INTO security_events (created_at, ip, kind, detail) VALUES (?, ?, ?, ?)",
                           {core::Now(), ip, kind, detail}));
}

Result<std::int64_t> SecurityRepository::CountEvents(const std::string& ip, const std::string& kind,
                                                     const core::Time& since) {
    auto row = db_.Get(
        "SELECT count(*) FROM security_events WHERE ip = ? AND kind = ? AND julianday(created_at) >= julianday(?)",
        {ip, kind, since});
    if (!row) return fail(row.error());
    return row->Int(0);
}

Result<std::vector<domain::SecurityEvent>> SecurityRepository::FindEvents(std::int64_t limit) {
    if (limit < 1 || limit > 500) limit = 100;
    auto rows = db_.Query(
        "SELECT id, created_at, ip, kind, detail FROM security_events "
        "ORDER BY julianday(created_at) DESC, id DESC LIMIT ?",
        {limit});
    if (!rows) return fail(rows.error());
    std::vector<domain::SecurityEvent> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) out.push_back(eventFromRow(r));
    return out;
}

Status SecurityRepository::PurgeEventsBefore(const core::Time& before) {
    return done(db_.Exec("DELETE FROM security_events WHERE julianday(created_at) < julianday(?)", {before}));
}

}  // namespace uploader::storage
