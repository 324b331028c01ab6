/*
 * Turns the first SIGINT or SIGTERM into one ordinary callback: both signals are blocked, so they
 * stay pending until a polling thread collects them with sigtimedwait.
 */
#include "app/signals.hpp"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace uploader::app {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::jthread StartSignalTask(std::stop_token stop, std::function<void()> onSignal) {
    return std::jthread([stop, onSignal = std::move(onSignal)] {
        const sigset_t set = stopSignals();
        const timespec tick{0, 200'000'000};
        while (!stop.stop_requested()) {
            // Waits at most 200 ms so that a stop request is noticed soon; a timeout returns -1,
            // matches neither signal and goes round again.
            const int sig = sigtimedwait(&set, nullptr, &tick);
            if (sig == SIGINT || sig == SIGTERM) {
                onSignal();
                return;  // later signals stay blocked and have no further effect
            }
        }
    });
}

}  // namespace uploader::app
