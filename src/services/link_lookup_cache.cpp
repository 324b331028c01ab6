#include "services/link_lookup_cache.hpp"

#include <utility>

namespace uploader::services {

LinkLookupCache::LinkLookupCache(std::shared_ptr<UploadService> uploads, Clock now)
    : uploads_(std::move(uploads)), now_(std::move(now)) {}

std::shared_ptr<const LinkWithFiles> LinkLookupCache::Resolve(const std::string& token) {
    // Taken before the read: a write committed meanwhile makes the new entry stale at once.
    const std::uint64_t writes = uploads_->LinkWriteCount();
    const auto at = now_();
    {
        std::lock_guard lock(mutex_);
        if (const auto it = entries_.find(token); it != entries_.end()) {
            const Entry& e = it->second;
            // Expiry depends on the time of the request, so it is checked on every use.
            if (e.writes == writes && at - e.at < kLifetime && e.view->link.IsUsable()) return e.view;
            entries_.erase(it);
        }
    }
    auto fresh = uploads_->ResolveTokenWithFiles(token);
    if (!fresh) return nullptr;
    auto view = std::make_shared<const LinkWithFiles>(std::move(*fresh));
    if (view->files.size() <= kMaxFiles) {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= kMaxEntries) entries_.clear();
        entries_.insert_or_assign(token, Entry{writes, at, view});
    }
    return view;
}

}  // namespace uploader::services
