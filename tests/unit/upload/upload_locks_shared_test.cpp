// Upload locks shared with other instances, against a stand-in for the other instance: it holds the
// shared lock until asked to stop, or for good.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "upload/upload_locks.hpp"

using uploader::upload::UploadLocks;
using namespace std::chrono_literals;

namespace {

// The shared lock table and the other instance, which lets go when asked unless it is stubborn.
struct OtherInstance {
    // Taken inside the callbacks. The tests read the containers directly, after the calls that
    // change them have returned.
    std::mutex mu;
    std::set<std::string> heldElsewhere;
    std::set<std::string> heldHere;
    std::vector<std::string> asked;
    std::vector<std::string> unlocked;
    // When set, a request to stop is still recorded in asked but the upload stays held.
    bool stubborn = false;
    // The function registered by UploadLocks. Tests call it to play a stop request coming from the
    // other instance; it is empty when nothing is registered.
    std::function<void(const std::string&)> stopHere;

    // The callbacks are, in order: try to lock, unlock, ask the holder to stop, register for stop
    // requests. They capture this, so the OtherInstance has to outlive the UploadLocks that uses
    // them, which is why the tests declare it first.
    UploadLocks::Shared Shared() {
        return {
            [this](const std::string& id) {
                std::lock_guard lock(mu);
                if (heldElsewhere.contains(id) || heldHere.contains(id)) return false;
                heldHere.insert(id);
                return true;
            },
            [this](const std::string& id) {
                std::lock_guard lock(mu);
                heldHere.erase(id);
                unlocked.push_back(id);
            },
            [this](const std::string& id) {
                std::lock_guard lock(mu);
                asked.push_back(id);
                // Asking only frees the upload on the other side. It does not hand it over, so the
                // caller has to try the lock again.
                if (!stubborn) heldElsewhere.erase(id);
            },
            [this](std::function<void(const std::string&)> fn) { stopHere = std::move(fn); },
        };
    }
};

}  // namespace

TEST(UploadLocksShared, ABusyUploadElsewhereIsAskedForAndTakenOver) {
    OtherInstance other;
    other.heldElsewhere.insert("u");
    UploadLocks locks(3s);
    locks.Share(other.Shared());
    {
        auto guard = locks.Acquire("u");
        ASSERT_TRUE(guard);
        // One entry means the holder was asked exactly once before the upload changed hands.
        EXPECT_EQ(other.asked, std::vector<std::string>{"u"});
        EXPECT_TRUE(other.heldHere.contains("u"));
    }
    // The guard has left its scope, which has to release the shared lock as well, once and for the
    // right ID.
    EXPECT_EQ(other.unlocked, std::vector<std::string>{"u"});
    EXPECT_TRUE(other.heldHere.empty());
}

TEST(UploadLocksShared, AHolderElsewhereThatKeepsItRefusesWithinTheWaitAndLeavesNothingHeld) {
    OtherInstance other;
    other.heldElsewhere.insert("u");
    other.stubborn = true;
    UploadLocks locks(300ms);
    locks.Share(other.Shared());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(locks.Acquire("u"));
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the full wait was used before refusing; the upper one is loose to
    // leave room for a slow machine.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 2s);
    EXPECT_FALSE(other.asked.empty());
    // Nothing is left locked here: once the other instance lets go, the upload is free at once.
    EXPECT_FALSE(locks.TryAcquire("u"));
    other.heldElsewhere.clear();
    EXPECT_TRUE(locks.TryAcquire("u"));
}

TEST(UploadLocksShared, TryAcquireNeverDisturbsAHolderElsewhere) {
    OtherInstance other;
    other.heldElsewhere.insert("u");
    UploadLocks locks(3s);
    locks.Share(other.Shared());
    EXPECT_FALSE(locks.TryAcquire("u"));
    EXPECT_TRUE(other.asked.empty());
    // An upload nobody holds is still granted, so the refusal above concerns "u" alone.
    EXPECT_TRUE(locks.TryAcquire("v"));
}

TEST(UploadLocksShared, ARequestFromElsewhereStopsTheHolderHere) {
    OtherInstance other;
    UploadLocks locks(3s);
    locks.Share(other.Shared());
    auto guard = locks.Acquire("u");
    ASSERT_TRUE(guard);
    std::atomic<bool> interrupted{false};
    guard.OnStop([&] { interrupted = true; });
    ASSERT_TRUE(other.stopHere);
    // A request for an ID that is not held here must leave the guard for "u" untouched.
    other.stopHere("other-upload");
    EXPECT_FALSE(guard.StopRequested());
    other.stopHere("u");
    EXPECT_TRUE(guard.StopRequested());
    EXPECT_TRUE(interrupted);
}

TEST(UploadLocksShared, GoingAwayUnregistersTheStopRequests) {
    OtherInstance other;
    {
        // The inner scope destroys the locks while other lives on. A function still registered
        // after that would refer to a destroyed object, so going away has to replace it with an
        // empty one.
        UploadLocks locks(3s);
        locks.Share(other.Shared());
        EXPECT_TRUE(other.stopHere);
    }
    EXPECT_FALSE(other.stopHere);
}
