#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/error.hpp"
#include "domain/settings.hpp"
#include "services/settings_rules.hpp"

namespace uploader::storage {
class SettingsRepository;
}

namespace uploader::services {

// The runtime settings: one cached row, read by everybody through Get, changed by Update after
// validation and by MarkReportSent. Each change reads and writes the row in one write transaction, so
// concurrent changes never undo each other; the cache takes rows in the order they were committed.
class SettingsService {
public:
    explicit SettingsService(std::shared_ptr<storage::SettingsRepository> repo);

    // A private copy of the cached row; the database is read only for the first call.
    Result<domain::Settings> Get();
    // Validates and stores a change (see ApplyChange: new passwords in their members, empty ones keep
    // the stored ones) and returns a copy of the saved row. Rule violations are ValidationErrors with
    // the message for the user.
    Result<domain::Settings> Update(const domain::Settings& change);
    // Records day as the day of the last report, but only while the row still holds expected: of two
    // checks that saw the same value, one wins (true) and the other learns that it lost (false). Either
    // way the cache then holds the row as stored.
    Result<bool> MarkReportSent(const std::string& day, const std::string& expected);
    // Another instance changed the row: the next Get reads it anew.
    void Forget();

private:
    // Replaces the cache unless it already holds a row committed later (a higher version); returns what
    // the cache holds afterwards. A row read before the last Forget is returned but not kept.
    std::shared_ptr<const domain::Settings> store(std::shared_ptr<const domain::Settings> s, std::uint64_t version,
                                                  std::uint64_t forgotten);
    std::uint64_t forgottenCount();

    std::shared_ptr<storage::SettingsRepository> repo_;
    std::shared_mutex mu_;
    std::shared_ptr<const domain::Settings> cached_;
    std::uint64_t cachedVersion_ = 0;
    // Counts committed changes; taken inside the write transaction, so versions follow commit order.
    std::atomic<std::uint64_t> versions_{0};
    // Counts Forget calls; a row read before one is not cached, it may be the old one.
    std::uint64_t forgotten_ = 0;
};

}  // namespace uploader::services
