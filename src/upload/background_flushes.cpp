#include "upload/background_flushes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iterator>

namespace uploader::upload {

BackgroundFlushes::~BackgroundFlushes() {
    for (auto& [id, flush] : flushes_) flush.wait();
}

void BackgroundFlushes::wait(const std::string& id) {
    std::shared_future<void> flush;
    {
        std::lock_guard lock(mu_);
        auto it = flushes_.find(id);
        if (it == flushes_.end()) return;
        flush = std::move(it->second);
        flushes_.erase(it);
    }
    flush.wait();
}

void BackgroundFlushes::Start(const std::string& id, int fd) {
    wait(id);
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        // Without a descriptor of its own the flush runs here; durability does not depend on it either way.
        ::fdatasync(fd);
        return;
    }
    std::shared_future<void> flush = std::async(std::launch::async, [own] {
        ::fdatasync(own);
        ::close(own);
    }).share();
    std::lock_guard lock(mu_);
    // Flushes of uploads that never came back are dropped once done.
    for (auto it = flushes_.begin(); it != flushes_.end();) {
        it = it->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? flushes_.erase(it) : std::next(it);
    }
    flushes_.emplace(id, std::move(flush));
}

}  // namespace uploader::upload
