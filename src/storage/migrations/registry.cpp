/*
 * Fills the process-wide migration list on first use and keeps its names unique, because the
 * update runner recognises an applied migration by its name alone.
 */
#include "storage/migrations/registry.hpp"

#include <cstdio>
#include <cstdlib>

namespace uploader::storage::migrations {

void Registry::Register(Migration m) {
    for (const Migration& existing : list_) {
        if (existing.Name == m.Name) {
            std::fprintf(stderr, "migrations: doppelter Migrations-Name: %s\n", m.Name.c_str());
            // _Exit skips the normal shutdown steps, so the message is flushed by hand first.
            std::fflush(stderr);
            std::_Exit(2);
        }
    }
    list_.push_back(std::move(m));
}

const Registry& Registered() {
    static const Registry registry = [] {
        Registry r;
        r.Register({"1.0.0", "apikey_scope_backfill", apikeyScopeBackfill});
        r.Register({"1.1.0", "user_vor_nachname", userVorNachname});
        return r;
    }();
    return registry;
}

}  // namespace uploader::storage::migrations
