/*
 * Checks three helpers for stored uploads: which staging file names belong to an upload, how a
 * time is written as an HTTP date, and that trying for a lock leaves its holder alone.
 */
#include "upload/expiry.hpp"

#include <gtest/gtest.h>

#include "upload/upload_locks.hpp"

namespace uploader::upload {

namespace {

TEST(StagingOwner, NamesOnlyTheFilesOfAnUpload) {
    // The id is 32 lowercase hex digits. A name must be the id alone or the id with one of the
    // four known endings, so upper case or one digit more disowns it.
    const std::string id = "0123456789abcdef0123456789abcdef";
    const struct {
        std::string name;
        bool owned;
    } cases[] = {
        {id, true},
        {id + ".info", true},
        {id + ".sha256", true},
        {id + ".info.tmp", true},
        {id + ".sha256.tmp", true},
        // Anything else in the directory is not the clean-up's to remove.
        {id + ".bak", false},
        {id + "0", false},
        {id + ".info.old", false},
        {"0123456789ABCDEF0123456789ABCDEF.info", false},
        {"README", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto owner = StagingOwner(c.name);
        EXPECT_EQ(owner.has_value(), c.owned) << c.name;
        if (c.owned && owner) EXPECT_EQ(*owner, id) << c.name;
    }
}

TEST(HTTPDate, IsTheFixedDateFormOfHTTP) {
    using namespace std::chrono;
    // The fraction is cut off: 37.999 s prints as 37.
    EXPECT_EQ(HTTPDate(sys_days(year(1994) / 11 / 6) + 8h + 49min + 37s + 999ms), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HTTPDate(sys_days(year(2027) / 1 / 1)), "Fri, 01 Jan 2027 00:00:00 GMT");
}

TEST(UploadLocks, TryAcquireNeverDisturbsAHolder) {
    UploadLocks locks(std::chrono::milliseconds(50));
    auto held = locks.Acquire("a");
    ASSERT_TRUE(held);
    EXPECT_FALSE(locks.TryAcquire("a"));
    // A failed TryAcquire must not ask the holder to stop.
    EXPECT_FALSE(held.StopRequested());
    {
        auto other = locks.TryAcquire("b");
        EXPECT_TRUE(other);
        EXPECT_FALSE(locks.TryAcquire("b"));
    }
    // Released, the lock is free again.
    EXPECT_TRUE(locks.TryAcquire("b"));
}

}  // namespace

}  // namespace uploader::upload
