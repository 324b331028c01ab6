#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "core/error.hpp"
#include "domain/settings.hpp"

namespace uploader::storage {
class SettingsRepository;
}

namespace uploader::services {

// The runtime settings: one cached row, read by everybody through Get, changed by Update after
// validation and by MarkReportSent.
class SettingsService {
public:
    explicit SettingsService(std::shared_ptr<storage::SettingsRepository> repo);

    // A private copy of the cached row; the database is read only for the first call.
    Result<domain::Settings> Get();
    // Validates and stores a change (empty passwords keep the stored ones) and returns a copy of the
    // saved row. Rule violations are ValidationErrors with the message for the user.
    Result<domain::Settings> Update(const domain::Settings& req, const std::string& newCrowdSecPassword,
                                    const std::string& newSMTPPassword);
    // Records the day of the last report in the row and the cache.
    Status MarkReportSent(const std::string& day);

private:
    void store(std::shared_ptr<const domain::Settings> s);

    std::shared_ptr<storage::SettingsRepository> repo_;
    std::shared_mutex mu_;
    std::shared_ptr<const domain::Settings> cached_;
};

// The checks of a CrowdSec LAPI URL: a well-formed URL, https anywhere, plain http only to localhost.
Status ValidateLAPIURL(const std::string& url);

}  // namespace uploader::services
