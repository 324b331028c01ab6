#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "services/upload_service.hpp"

namespace uploader::services {

// Public lookups of usable links with their files, kept while nothing was written to the database by
// this process (or announced by another instance) and for at most the lifetime (so changes made by
// another process show within it).
// Tokens that do not resolve are never kept: their answers, and the guesses they count, stay with
// UploadService.
class LinkLookupCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds kLifetime{1000};
    static constexpr std::size_t kMaxEntries = 256;
    // Links with more files are looked up each time instead of being held in memory.
    static constexpr std::size_t kMaxFiles = 200;

    explicit LinkLookupCache(std::shared_ptr<UploadService> uploads, Clock now = std::chrono::steady_clock::now);

    // The usable link of token with its files, or nullptr when the token does not resolve to one.
    std::shared_ptr<const LinkWithFiles> Resolve(const std::string& token);

private:
    struct Entry {
        std::uint64_t writes = 0;
        std::chrono::steady_clock::time_point at;
        std::shared_ptr<const LinkWithFiles> view;
    };

    std::shared_ptr<UploadService> uploads_;
    Clock now_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace uploader::services
