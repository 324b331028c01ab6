#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../storage/test_support.hpp"
#include <fcntl.h>
#include <unistd.h>

#include "core/secret_box.hpp"
#include "crowdsec/client.hpp"
#include "logging/logger.hpp"
#include "services/security_service.hpp"
#include "services/settings_service.hpp"
#include "storage/repositories/security_repository.hpp"
#include "storage/repositories/settings_repository.hpp"
#include "storage/schema.hpp"
#include "test_support/settings_update.hpp"

using namespace uploader;

// Readers of the settings cache while a writer changes it: every copy a reader gets is one whole
// saved row (two fields written together always agree), and no reader sees an older row again.
TEST(ConcurrentCaches, SettingsReadersSeeWholeRowsInOrder) {
    auto db = uploader::testing::MustOpen(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(storage::Migrate(*db));
    auto repo = std::make_shared<storage::SettingsRepository>(*db, core::SecretBox::WithKey(std::string(32, 'k')));
    services::SettingsService service(repo);
    // Each saved row carries v in two fields that a torn copy would show apart.
    const auto save = [&](int v) {
        domain::Settings req = domain::DefaultSettings();
        req.ID = 0;
        req.AbuseWindowMinutes = v;
        req.MaxUploadBytes = v * 1000;
        return uploader::test::UpdateSettings(service, req, "", "").has_value();
    };
    ASSERT_TRUE(save(1));

    constexpr int updates = 40, readers = 3;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, backwards{0}, failed{0};
    std::vector<std::thread> pool;
    for (int r = 0; r < readers; ++r) {
        pool.emplace_back([&] {
            std::int64_t last = 0;
            while (!done.load()) {
                const auto s = service.Get();
                if (!s) {
                    ++failed;
                    continue;
                }
                if (s->MaxUploadBytes != s->AbuseWindowMinutes * 1000) ++torn;
                if (s->AbuseWindowMinutes < last) ++backwards;
                last = s->AbuseWindowMinutes;
            }
        });
    }
    for (int v = 2; v <= updates; ++v) EXPECT_TRUE(save(v)) << v;
    done = true;
    for (auto& th : pool) th.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(service.Get()->AbuseWindowMinutes, updates);
}

// Readers of the block cache while failures block an address and an unblock lifts it: once the call
// that blocks has returned, nobody is let through, and once the unblock has returned, nobody is held.
TEST(ConcurrentCaches, BlockCacheFollowsBlocksAndUnblocksAtOnce) {
    auto db = uploader::testing::MustOpen(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(storage::Migrate(*db));
    auto settings = std::make_shared<services::SettingsService>(
        std::make_shared<storage::SettingsRepository>(*db, core::SecretBox::WithKey(std::string(32, 'k'))));
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    auto logger = std::make_shared<logging::Logger>(logging::Level::Error, devNull);
    services::SecurityService security(std::make_shared<storage::SecurityRepository>(*db), settings,
                                       std::make_shared<crowdsec::Client>(crowdsec::ClientOptions{}), logger);
    const std::string ip = "203.0.113.9";
    const std::int64_t attempts = settings->Get()->MaxPasswordAttempts;

    // 0: not yet blocked, 1: blocked, 2: being lifted, 3: lifted. A read counts only when it ran
    // wholly inside phase 1 or phase 3.
    std::atomic<int> phase{0};
    std::atomic<bool> done{false};
    std::atomic<int> letThrough{0}, heldBack{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const int before = phase.load();
                const bool blocked = security.IsBlocked(ip);
                const int after = phase.load();
                if (before == after && before == 1 && !blocked) ++letThrough;
                if (before == after && before == 3 && blocked) ++heldBack;
                security.IsBlocked("198.51.100.1");
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (std::int64_t i = 0; i < attempts; ++i) security.RecordFailure(ip, services::KindBadPassword, "x");
    phase = 1;
    EXPECT_TRUE(security.IsBlocked(ip));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    phase = 2;
    EXPECT_TRUE(security.Unblock(ip));
    phase = 3;
    EXPECT_FALSE(security.IsBlocked(ip));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
    for (auto& th : readers) th.join();
    ::close(devNull);
    EXPECT_EQ(letThrough, 0);
    EXPECT_EQ(heldBack, 0);
}
