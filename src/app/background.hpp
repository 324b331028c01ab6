#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "logging/logger.hpp"

namespace uploader::app {

// Runs work after initialDelay and then every period until stop is requested. Anything thrown out of
// work is logged at error level as panicMessage with `reason` and `stack`, and ends the task for good.
std::jthread StartPeriodicTask(std::stop_token stop, std::chrono::nanoseconds initialDelay,
                               std::chrono::nanoseconds period, std::function<void()> work, std::string panicMessage,
                               std::shared_ptr<const logging::Logger> logger);

}  // namespace uploader::app
