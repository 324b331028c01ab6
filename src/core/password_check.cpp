/*
 * Provides the one semaphore that password checks share, created thread-safely on first use.
 */
#include "core/password_check.hpp"

namespace uploader::core {

PasswordCheckSemaphore& PasswordCheckLimiter() {
    static PasswordCheckSemaphore limiter(PasswordCheckSlots);
    return limiter;
}

}  // namespace uploader::core
