#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "core/error.hpp"
#include "health/notifier.hpp"
#include "logging/logger.hpp"

namespace uploader::health {

inline constexpr Sentinel ErrNoWatchdog{"health: kein watchdog konfiguriert"};

// A named check with a time limit.
using Probe = std::function<Status(std::chrono::milliseconds timeout)>;
using Probes = std::map<std::string, Probe>;

// The watchdog limit from WATCHDOG_USEC / WATCHDOG_PID (lookup reads the environment).
Result<std::chrono::microseconds> WatchdogInterval(const std::function<std::string(const char*)>& lookup);

// ping answers whether the database responds within the limit.
Probe DatabaseProbe(std::function<Status(std::chrono::milliseconds)> ping);
// GET http://127.0.0.1:<port>/api/v1/health on a fresh connection.
Probe HTTPProbe(int port);

// Name and error of the first failing probe, or nothing when all pass.
std::optional<std::pair<std::string, Error>> firstFailing(std::chrono::milliseconds timeout, const Probes& probes);

// Sends heartbeats every half limit (at least 1 s) while all probes pass, until stop is requested.
void RunWatchdog(std::stop_token stop, const Notifier& notifier, std::chrono::microseconds limit,
                 const logging::Logger& logger, const Probes& probes);

// Starts the watchdog thread when the environment asks for one; returns an empty thread otherwise.
// ping may be empty, then the database probe is left out (with a warning).
std::jthread startWatchdog(std::stop_token stop, const Notifier& notifier,
                           std::function<Status(std::chrono::milliseconds)> ping, int port,
                           std::shared_ptr<const logging::Logger> logger);

}  // namespace uploader::health
