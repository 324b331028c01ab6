/*
 * Splits the old display_name of each user without a first name into first and last name. The
 * migration reads the matching rows first and then updates them one by one through the transaction
 * handle it is given.
 */
#include <algorithm>

#include "core/utf8.hpp"
#include "storage/migrations/registry.hpp"
#include "storage/schema.hpp"

namespace uploader::storage::migrations {

std::pair<std::string, std::string> SplitDisplayName(std::string_view displayName) {
    const std::string_view name = core::TrimSpace(displayName);
    // Trimming came first, so a trailing blank cannot become the split point. With two blanks
    // before "Schmidt" the second one splits, and the inner trim drops the other.
    const auto blank = name.rfind(' ');
    if (blank == std::string_view::npos) return {std::string(name), std::string()};
    return {std::string(core::TrimSpace(name.substr(0, blank))), std::string(core::TrimSpace(name.substr(blank + 1)))};
}

// Older databases kept one display_name; fill first and last name from it where they are still empty.
Status userVorNachname(Database& tx) {
    auto columns = TableColumns(tx, "users");
    if (!columns) return fail(columns.error());
    // Without the old column there is nothing to convert, and the SELECT below would fail.
    if (std::find(columns->begin(), columns->end(), "display_name") == columns->end()) return {};
    auto rows = tx.Query(
        "SELECT id, display_name FROM users WHERE (first_name IS NULL OR first_name = '') "
        "AND display_name IS NOT NULL AND display_name <> ''");
    if (!rows) return fail(rows.error());
    for (const Row& row : *rows) {
        auto [first, last] = SplitDisplayName(row.Text(1));
        auto r = tx.Exec("UPDATE users SET first_name = ?, last_name = ? WHERE id = ?", {first, last, row.Int(0)});
        if (!r) return fail(r.error());
    }
    return {};
}

}  // namespace uploader::storage::migrations
