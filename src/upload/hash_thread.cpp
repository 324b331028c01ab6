/*
 * Passes one buffer at a time from the submitting thread to a worker through data_ and hashing_,
 * both guarded by mu_. Both sides share one condition variable, so each wait rechecks its own
 * condition.
 */
#include "upload/hash_thread.hpp"

namespace uploader::upload {

HashThread::HashThread(RunningHash& hash) : hash_(hash), thread_([this] { run(); }) {}

HashThread::~HashThread() {
    {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return data_ == nullptr && !hashing_; });
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void HashThread::Submit(const char* data, std::size_t size) {
    {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return data_ == nullptr && !hashing_; });
        data_ = data;
        size_ = size;
    }
    changed_.notify_all();
}

void HashThread::Drain() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return data_ == nullptr && !hashing_; });
}

void HashThread::run() {
    std::unique_lock lock(mu_);
    while (true) {
        changed_.wait(lock, [&] { return data_ != nullptr || stopping_; });
        if (data_ == nullptr) return;
        const char* data = data_;
        const std::size_t size = size_;
        // Emptying the slot and setting hashing_ under one lock leaves no moment that looks idle,
        // so Submit and Drain cannot return while the unlocked Update still reads the buffer.
        data_ = nullptr;
        hashing_ = true;
        lock.unlock();
        hash_.Update(data, size);
        lock.lock();
        hashing_ = false;
        changed_.notify_all();
    }
}

}  // namespace uploader::upload
