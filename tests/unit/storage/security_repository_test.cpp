/*
 * Tests the repository for blocked addresses and security events against a migrated in-memory
 * database. Blocks go in through the repository, while most events are written by direct SQL,
 * because their age must be chosen freely. Times are given relative to now, with margins wide
 * enough that the running time of a test does not matter.
 */
#include <gtest/gtest.h>

#include "storage/repositories/security_repository.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"

using namespace uploader;
using storage::SecurityRepository;
using uploader::testing::CountRows;
using uploader::testing::MustOpen;

namespace {

using namespace std::chrono_literals;

// A negative duration gives an instant in the past. Only the instant moves; the zone offset stays
// as core::Now() set it.
core::Time fromNow(std::chrono::nanoseconds d) {
    core::Time t = core::Now();
    t.at += d;
    return t;
}

// The repository works on the database held here, so db_ is declared first and outlives repo_ on
// destruction.
class SecurityRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = MustOpen(":memory:");
        ASSERT_TRUE(db_);
        ASSERT_TRUE(storage::Migrate(*db_));
        repo_ = std::make_unique<SecurityRepository>(*db_);
    }
    // An event with a chosen creation instant.
    void eventAt(const std::string& ip, const std::string& kind, const core::Time& at) {
        // InsertEvent takes no time, so events with a chosen age are written past the repository.
        ASSERT_TRUE(db_->Exec("INSERT INTO security_events (created_at, ip, kind, detail) VALUES (?, ?, ?, 'd')",
                              {at, ip, kind}));
    }

    std::shared_ptr<storage::Database> db_;
    std::unique_ptr<SecurityRepository> repo_;
};

}  // namespace

TEST_F(SecurityRepositoryTest, BlockUpsertsOnIPAndReplacesTheEnd) {
    ASSERT_TRUE(repo_->Block("203.0.113.7", "erst", fromNow(2h)));
    auto first = repo_->FindBlocked();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);

    ASSERT_TRUE(repo_->Block("203.0.113.7", "später", fromNow(30min)));  // shorter: replaced, not extended
    auto blocks = repo_->FindBlocked();
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 1u);
    const auto& b = blocks->front();
    // The same ID and creation time show that the row was updated, not deleted and inserted again.
    EXPECT_EQ(b.ID, first->front().ID);
    EXPECT_EQ(b.Reason, "später");
    // The new end lies 30 minutes ahead. Had the first end of two hours been kept, this would
    // fail.
    EXPECT_LT(b.ExpiresAt, fromNow(31min));
    EXPECT_EQ(b.CreatedAt, first->front().CreatedAt);
    EXPECT_GE(b.UpdatedAt, first->front().UpdatedAt);
}

TEST_F(SecurityRepositoryTest, FindBlockedListsBlocksInForceLatestEndFirst) {
    ASSERT_TRUE(repo_->Block("10.0.0.1", "r", fromNow(1h)));
    ASSERT_TRUE(repo_->Block("10.0.0.2", "r", fromNow(3h)));
    ASSERT_TRUE(repo_->Block("10.0.0.3", "r", fromNow(-1s)));
    // Another zone offset for the same kind of instant still compares as an instant.
    core::Time utc = fromNow(2h);
    // Changes only the zone, not the instant. Read as plain clock time, the end two hours ahead
    // would appear as three hours ago, and the block would be dropped from the list.
    utc.offset = -5 * 3600;
    ASSERT_TRUE(repo_->Block("10.0.0.4", "r", utc));
    auto blocks = repo_->FindBlocked();
    ASSERT_TRUE(blocks);
    std::vector<std::string> ips;
    for (const auto& b : *blocks) ips.push_back(b.IP);
    EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.2", "10.0.0.4", "10.0.0.1"}));
}

TEST_F(SecurityRepositoryTest, UnblockDeletesWhateverTheEndAndReportsMissingRows) {
    ASSERT_TRUE(repo_->Block("10.0.0.3", "r", fromNow(-1h)));
    // The block has already expired, yet the row still exists and counts as found.
    EXPECT_TRUE(repo_->Unblock("10.0.0.3"));
    auto again = repo_->Unblock("10.0.0.3");
    ASSERT_FALSE(again);
    EXPECT_TRUE(is(again.error(), ErrNotFound));
}

TEST_F(SecurityRepositoryTest, PurgeExpiredBlocksKeepsTheOthers) {
    ASSERT_TRUE(repo_->Block("10.0.0.1", "r", fromNow(-1s)));
    ASSERT_TRUE(repo_->Block("10.0.0.2", "r", fromNow(1h)));
    ASSERT_TRUE(repo_->PurgeExpiredBlocks());
    EXPECT_EQ(CountRows(*db_, "blocked_ips"), 1);
    EXPECT_EQ(repo_->FindBlocked()->front().IP, "10.0.0.2");
}

TEST_F(SecurityRepositoryTest, CountEventsByAddressKindAndWindow) {
    // Computed once and reused, since a second call would give a slightly later instant and the
    // event at the exact start would fall outside.
    const core::Time since = fromNow(-10min);
    eventAt("10.0.0.1", "bad_password", fromNow(-11min));  // before the window
    eventAt("10.0.0.1", "bad_password", since);             // exactly at its start counts
    eventAt("10.0.0.1", "bad_password", fromNow(-1min));
    eventAt("10.0.0.1", "link_guess", fromNow(-1min));
    eventAt("10.0.0.2", "bad_password", fromNow(-1min));
    ASSERT_TRUE(repo_->InsertEvent("10.0.0.1", "bad_password", "jetzt"));
    // The three are the event at the start, the one a minute old and the one from InsertEvent. The
    // others differ in age, kind or address.
    EXPECT_EQ(repo_->CountEvents("10.0.0.1", "bad_password", since).value(), 3);
    EXPECT_EQ(repo_->CountEvents("10.0.0.1", "link_guess", since).value(), 1);
    EXPECT_EQ(repo_->CountEvents("10.0.0.9", "bad_password", since).value(), 0);
}

TEST_F(SecurityRepositoryTest, FindEventsNewestFirstWithinTheLimitRule) {
    // More rows than the largest accepted limit, so the sizes below come from the limit rule and
    // not from a lack of rows.
    for (int i = 0; i < 520; ++i) eventAt("10.0.0.1", "link_guess", fromNow(-std::chrono::seconds(i)));
    // Limits from 1 to 500 are used as given; anything outside falls back to 100. So 501 yields
    // 100 rows, not 500.
    const std::pair<std::int64_t, std::size_t> cases[] = {{0, 100}, {-5, 100}, {501, 100}, {1, 1}, {500, 500}, {42, 42}};
    for (const auto& [limit, want] : cases) {
        auto events = repo_->FindEvents(limit);
        ASSERT_TRUE(events);
        EXPECT_EQ(events->size(), want) << limit;
    }
    auto events = repo_->FindEvents(3);
    ASSERT_TRUE(events);
    // The events lie a second apart, so a strict comparison holds.
    EXPECT_GT((*events)[0].CreatedAt, (*events)[1].CreatedAt);
    EXPECT_GT((*events)[1].CreatedAt, (*events)[2].CreatedAt);
}

TEST_F(SecurityRepositoryTest, PurgeEventsBeforeTheInstant) {
    eventAt("10.0.0.1", "link_guess", fromNow(-31 * 24h));
    eventAt("10.0.0.1", "link_guess", fromNow(-29 * 24h));
    ASSERT_TRUE(repo_->PurgeEventsBefore(fromNow(-30 * 24h)));
    EXPECT_EQ(CountRows(*db_, "security_events"), 1);
}
