#include "upload/running_hashes.hpp"

#include <utility>

namespace uploader::upload {

void RunningHashes::Keep(const std::string& id, RunningHash hash) {
    std::lock_guard lock(mu_);
    // Uploads that never come back would pile up; a hash that is dropped is rebuilt from the saved one.
    if (hashes_.size() >= capacity_ && !hashes_.contains(id)) hashes_.clear();
    hashes_.insert_or_assign(id, std::move(hash));
}

std::optional<RunningHash> RunningHashes::Take(const std::string& id, std::int64_t offset) {
    std::lock_guard lock(mu_);
    auto it = hashes_.find(id);
    if (it == hashes_.end()) return std::nullopt;
    std::optional<RunningHash> hash;
    if (it->second.Offset() == offset) hash = std::move(it->second);
    hashes_.erase(it);
    return hash;
}

void RunningHashes::Drop(const std::string& id) {
    std::lock_guard lock(mu_);
    hashes_.erase(id);
}

}  // namespace uploader::upload
