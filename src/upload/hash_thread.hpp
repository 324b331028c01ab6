#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "upload/running_hash.hpp"

namespace uploader::upload {

// Continues a running hash on a thread of its own, one buffer at a time, so that a request body is
// received and written while the buffer before is hashed. Used with two buffers taken in turn: when
// Submit returns, the buffer submitted before this one is hashed and may be filled again.
class HashThread {
public:
    explicit HashThread(RunningHash& hash);
    HashThread(const HashThread&) = delete;
    HashThread& operator=(const HashThread&) = delete;
    // Hashes what is still submitted, then ends the thread.
    ~HashThread();

    void Submit(const char* data, std::size_t size);
    // Waits until everything submitted is hashed.
    void Drain();

private:
    void run();

    RunningHash& hash_;
    std::mutex mu_;
    std::condition_variable changed_;
    const char* data_ = nullptr;  // submitted, not yet taken
    std::size_t size_ = 0;
    bool hashing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace uploader::upload
