#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace uploader::upload {

// One lock per upload ID. A request that finds its upload busy asks the holder to stop at its next
// buffer and waits a bounded time: a client resuming after a dropped connection must not wait for the
// dead request's time-out, and two writers on one file must never happen.
class UploadLocks {
public:
    class Guard;

    // The lock that instances sharing one database and staging directory also take for an upload,
    // after the local one. tryLock and unlock take and free it; askToStop asks the instance holding it
    // to stop its request; onStopRequest registers what runs here when another instance asks that (an
    // empty function unregisters it).
    struct Shared {
        std::function<bool(const std::string& id)> tryLock;
        std::function<void(const std::string& id)> unlock;
        std::function<void(const std::string& id)> askToStop;
        std::function<void(std::function<void(const std::string& id)>)> onStopRequest;
    };

    explicit UploadLocks(std::chrono::milliseconds wait) : wait_(wait) {}
    ~UploadLocks();
    UploadLocks(const UploadLocks&) = delete;
    UploadLocks& operator=(const UploadLocks&) = delete;
    // Also takes the shared lock from now on; before the first Acquire.
    void Share(Shared shared);

    // The lock for id, or an empty guard when the holder did not let go within the wait.
    Guard Acquire(const std::string& id);
    // The lock for id only when nobody holds or waits for it; a running request is never disturbed.
    Guard TryAcquire(const std::string& id);

private:
    // Takes the shared lock within the deadline, asking its holder to stop; false when that fails.
    bool lockShared(const std::string& id, std::chrono::steady_clock::time_point deadline);

    struct Entry {
        bool busy = false;
        int users = 0;  // holders and waiters; the entry is dropped at 0
        std::atomic<bool> stop{false};
        std::function<void()> onStop;  // the holder's way to be interrupted while it waits for input
        std::condition_variable released;
    };
    void release(const std::string& id, Entry& e);
    void releaseLocal(const std::string& id, Entry& e);
    void setOnStop(Entry& e, std::function<void()> fn);

    std::chrono::milliseconds wait_;
    std::optional<Shared> shared_;
    std::mutex mu_;
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

class UploadLocks::Guard {
public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(o.owner_), id_(std::move(o.id_)), entry_(o.entry_) { o.owner_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
        if (owner_ != nullptr) owner_->release(id_, *entry_);
    }

    explicit operator bool() const { return owner_ != nullptr; }
    // Whether a newer request on the same upload asked this one to stop.
    bool StopRequested() const { return entry_ != nullptr && entry_->stop.load(std::memory_order_relaxed); }
    // Called (at most once, from the requesting thread) when a newer request asks this one to stop;
    // cleared when the guard is released.
    void OnStop(std::function<void()> fn) const {
        if (owner_ != nullptr) owner_->setOnStop(*entry_, std::move(fn));
    }

private:
    friend class UploadLocks;
    Guard(UploadLocks* owner, std::string id, Entry* entry) : owner_(owner), id_(std::move(id)), entry_(entry) {}
    UploadLocks* owner_ = nullptr;
    std::string id_;
    Entry* entry_ = nullptr;
};

}  // namespace uploader::upload
