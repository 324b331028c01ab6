#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "upload/running_hash.hpp"

namespace uploader::upload {

// The running hashes of uploads between their requests, so that the next request continues in memory.
// The state saved beside an upload is only for a new process; it is written every few dozen MiB,
// since replacing a file on every chunk costs more than the chunk's hashing.
class RunningHashes {
public:
    explicit RunningHashes(std::size_t capacity = 1024) : capacity_(capacity) {}

    // Keeps the upload's hash for its next request.
    void Keep(const std::string& id, RunningHash hash);
    // The hash kept for the upload, when it covers exactly the offset bytes now stored; it is no
    // longer kept either way.
    std::optional<RunningHash> Take(const std::string& id, std::int64_t offset);
    void Drop(const std::string& id);

private:
    std::size_t capacity_;
    std::mutex mu_;
    std::map<std::string, RunningHash, std::less<>> hashes_;
};

}  // namespace uploader::upload
