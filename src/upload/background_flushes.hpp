#pragma once

#include <future>
#include <map>
#include <mutex>
#include <string>

namespace uploader::upload {

// Flushes of upload data that run beside the requests that wrote it. A request starts the flush of
// the stretch it crossed and answers without waiting for it; the next flush of the same upload waits
// for the one before, which bounds how much data is not yet durable.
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
    // Waits for the upload's flush in flight, if any.
    void wait(const std::string& id);

    std::mutex mu_;
    std::map<std::string, std::shared_future<void>, std::less<>> flushes_;
};

}  // namespace uploader::upload
