#include "storage/migrations/registry.hpp"

namespace uploader::storage::migrations {

// Keys from before scopes existed get full access, as they had until then.
Status apikeyScopeBackfill(Database& tx) {
    auto r = tx.Exec("UPDATE api_keys SET scope = ?, updated_at = ? WHERE scope IS NULL OR scope = ''",
                     {"readwrite", core::Now()});
    if (!r) return fail(r.error());
    return {};
}

}  // namespace uploader::storage::migrations
