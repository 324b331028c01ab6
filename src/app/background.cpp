/*
 * Runs a job on a thread of its own at scheduled times until stopped.
 */
#include "app/background.hpp"

#include <condition_variable>
#include <mutex>

#include "core/panic.hpp"

namespace uploader::app {

std::jthread StartPeriodicTask(std::stop_token stop, std::chrono::nanoseconds initialDelay,
                               std::chrono::nanoseconds period, std::function<void()> work, std::string panicMessage,
                               std::shared_ptr<const logging::Logger> logger) {
    // The lambda takes no stop token, so the jthread's own stop request does not reach it: request
    // stop on the passed token before destroying the thread, or the join keeps waiting.
    return std::jthread([=, work = std::move(work)] {
        std::mutex mu;
        std::condition_variable_any cv;
        auto next = std::chrono::steady_clock::now() + initialDelay;
        for (;;) {
            {
                std::unique_lock lock(mu);
                cv.wait_until(lock, stop, next, [] { return false; });
                if (stop.stop_requested()) return;
            }
            try {
                work();
            } catch (...) {
                logger->Error(panicMessage, {{"reason", core::DescribeCurrentException()},
                                             {"stack", core::StackTrace()}});
                return;
            }
            // Counted from the schedule, not from the end of work: with a 10 s period, a 25 s run
            // is followed at once by the overdue ones.
            next += period;
        }
    });
}

}  // namespace uploader::app
