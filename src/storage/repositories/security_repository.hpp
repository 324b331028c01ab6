#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "domain/security.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

// Blocked addresses and the security event log.
class SecurityRepository {
public:
    explicit SecurityRepository(Database& db) : db_(db) {}

    // Inserts a block, or replaces reason and end (not extends) of the address's existing row.
    Status Block(const std::string& ip, const std::string& reason, const core::Time& until);
    // Blocks in force now, latest end first.
    Result<std::vector<domain::BlockedIP>> FindBlocked();
    // Deletes the address's rows whatever their end; ErrNotFound when there was none.
    Status Unblock(const std::string& ip);
    // Deletes the blocks whose end has come.
    Status PurgeExpiredBlocks();

    // Inserts one event (created_at now).
    Status InsertEvent(const std::string& ip, const std::string& kind, const std::string& detail);
    // Events of this address and kind at or after since.
    Result<std::int64_t> CountEvents(const std::string& ip, const std::string& kind, const core::Time& since);
    // The newest events, at most limit (outside 1..500: 100).
    Result<std::vector<domain::SecurityEvent>> FindEvents(std::int64_t limit);
    // Deletes the events before the instant.
    Status PurgeEventsBefore(const core::Time& before);

private:
    Database& db_;
};

}  // namespace uploader::storage
