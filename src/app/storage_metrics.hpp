#pragma once

#include <memory>
#include <string>

#include "metrics/registry.hpp"

namespace uploader::services {
class SettingsService;
}

namespace uploader::app {

// Adds the values read at scrape time: uploads in staging, the bytes they hold, and the free space
// of the storage base path.
void AddStorageCollector(metrics::Registry& registry, std::string stagingDir, std::shared_ptr<services::SettingsService> settings);

}  // namespace uploader::app
