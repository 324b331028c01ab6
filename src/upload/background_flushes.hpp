#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace uploader::upload {

// Flushes of upload data that run beside the requests that wrote it. A request starts the flush of
// the stretch it crossed and answers without waiting for it; the next flush of the same upload waits
// for the one before, which bounds how much data is not yet durable. A fixed pair of threads runs them,
// however many uploads there are.
class BackgroundFlushes {
public:
    BackgroundFlushes() = default;
    BackgroundFlushes(const BackgroundFlushes&) = delete;
    BackgroundFlushes& operator=(const BackgroundFlushes&) = delete;
    // Waits for every flush still running.
    ~BackgroundFlushes();

    // Waits for the upload's flush in flight, if any, then flushes fd's file (fdatasync on its own
    // descriptor, so fd may be closed at once).
    void Start(const std::string& id, int fd);

private:
    static constexpr int kThreads = 2;

    // Waits for the upload's flush in flight, if any.
    void wait(const std::string& id);
    void run(const std::stop_token& stop);

    std::mutex mu_;
    std::map<std::string, std::shared_future<void>, std::less<>> flushes_;
    std::deque<std::packaged_task<void()>> queue_;
    std::condition_variable_any queued_;
    // Started with the first flush, so that building the tus server starts no thread.
    std::vector<std::jthread> threads_;
};

}  // namespace uploader::upload
