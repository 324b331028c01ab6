/*
 * Tests a cache that resolves link tokens to a shared view of the link and its files. Writes made
 * in this process must show at once, changes made over another connection only after a fixed
 * lifetime. The fixture controls the clock that measures this lifetime, while the expiry of a link
 * follows real time. Comparing the returned pointers tells a kept view from one that was read
 * again.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "link_fixture.hpp"
#include "services/link_lookup_cache.hpp"

using namespace std::chrono_literals;
using uploader::services::LinkLookupCache;

namespace {

// Owns a cache over the fixture's upload service and one link that is valid for an hour.
class LinkLookupCacheTest : public uploader::testing::LinkFixture {
protected:
    void SetUp() override {
        // A file, so that a second connection can change it the way another process would.
        dbPath_ = dir_.File("app.db");
        // Opens the file named just above, so the path has to be set before this call.
        LinkFixture::SetUp();
        // The cache asks for the time through this function, so a test ages its entries by moving
        // now_ and need not sleep.
        cache_ = std::make_unique<LinkLookupCache>(uploads_, [this] { return now_; });
        link_ = newLink("Kunde", after(3600s));
    }

    uploader::domain::UploadLink newLink(const std::string& label, uploader::core::Time expires) {
        uploader::services::CreateLinkInput in;
        in.Label = label;
        in.TargetDir = label;
        in.ExpiresAt = expires;
        auto link = uploads_->CreateLink(in);
        EXPECT_TRUE(link) << link.error().text();
        return *link;
    }

    std::chrono::steady_clock::time_point now_{};
    std::unique_ptr<LinkLookupCache> cache_;
    uploader::domain::UploadLink link_;
};

TEST_F(LinkLookupCacheTest, KeptUntilThisProcessWrites) {
    const auto first = cache_->Resolve(link_.Token);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->link.Label, "Kunde");
    // The same pointer means that the view came from the cache; a fresh read would have built
    // another object.
    EXPECT_EQ(cache_->Resolve(link_.Token), first);

    // Any write, also to another link, is seen at once.
    newLink("Andere", after(3600s));
    const auto second = cache_->Resolve(link_.Token);
    ASSERT_TRUE(second);
    // Nothing about this link changed, yet its view was rebuilt. As first still holds the old
    // object, the new one cannot have the same address.
    EXPECT_NE(second, first);
    ASSERT_TRUE(uploads_->RegisterUpload(link_.ID, "0123456789abcdef0123456789abcdef", "a.txt", 3, ""));
    const auto withFile = cache_->Resolve(link_.Token);
    ASSERT_TRUE(withFile);
    ASSERT_EQ(withFile->files.size(), 1u);
    EXPECT_EQ(withFile->files[0].RelativePath, "a.txt");

    ASSERT_TRUE(uploads_->SetActive(link_.ID, false));
    EXPECT_EQ(cache_->Resolve(link_.Token), nullptr);
    EXPECT_EQ(cache_->Resolve("no-such-token"), nullptr);
}

TEST_F(LinkLookupCacheTest, ChangesOfAnotherProcessShowAfterTheLifetime) {
    const auto first = cache_->Resolve(link_.Token);
    ASSERT_TRUE(first);
    // Writes over this connection bypass the repositories of the fixture, so the cache has no
    // notice of them.
    auto other = uploader::testing::MustOpen(dbPath_);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Exec("UPDATE upload_links SET active = 0 WHERE id = ?", {link_.ID}));

    // Pins the boundary: one millisecond before the lifetime ends the old view is still served,
    // and exactly at its end the link is read again.
    now_ += LinkLookupCache::kLifetime - 1ms;
    EXPECT_EQ(cache_->Resolve(link_.Token), first);
    now_ += 1ms;
    EXPECT_EQ(cache_->Resolve(link_.Token), nullptr);
}

TEST_F(LinkLookupCacheTest, AKeptLinkStillExpiresOnTime) {
    const auto soon = newLink("Bald", after(1s));
    ASSERT_TRUE(cache_->Resolve(soon.Token));
    // Real time passes here while now_ stands still. The entry is still within its lifetime, so
    // the expiry has to be checked on kept links too.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(cache_->Resolve(soon.Token), nullptr);
}

TEST_F(LinkLookupCacheTest, LinksWithManyFilesAreReadEachTime) {
    // The <= registers kMaxFiles + 1 files, one more than a kept view may hold. The index padded
    // to 32 hex digits gives each file its own id.
    for (std::size_t i = 0; i <= LinkLookupCache::kMaxFiles; ++i) {
        ASSERT_TRUE(uploads_->RegisterUpload(link_.ID, fmt::format("{:032x}", i), fmt::format("f{}.txt", i), 1, ""));
    }
    const auto first = cache_->Resolve(link_.Token);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->files.size(), LinkLookupCache::kMaxFiles + 1);
    EXPECT_NE(cache_->Resolve(link_.Token), first);
}

// A lookup that starts after a write has returned never sees the state before it, on any thread.
TEST_F(LinkLookupCacheTest, LookupsOnOtherThreadsSeeEveryFinishedWrite) {
    std::atomic<int> finishedWrites{0};
    std::atomic<bool> done{false};
    std::atomic<int> stale{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // Must be read before the lookup. A write that finishes in between can then only
                // make the view newer than this number, which is allowed; an older one is stale.
                const int written = finishedWrites.load();
                const auto view = cache_->Resolve(link_.Token);
                // The label carries the number of the write that set it ("Kunde" before the first).
                const int seen = view && view->link.Label != "Kunde" ? std::stoi(view->link.Label) : 0;
                if (!view || seen < written) ++stale;
            }
        });
    }
    auto link = link_;
    for (int i = 1; i <= 40; ++i) {
        link.Label = std::to_string(i);
        // Saved straight through the repository, not the upload service, so the cache must notice
        // writes at that level as well.
        ASSERT_TRUE(links_->Save(link));
        // Published only after Save has returned, because the promise covers finished writes only.
        finishedWrites.store(i);
        std::this_thread::sleep_for(1ms);
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(stale.load(), 0);
}

}  // namespace
