#pragma once

#include <cstddef>
#include <semaphore>

namespace uploader::core {

// At most this many argon2id verifications (64 MiB each) run at once in the whole process.
inline constexpr std::ptrdiff_t PasswordCheckSlots = 4;

using PasswordCheckSemaphore = std::counting_semaphore<PasswordCheckSlots>;

// The process-wide limiter; every verification through compareArgon2 holds one slot.
PasswordCheckSemaphore& PasswordCheckLimiter();

// Holds one slot of a semaphore for its lifetime, so the slot is released however the work ends.
class SemaphoreSlot {
public:
    explicit SemaphoreSlot(PasswordCheckSemaphore& sem) : sem_(sem) { sem_.acquire(); }
    ~SemaphoreSlot() { sem_.release(); }
    SemaphoreSlot(const SemaphoreSlot&) = delete;
    SemaphoreSlot& operator=(const SemaphoreSlot&) = delete;

private:
    PasswordCheckSemaphore& sem_;
};

}  // namespace uploader::core
