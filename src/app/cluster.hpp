#pragma once

// What instances that share one PostgreSQL database and one staging directory need of each other: the
// upload locks, word of changes to cached tables, and one instance at a time running the background
// tasks. With SQLite there is only this instance, and Cluster is not made.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "logging/logger.hpp"
#include "storage/advisory_lock.hpp"
#include "storage/change_listener.hpp"
#include "storage/database.hpp"
#include "upload/upload_locks.hpp"

namespace uploader::services {
class SecurityService;
class SettingsService;
}  // namespace uploader::services

namespace uploader::app {

class Cluster {
public:
    struct Caches {
        std::shared_ptr<storage::Database> db;  // its write count drives the link lookups' cache
        std::shared_ptr<services::SettingsService> settings;
        std::shared_ptr<services::SecurityService> security;
    };

    Cluster(const std::string& url, Caches caches, std::shared_ptr<const logging::Logger> logger);
    ~Cluster();

    // The upload lock that other instances see, with takeover requests sent and received.
    upload::UploadLocks::Shared UploadLock();

    // Takes the background role when no other instance has it, and notices when it was lost; true
    // while this instance has it.
    bool Elect();
    bool Leads() const { return leads_.load(std::memory_order_acquire); }

private:
    void changed(const std::string& table);
    void forgetAll();

    Caches caches_;
    std::shared_ptr<const logging::Logger> logger_;
    std::shared_ptr<storage::LockConnection> locks_;
    std::atomic<bool> leads_{false};
    std::uint64_t leaderGeneration_ = 0;
    // What a takeover request from another instance runs here; set by UploadLocks::Share.
    struct StopRequests {
        std::mutex mu;
        std::function<void(const std::string&)> fn;
    };
    std::shared_ptr<StopRequests> stopRequests_;
    std::unique_ptr<storage::ChangeListener> listener_;
};

}  // namespace uploader::app
