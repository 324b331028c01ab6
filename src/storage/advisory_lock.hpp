#pragma once

// Locks that several instances on one PostgreSQL database take to do a thing one at a time. With
// SQLite there is one instance, so the thing simply runs.

#include <chrono>
#include <functional>

#include "core/error.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

// Every lock of the service lives in one class of advisory lock keys; the numbers below are the
// second half of the key.
inline constexpr int kAdvisoryLockClass = 1970302308;
inline constexpr int kWriteTurnLock = 1;     // taken by every write transaction (the engine does it)
inline constexpr int kStartupLock = 2;       // schema upgrades and seeding at start-up
inline constexpr int kBackgroundLock = 3;    // the instance that runs the background tasks

// Runs fn on this thread while holding the lock, waiting for it at most `wait`; error
// "sperre nicht erhalten" when it stays taken. fn's database calls on this thread use the
// connection that holds the lock.
Status WithSessionLock(Database& db, int lock, std::chrono::milliseconds wait, const std::function<Status()>& fn);

}  // namespace uploader::storage
