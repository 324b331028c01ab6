// ThreadSanitizer of GCC 12 does not intercept pthread_mutex_clocklock, which libstdc++ 12 uses for
// std::timed_mutex::try_lock_until on the steady clock: it would see the unlock of a mutex it never saw
// locked and lose the ordering that the lock gives. In the ThreadSanitizer build the call goes through
// the intercepted pthread_mutex_timedlock with the same deadline on the real-time clock.
#if defined(__SANITIZE_THREAD__)

#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* __restrict mutex, clockid_t clock,
                                       const struct timespec* __restrict abstime) noexcept {
    constexpr long long second = 1'000'000'000LL;
    timespec deadline = *abstime;
    if (clock != CLOCK_REALTIME) {
        timespec now{}, real{};
        clock_gettime(clock, &now);
        clock_gettime(CLOCK_REALTIME, &real);
        const long long left = (abstime->tv_sec - now.tv_sec) * second + (abstime->tv_nsec - now.tv_nsec);
        const long long at = real.tv_sec * second + real.tv_nsec + left;
        deadline.tv_sec = static_cast<time_t>(at / second);
        deadline.tv_nsec = static_cast<long>(at % second);
    }
    return pthread_mutex_timedlock(mutex, &deadline);
}

#endif
