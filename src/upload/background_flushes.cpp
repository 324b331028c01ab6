#include "upload/background_flushes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iterator>

namespace uploader::upload {

BackgroundFlushes::~BackgroundFlushes() {
    std::map<std::string, std::shared_future<void>, std::less<>> pending;
    {
        std::lock_guard lock(mu_);
        pending.swap(flushes_);
    }
    for (auto& [id, flush] : pending) flush.wait();
    for (auto& t : threads_) t.request_stop();
    queued_.notify_all();
}

void BackgroundFlushes::run(const std::stop_token& stop) {
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock lock(mu_);
            if (!queued_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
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
    std::packaged_task<void()> task([own] {
        ::fdatasync(own);
        ::close(own);
    });
    std::shared_future<void> flush = task.get_future().share();
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    while (threads_.size() < kThreads) threads_.emplace_back([this](const std::stop_token& stop) { run(stop); });
    queued_.notify_one();
    // Flushes of uploads that never came back are dropped once done.
    for (auto it = flushes_.begin(); it != flushes_.end();) {
        it = it->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? flushes_.erase(it) : std::next(it);
    }
    flushes_.emplace(id, std::move(flush));
}

}  // namespace uploader::upload
