/*
 * Links this instance to others on the same database. A listener turns incoming notifications into
 * cache invalidations or upload stop requests, while one lock connection serves both the upload
 * locks and the election of the instance that runs background tasks. The stop callback sits in a
 * shared, mutex-guarded holder, since it is set from outside after the listener has been created.
 */
#include "app/cluster.hpp"

#include "logging/language.hpp"
#include "services/security_service.hpp"
#include "services/settings_service.hpp"

namespace uploader::app {

Cluster::Cluster(const std::string& url, Caches caches, std::shared_ptr<const logging::Logger> logger)
    : caches_(std::move(caches)),
      logger_(std::move(logger)),
      locks_(std::make_shared<storage::LockConnection>(url)),
      stopRequests_(std::make_shared<StopRequests>()) {
    listener_ = std::make_unique<storage::ChangeListener>(
        url, std::vector<std::string>{storage::kChangesChannel, storage::kUploadStopChannel},
        [this](const std::string& channel, const std::string& payload) {
            if (channel == storage::kChangesChannel) {
                changed(payload);
                return;
            }
            // The callback runs with the mutex held, so it must not register a new one itself;
            // that would deadlock.
            std::lock_guard lock(stopRequests_->mu);
            if (stopRequests_->fn) stopRequests_->fn(payload);
        },
        [this] { forgetAll(); }, logger_);
}

// The listener goes first because its callbacks use this object and its other members.
Cluster::~Cluster() { listener_.reset(); }

void Cluster::changed(const std::string& table) {
    if (table == "settings") {
        caches_.settings->Forget();
    } else if (table == "blocked_ips") {
        caches_.security->ForgetBlocks();
    } else {
        caches_.db->CountOutsideWrite();
    }
}

void Cluster::forgetAll() {
    caches_.settings->Forget();
    caches_.security->ForgetBlocks();
    caches_.db->CountOutsideWrite();
}

// The closures hold shared pointers and not this object, so they stay usable after the Cluster is
// gone.
upload::UploadLocks::Shared Cluster::UploadLock() {
    upload::UploadLocks::Shared shared;
    shared.tryLock = [locks = locks_](const std::string& id) {
        return locks->TryLock(storage::kUploadLockClass, storage::UploadLockKey(id));
    };
    shared.unlock = [locks = locks_](const std::string& id) {
        locks->Unlock(storage::kUploadLockClass, storage::UploadLockKey(id));
    };
    shared.askToStop = [db = caches_.db](const std::string& id) {
        (void)storage::Notify(*db, storage::kUploadStopChannel, id);
    };
    shared.onStopRequest = [requests = stopRequests_](std::function<void(const std::string&)> fn) {
        std::lock_guard lock(requests->mu);
        requests->fn = std::move(fn);
    };
    return shared;
}

bool Cluster::Elect() {
    const std::uint64_t generation = locks_->Check();
    const bool had = leads_.load(std::memory_order_acquire);
    // The role counts only for the connection generation it was won in: if it was taken at 3 and
    // Check() now returns 4, the lock has to be won again.
    bool now = had && generation == leaderGeneration_;
    if (!now) {
        now = locks_->TryLock(storage::kAdvisoryLockClass, storage::kBackgroundLock);
        leaderGeneration_ = generation;
    }
    if (now != had) {
        logger_->Info(now ? logging::T("this instance runs the background tasks", "Diese Instanz fuehrt die Hintergrundaufgaben aus")
                          : logging::T("another instance runs the background tasks now",
                                       "Eine andere Instanz fuehrt jetzt die Hintergrundaufgaben aus"));
    }
    // Leads() may read this from other threads, but leaderGeneration_ is a plain field, so Elect()
    // must not run on two threads at once.
    leads_.store(now, std::memory_order_release);
    return now;
}

}  // namespace uploader::app
