/*
 * Serialises requests per upload ID, first inside the process through an Entry, then across
 * instances through the shared lock if one is set. A request that finds the entry busy raises the
 * holder's stop flag, runs its onStop callback and waits on released. Destroying the holder's
 * Guard gives both locks back. mu_ guards the map and the entries; stop is atomic because a Guard
 * reads it without mu_.
 */
#include "upload/upload_locks.hpp"

#include <thread>
#include <utility>

namespace uploader::upload {

namespace {

// How often a request retries the shared lock, and asks its holder again, while it waits.
constexpr auto kSharedRetry = std::chrono::milliseconds(50);
constexpr auto kSharedAskAgain = std::chrono::seconds(1);

}  // namespace

UploadLocks::~UploadLocks() {
    // The registered callback captures this, so it is taken back before the members go.
    if (shared_) shared_->onStopRequest(nullptr);
}

void UploadLocks::Share(Shared shared) {
    shared_ = std::move(shared);
    shared_->onStopRequest([this](const std::string& id) {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it != entries_.end() && it->second->busy) {
            Entry& e = *it->second;
            e.stop.store(true, std::memory_order_relaxed);
            // Emptied before the call, so it runs at most once; mu_ is held, so the callback must
            // not call back into these locks.
            if (e.onStop) std::exchange(e.onStop, nullptr)();
        }
    });
}

UploadLocks::Guard UploadLocks::Acquire(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    std::unique_lock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) it = entries_.emplace(id, std::make_unique<Entry>()).first;
    Entry& e = *it->second;
    // Counted before any wait, which keeps the entry in the map and e valid while mu_ is let go.
    ++e.users;
    if (e.busy) {
        e.stop.store(true, std::memory_order_relaxed);
        if (e.onStop) std::exchange(e.onStop, nullptr)();
        if (!e.released.wait_until(lock, deadline, [&] { return !e.busy; })) {
            if (--e.users == 0) entries_.erase(id);
            return Guard();
        }
    }
    e.busy = true;
    e.stop.store(false, std::memory_order_relaxed);
    if (shared_) {
        // lockShared can sleep, so mu_ is released for other uploads; busy already keeps local
        // requests for this one out.
        lock.unlock();
        if (!lockShared(id, deadline)) {
            releaseLocal(id, e);
            return Guard();
        }
    }
    return Guard(this, id, &e);
}

bool UploadLocks::lockShared(const std::string& id, std::chrono::steady_clock::time_point deadline) {
    std::optional<std::chrono::steady_clock::time_point> askedAt;
    for (;;) {
        if (shared_->tryLock(id)) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (!askedAt || now - *askedAt >= kSharedAskAgain) {
            shared_->askToStop(id);
            askedAt = now;
        }
        // The last sleep is cut to the time left, so one more try follows at the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSharedRetry, deadline - now));
    }
}

UploadLocks::Guard UploadLocks::TryAcquire(const std::string& id) {
    std::unique_lock lock(mu_);
    if (entries_.contains(id)) return Guard();
    auto it = entries_.emplace(id, std::make_unique<Entry>()).first;
    Entry& e = *it->second;
    e.users = 1;
    e.busy = true;
    if (shared_) {
        lock.unlock();
        if (!shared_->tryLock(id)) {
            releaseLocal(id, e);
            return Guard();
        }
    }
    return Guard(this, id, &e);
}

void UploadLocks::release(const std::string& id, Entry& e) {
    // Freed before the local lock: a local waiter woken earlier could find the shared lock still
    // taken by this instance.
    if (shared_) shared_->unlock(id);
    releaseLocal(id, e);
}

void UploadLocks::releaseLocal(const std::string& id, Entry& e) {
    std::lock_guard lock(mu_);
    e.busy = false;
    e.onStop = nullptr;
    if (--e.users == 0) {
        entries_.erase(id);
        return;
    }
    e.released.notify_one();
}

void UploadLocks::setOnStop(Entry& e, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // A stop request that arrived between Acquire and this call would otherwise be lost to the
    // callback.
    if (e.stop.load(std::memory_order_relaxed)) {
        fn();  // asked already
        return;
    }
    e.onStop = std::move(fn);
}

}  // namespace uploader::upload
