#include "upload/upload_locks.hpp"

#include <utility>

namespace uploader::upload {

UploadLocks::Guard UploadLocks::Acquire(const std::string& id) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) it = entries_.emplace(id, std::make_unique<Entry>()).first;
    Entry& e = *it->second;
    ++e.users;
    if (e.busy) {
        e.stop.store(true, std::memory_order_relaxed);
        if (e.onStop) std::exchange(e.onStop, nullptr)();
        if (!e.released.wait_for(lock, wait_, [&] { return !e.busy; })) {
            if (--e.users == 0) entries_.erase(id);
            return Guard();
        }
    }
    e.busy = true;
    e.stop.store(false, std::memory_order_relaxed);
    return Guard(this, id, &e);
}

UploadLocks::Guard UploadLocks::TryAcquire(const std::string& id) {
    std::lock_guard lock(mu_);
    if (entries_.contains(id)) return Guard();
    auto it = entries_.emplace(id, std::make_unique<Entry>()).first;
    Entry& e = *it->second;
    e.users = 1;
    e.busy = true;
    return Guard(this, id, &e);
}

void UploadLocks::release(const std::string& id, Entry& e) {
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
    if (e.stop.load(std::memory_order_relaxed)) {
        fn();  // asked already
        return;
    }
    e.onStop = std::move(fn);
}

}  // namespace uploader::upload
