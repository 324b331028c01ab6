/*
 * Takes PostgreSQL advisory locks, which belong to the session that took them, in two ways.
 * WithSessionLock holds one on a dedicated connection while a single function runs; LockConnection
 * keeps a connection open for locks that outlast a call. A mutex gives that connection to one
 * thread at a time, and a generation counter records its losses.
 */
#include "storage/advisory_lock.hpp"

#include <thread>

#include "storage/database_engine.hpp"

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
    // Checked only after a failed try, so a zero wait still tries once; 250 ms gives tries at
    // about 0, 100, 200 and 300 ms.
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

int UploadLockKey(const std::string& uploadID) {
    // FNV-1a: stable across builds and processes, which std::hash is not.
    std::uint32_t h = 2166136261u;
    for (const unsigned char c : uploadID) {
        h ^= c;
        h *= 16777619u;
    }
    // Values above 2147483647 turn negative, which the key allows. Different IDs can share a key
    // and then exclude each other.
    return static_cast<int>(h);
}

LockConnection::LockConnection(const std::string& url) : engine_(NewPostgresEngine(url)) {}
LockConnection::~LockConnection() = default;

// Counts each loss once: after a failed reopening conn_ is empty, so later attempts leave
// generation_ alone.
Connection* LockConnection::connection() {
    if (conn_ && !conn_->Broken()) return conn_.get();
    if (conn_) ++generation_;
    conn_.reset();
    auto opened = engine_->Connect();
    if (!opened) return nullptr;
    conn_ = std::move(*opened);
    return conn_.get();
}

// PostgreSQL grants a session a lock it already holds, so a second TryLock of the same key
// succeeds and needs its own Unlock.
bool LockConnection::TryLock(int lockClass, int key) {
    std::lock_guard lock(mu_);
    Connection* conn = connection();
    if (conn == nullptr) return false;
    auto out = conn->Execute("SELECT pg_try_advisory_lock(?, ?)", {lockClass, key}, Mode::One);
    return out && !out->rows.empty() && out->rows.front().Bool(0);
}

void LockConnection::Unlock(int lockClass, int key) {
    std::lock_guard lock(mu_);
    if (!conn_ || conn_->Broken()) return;  // a lost connection took its locks along
    (void)conn_->Execute("SELECT pg_advisory_unlock(?, ?)", {lockClass, key}, Mode::One);
}

std::uint64_t LockConnection::Check() {
    std::lock_guard lock(mu_);
    // A loss may show only when the connection is used, so this probes it before connection()
    // decides on a replacement.
    if (conn_ && !conn_->Broken()) (void)conn_->Execute("SELECT 1", {}, Mode::One);
    (void)connection();
    return generation_;
}

}  // namespace uploader::storage
