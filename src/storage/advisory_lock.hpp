#pragma once

// Locks that several instances on one PostgreSQL database take to do a thing one at a time. With
// SQLite there is one instance, so the thing simply runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

// Every lock of the service lives in one class of advisory lock keys; the numbers below are the
// second half of the key.
inline constexpr int kAdvisoryLockClass = 1970302308;
inline constexpr int kWriteTurnLock = 1;     // taken by every write transaction (the engine does it)
inline constexpr int kStartupLock = 2;       // schema upgrades and seeding at start-up
inline constexpr int kBackgroundLock = 3;    // the instance that runs the background tasks
// Upload locks have a class of their own; the second half is a hash of the upload ID.
inline constexpr int kUploadLockClass = 1970302309;
int UploadLockKey(const std::string& uploadID);

// Runs fn on this thread while holding the lock, waiting for it at most `wait`; error
// "sperre nicht erhalten" when it stays taken. fn's database calls on this thread use the
// connection that holds the lock.
Status WithSessionLock(Database& db, int lock, std::chrono::milliseconds wait, const std::function<Status()>& fn);

class Connection;
class Engine;

// A PostgreSQL connection of its own that holds locks for as long as this process wants them, used by
// all threads in turn (each call is one short statement). Locks end with their connection: when it is
// lost, every lock is gone, which a new Generation() tells.
class LockConnection {
public:
    explicit LockConnection(const std::string& url);
    ~LockConnection();
    LockConnection(const LockConnection&) = delete;
    LockConnection& operator=(const LockConnection&) = delete;

    // Takes the lock (lockClass, key) unless another session holds it; false then, or on an error.
    bool TryLock(int lockClass, int key);
    void Unlock(int lockClass, int key);
    // Replaces a lost connection; a new generation means every lock taken before is gone.
    std::uint64_t Check();

private:
    // The connection, opened anew when there is none or it broke; nullptr when that fails. Under mu_.
    Connection* connection();

    std::unique_ptr<Engine> engine_;
    std::mutex mu_;
    std::unique_ptr<Connection> conn_;
    std::uint64_t generation_ = 0;
};

}  // namespace uploader::storage
