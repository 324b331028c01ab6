/*
 * Serves the settings from an in-memory snapshot and writes changes through the repository. Get
 * loads the row when nothing is cached; Update and MarkReportSent work inside a transaction, take
 * a version there and hand the row to store once it has succeeded. The mutex guards the snapshot,
 * its version and the forgotten count, and is not held during repository calls. Forget empties the
 * cache and raises the count, which keeps rows from reads begun earlier out of it.
 */
#include "services/settings_service.hpp"

#include "services/settings_rules.hpp"
#include "storage/repositories/settings_repository.hpp"

namespace uploader::services {

SettingsService::SettingsService(std::shared_ptr<storage::SettingsRepository> repo) : repo_(std::move(repo)) {}

std::shared_ptr<const domain::Settings> SettingsService::store(std::shared_ptr<const domain::Settings> s,
                                                              std::uint64_t version, std::uint64_t forgotten) {
    std::unique_lock lock(mu_);
    // Forgotten since the row was read: another instance may have stored a newer one.
    if (forgotten_ != forgotten) return s;
    // Get passes version 0, which fills only an empty cache. If versions 5 and 4 arrive in that
    // order, 4 is dropped.
    if (!cached_ || version > cachedVersion_) {
        cached_ = std::move(s);
        cachedVersion_ = version;
    }
    return cached_;
}

std::uint64_t SettingsService::forgottenCount() {
    std::shared_lock lock(mu_);
    return forgotten_;
}

Result<domain::Settings> SettingsService::Get() {
    std::shared_ptr<const domain::Settings> cur;
    std::uint64_t forgotten = 0;
    {
        std::shared_lock lock(mu_);
        cur = cached_;
        forgotten = forgotten_;
    }
    if (!cur) {
        auto loaded = repo_->Get();
        if (!loaded) return fail(loaded.error());
        // A change committed meanwhile has filled the cache with a newer row, which wins.
        cur = store(std::make_shared<const domain::Settings>(std::move(*loaded)), 0, forgotten);
    }
    return *cur;
}

void SettingsService::Forget() {
    std::unique_lock lock(mu_);
    cached_.reset();
    ++forgotten_;
}

Result<domain::Settings> SettingsService::Update(const domain::Settings& change) {
    domain::Settings row;
    std::uint64_t version = 0;
    // Read before the transaction, so that a Forget at any moment during it is noticed by store.
    const std::uint64_t forgotten = forgottenCount();
    // One rule reads the stored row (a stored SMTP password), so the rules run inside the transaction.
    auto done = repo_->Atomically([&]() -> Status {
        auto current = repo_->Get();
        if (!current) return fail(current.error());
        row = std::move(*current);
        if (auto r = ApplyChange(row, change); !r) return r;
        if (auto r = repo_->Save(row); !r) return r;
        version = ++versions_;
        return {};
    });
    if (!done) return fail(done.error());
    auto saved = std::make_shared<const domain::Settings>(std::move(row));
    store(saved, version, forgotten);
    // The caller gets the row it wrote, even when store kept a newer one.
    return *saved;
}

Result<bool> SettingsService::MarkReportSent(const std::string& day, const std::string& expected) {
    bool won = false;
    domain::Settings row;
    std::uint64_t version = 0;
    const std::uint64_t forgotten = forgottenCount();
    auto done = repo_->Atomically([&]() -> Status {
        auto swapped = repo_->SwapReportLastSentOn(expected, day);
        if (!swapped) return fail(swapped.error());
        // Losing the swap is no error: the row is reread and offered to the cache either way.
        won = *swapped;
        auto current = repo_->Get();
        if (!current) return fail(current.error());
        row = std::move(*current);
        version = ++versions_;
        return {};
    });
    if (!done) return fail(done.error());
    store(std::make_shared<const domain::Settings>(std::move(row)), version, forgotten);
    return won;
}

}  // namespace uploader::services
