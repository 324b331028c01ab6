#pragma once

#include <memory>

#include "http/router.hpp"
#include "logging/logger.hpp"
#include "storage/database.hpp"

namespace uploader::app {

// An I/O thread's lane into the database: a connection of its own, so the quick routes it serves read
// without waiting behind the workers for a pooled connection. When that connection cannot be opened,
// the lane holds nothing and its reads take the pool's path (logged once per lane).
std::unique_ptr<http::QuickLane> NewDatabaseLane(std::shared_ptr<storage::Database> db,
                                                 const logging::Logger& logger);

}  // namespace uploader::app
