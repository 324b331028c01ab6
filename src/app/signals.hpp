#pragma once

#include <functional>
#include <stop_token>
#include <thread>

namespace uploader::app {

// Blocks SIGINT and SIGTERM for this thread and every thread it starts later; call before any thread exists.
void BlockStopSignals();

// Waits for the first SIGINT or SIGTERM and calls onSignal once; gives up when stop is requested.
std::jthread StartSignalTask(std::stop_token stop, std::function<void()> onSignal);

}  // namespace uploader::app
