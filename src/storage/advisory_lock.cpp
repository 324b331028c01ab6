#include "storage/advisory_lock.hpp"

#include <thread>

namespace uploader::storage {

Status WithSessionLock(Database& db, int lock, std::chrono::milliseconds wait, const std::function<Status()>& fn) {
    if (db.Kind() != Dialect::Postgres) return fn();
    auto dedicated = db.Dedicate();
    if (!dedicated) return fail(dedicated.error());
    (*dedicated)->Enter();
    struct LeaveOnExit {
        Database::Dedicated& d;
        ~LeaveOnExit() { d.Leave(); }
    } leaveOnExit{**dedicated};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto got = db.Get("SELECT pg_try_advisory_lock(?, ?)", {kAdvisoryLockClass, lock});
        if (!got) return fail(got.error());
        if (got->Bool(0)) break;
        if (std::chrono::steady_clock::now() >= deadline) return fail("sperre nicht erhalten");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto result = fn();
    // Closing the connection would free the lock as well; unlocking first keeps that explicit.
    (void)db.Exec("SELECT pg_advisory_unlock(?, ?)", {kAdvisoryLockClass, lock});
    return result;
}

}  // namespace uploader::storage
