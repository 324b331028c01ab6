// The single settings row (id 1), read and written in the column order of SettingsColumns. Passwords
// are sealed before they are written and opened when read; a password still stored in the clear is
// sealed on its first read.
#include "storage/repositories/settings_repository.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "domain/settings_columns.hpp"

namespace uploader::storage {

namespace {

// The row's stamps, then every setting in the order of the table.
std::string columnList() {
    std::string list = "id, created_at, updated_at";
    for (const auto& c : domain::SettingsColumns) list += fmt::format(", {}", c.column);
    return list;
}

std::string insertSql() {
    std::string placeholders = "?, ?, ?";
    for (std::size_t i = 0; i < domain::SettingsColumns.size(); ++i) placeholders += ", ?";
    return "INSERT INTO settings (" + columnList() + ") VALUES (" + placeholders + ")";
}

// The stamp id and created_at stay as the row has them.
std::string upsertSql() {
    std::string set = "updated_at = excluded.updated_at";
    for (const auto& c : domain::SettingsColumns) set += fmt::format(", {0} = excluded.{0}", c.column);
    return insertSql() + " ON CONFLICT(id) DO UPDATE SET " + set;
}

std::string sealSecretsSql() {
    std::vector<std::string> sets;
    for (const auto& c : domain::SettingsColumns) {
        if (c.IsSecret()) sets.push_back(fmt::format("{} = ?", c.column));
    }
    return fmt::format("UPDATE settings SET {} WHERE id = ?", fmt::join(sets, ", "));
}

const std::string kSelect = "SELECT " + columnList() + " FROM settings WHERE id = ?";
const std::string kInsertDefault = insertSql() + " ON CONFLICT(id) DO NOTHING";
const std::string kUpsert = upsertSql();
const std::string kSealSecrets = sealSecretsSql();

void readCell(const Row& r, std::size_t i, bool& v) { v = r.Bool(i); }
void readCell(const Row& r, std::size_t i, std::int64_t& v) { v = r.Int(i); }
void readCell(const Row& r, std::size_t i, std::string& v) { v = r.Text(i); }

domain::Settings fromRow(const Row& r) {
    domain::Settings s;
    std::size_t i = 0;
    s.ID = r.Int(i++);
    s.CreatedAt = r.Time(i++);
    s.UpdatedAt = r.Time(i++);
    for (const auto& c : domain::SettingsColumns) domain::VisitMember(c, s, [&](auto& v) { readCell(r, i++, v); });
    assert(i == r.Size());  // kSelect lists exactly these columns
    return s;
}

// Secrets are written as the record holds them: the caller seals them first.
Params toParams(const domain::Settings& s) {
    Params p{s.ID, s.CreatedAt, s.UpdatedAt};
    for (const auto& c : domain::SettingsColumns) domain::VisitMember(c, s, [&](const auto& v) { p.emplace_back(v); });
    return p;
}

bool legacy(const std::string& stored) { return !stored.empty() && !core::SecretBox::IsSealed(stored); }

}  // namespace

Result<std::string> SettingsRepository::seal(const std::string& plain) const {
    if (plain.empty()) return std::string();
    if (!secrets_) return fail("kein schlüssel für gespeicherte passwörter");
    return secrets_->Seal(plain);
}

Result<std::string> SettingsRepository::open(const std::string& stored, std::string_view what) const {
    if (stored.empty()) return std::string();
    if (!secrets_) {
        if (core::SecretBox::IsSealed(stored)) return fail(wrap(what, Error("kein schlüssel für gespeicherte passwörter")));
        return stored;
    }
    auto plain = secrets_->Open(stored);
    if (!plain) return fail(wrap(what, plain.error()));
    return plain;
}

// Passwords stored in the clear by an older version are sealed as soon as they are read; a failure
// leaves them as they are until the next save.
void SettingsRepository::sealLegacy(const std::vector<std::string>& storedSecrets) {
    if (!secrets_ || std::ranges::none_of(storedSecrets, legacy)) return;
    Params params;
    for (const auto& stored : storedSecrets) {
        auto sealed = legacy(stored) ? secrets_->Seal(stored) : Result<std::string>(stored);
        if (!sealed) return;
        params.emplace_back(std::move(*sealed));
    }
    params.emplace_back(1);
    (void)db_.Exec(kSealSecrets, params);
}

Result<std::optional<domain::Settings>> SettingsRepository::find() {
    auto row = db_.QueryRow(kSelect, {1});
    if (!row) return fail(row.error());
    if (!*row) return std::optional<domain::Settings>();
    domain::Settings s = fromRow(**row);
    std::vector<std::string> storedSecrets;
    for (const auto& c : domain::SettingsColumns) {
        if (!c.IsSecret()) continue;
        std::string& secret = s.*c.Text();
        auto plain = open(secret, c.secret.name);
        if (!plain) return fail(plain.error());
        storedSecrets.push_back(std::exchange(secret, std::move(*plain)));
    }
    sealLegacy(storedSecrets);
    return std::optional<domain::Settings>(std::move(s));
}

Status SettingsRepository::EnsureDefault() {
    domain::Settings s = domain::DefaultSettings();
    s.CreatedAt = s.UpdatedAt = core::Now();
    // An existing row is kept as it is and never read here, so seeding needs no key for its passwords.
    auto r = db_.Exec(kInsertDefault, toParams(s));
    if (!r) return fail(r.error());
    return {};
}

Result<domain::Settings> SettingsRepository::Get() {
    auto existing = find();
    if (!existing) return fail(existing.error());
    if (*existing) return std::move(**existing);
    if (auto r = EnsureDefault(); !r) return fail(r.error());
    existing = find();
    if (!existing) return fail(existing.error());
    if (!*existing) return fail(ErrNotFound);
    return std::move(**existing);
}

Status SettingsRepository::Save(domain::Settings& s) {
    domain::Settings stored = s;
    for (const auto& c : domain::SettingsColumns) {
        if (!c.IsSecret()) continue;
        auto sealed = seal(s.*c.Text());
        if (!sealed) return fail(wrap(c.secret.name, sealed.error()));
        stored.*c.Text() = std::move(*sealed);
    }
    const core::Time now = core::Now();
    s.ID = 1;
    if (s.CreatedAt.at == core::TimePoint{}) s.CreatedAt = now;
    s.UpdatedAt = now;
    stored.ID = s.ID;
    stored.CreatedAt = s.CreatedAt;
    stored.UpdatedAt = s.UpdatedAt;
    auto r = db_.Exec(kUpsert, toParams(stored));
    if (!r) return fail(r.error());
    return {};
}

Result<bool> SettingsRepository::SwapReportLastSentOn(const std::string& expected, const std::string& day) {
    auto changed = db_.Exec(
        "UPDATE settings SET report_last_sent_on = ?, updated_at = ? WHERE id = ? AND report_last_sent_on IS NOT DISTINCT FROM ?",
        {day, core::Now(), 1, expected});
    if (!changed) return fail(changed.error());
    return *changed == 1;
}

}  // namespace uploader::storage
