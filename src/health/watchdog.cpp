// The systemd watchdog: every half interval (at least 1 s) the database and our own health endpoint
// are probed, and the heartbeat is sent only when both answer. A failing probe withholds it and sets
// the status line, so systemd restarts a service that runs but no longer serves.
#include "health/watchdog.hpp"

#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/text.hpp"
#include "logging/language.hpp"

namespace uploader::health {

using namespace std::chrono;

// Reads the time limit from the variables systemd sets. ErrNoWatchdog means that no watchdog
// applies to this process, while a value that cannot be used gives a different error, so the
// caller can tell the two apart. The lookup is passed in, so the variables need not come from the
// real environment.
Result<microseconds> WatchdogInterval(const std::function<std::string(const char*)>& lookup) {
    const std::string usec = lookup("WATCHDOG_USEC");
    if (usec.empty()) return fail(ErrNoWatchdog);
    const std::string pid = lookup("WATCHDOG_PID");
    // The variables can be inherited from a parent process, so a limit meant for another process
    // is ignored. A missing WATCHDOG_PID is accepted.
    if (!pid.empty() && pid != std::to_string(::getpid())) return fail(ErrNoWatchdog);
    std::int64_t value = 0;
    const char* begin = usec.data();
    if (*begin == '+') ++begin;  // Go's ParseInt accepts a leading sign
    const auto [ptr, ec] = std::from_chars(begin, usec.data() + usec.size(), value);
    // The whole text must be a positive number: "30000000" gives 30 seconds, while "30s", "0" and
    // a value too large for 64 bits are refused.
    if (ec != std::errc() || ptr != usec.data() + usec.size() || begin == ptr || value <= 0) {
        return fail("health: WATCHDOG_USEC unbrauchbar: " + core::Quote(usec));
    }
    return microseconds(value);
}

// Wraps the ping so that a failure says it was the database; the timeout is handed on to the ping
// unchanged.
Probe DatabaseProbe(std::function<Status(milliseconds)> ping) {
    return [ping = std::move(ping)](milliseconds timeout) -> Status {
        if (auto r = ping(timeout); !r) return fail(wrap("datenbank antwortet nicht", r.error()));
        return {};
    };
}

namespace {

// Must report the full size as handled, since curl takes any other count as a write error and
// aborts the transfer. Without this callback curl would write the body to standard output.
std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

// The returned probe opens a new connection on each call, so it also tests that the server still
// accepts connections. Only status 200 passes; redirects are not followed, so a 302 fails as well.
Probe HTTPProbe(int port) {
    return [port](milliseconds timeout) -> Status {
        const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/health", port);
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return fail("eigener health-endpunkt nicht erreichbar: curl init failed");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
        // Zero would mean no time limit to curl, hence at least 1 ms.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(timeout.count(), 1)));
        // Keeps curl from using signals for timeouts, which would be unsafe in a program with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // An empty proxy overrides proxy settings from the environment, so the request goes
        // straight to this machine.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // The handle is freed before the results are judged, so no return below can leak it; rc
        // and status are already copied out.
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) {
            return fail(wrap("eigener health-endpunkt nicht erreichbar",
                             Error(fmt::format("Get \"{}\": {}", url, curl_easy_strerror(rc)))));
        }
        if (status != 200) return fail(fmt::format("eigener health-endpunkt meldet status {}", status));
        return {};
    };
}

// Runs the probes one after the other and stops at the first failure, so the timeout applies to
// each probe and not to the whole round.
std::optional<std::pair<std::string, Error>> firstFailing(milliseconds timeout, const Probes& probes) {
    for (const auto& [name, probe] : probes) {
        if (auto r = probe(timeout); !r) return std::make_pair(name, r.error());
    }
    return std::nullopt;
}

// Blocks until stop is requested, so it needs a thread of its own. It returns at once if the
// notifier has no address or the limit is not positive. The first probe runs after one full
// interval, not at the start.
void RunWatchdog(std::stop_token stop, const Notifier& notifier, microseconds limit, const logging::Logger& logger,
                 const Probes& probes) {
    if (!notifier.Enabled() || limit <= microseconds::zero()) return;
    // A limit of 30 s gives a heartbeat every 15 s and, further down, 7.5 s for each probe.
    const auto interval = std::max<nanoseconds>(limit / 2, seconds(1));
    logger.Info(logging::T("watchdog active", "Watchdog aktiv"),
                {{"interval", interval}, {"systemd_limit", nanoseconds(limit)}});

    std::mutex mu;
    std::condition_variable_any cv;
    auto next = steady_clock::now() + interval;
    for (;;) {
        {
            std::unique_lock lock(mu);
            // The condition is always false, so a stray wake-up does not end the wait; only the
            // deadline or a stop does. Both of these return false, which is why the stop has to be
            // asked for separately.
            if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
        }
        // Counted from the last planned time rather than from now, so the time the probes take
        // does not shift the schedule.
        next += interval;
        const auto failed = firstFailing(duration_cast<milliseconds>(interval / 2), probes);
        if (failed) {
            logger.Error(logging::T("health probe failed - withholding heartbeat from systemd",
                                    "Betriebspruefung fehlgeschlagen - kein Herzschlag an systemd"),
                         {{"check", failed->first}, {"error", failed->second}});
            (void)notifier.Status(std::string(logging::T("degraded", "Gestoert")) + ": " + failed->first + " - " +
                                  failed->second.text());
            // The loop goes on after a failure, so the heartbeat resumes as soon as a later round
            // passes.
            continue;
        }
        // A heartbeat that could not be sent is only logged; the next round tries again.
        if (auto r = notifier.Alive(); !r) {
            logger.Warn(logging::T("could not deliver heartbeat to systemd", "Herzschlag an systemd nicht zustellbar"),
                        {{"error", r.error()}});
        }
    }
}

// Returns an empty thread when no watchdog is to run. The running loop listens only to the token
// passed in, not to the jthread's own stop source, so request that stop before the returned thread
// is destroyed; its destructor would otherwise wait for the loop.
std::jthread startWatchdog(std::stop_token stop, const Notifier& notifier, std::function<Status(milliseconds)> ping,
                           int port, std::shared_ptr<const logging::Logger> logger) {
    if (!notifier.Enabled()) return {};
    auto limit = WatchdogInterval([](const char* name) {
        const char* v = std::getenv(name);
        // getenv gives null for an unset variable, and a string must not be built from null.
        return std::string(v ? v : "");
    });
    if (!limit) {
        // Running without a watchdog is a normal case and stays silent; only an unusable setting
        // is logged.
        if (!is(limit.error(), ErrNoWatchdog)) {
            logger->Warn(logging::T("watchdog configuration unreadable", "Watchdog-Konfiguration nicht lesbar"),
                         {{"error", limit.error()}});
        }
        return {};
    }
    Probes probes;
    // Without a ping, the heartbeat depends on the HTTP probe alone.
    if (ping) {
        probes["database"] = DatabaseProbe(std::move(ping));
    } else {
        logger->Warn(logging::T("watchdog running without database check", "Watchdog laeuft ohne Datenbankpruefung"),
                     {{"error", Error("keine datenbankverbindung")}});
    }
    probes["http"] = HTTPProbe(port);
    // Notifier, probes and the shared logger are captured by value, so the thread does not depend
    // on the caller's objects staying alive.
    return std::jthread([stop, notifier, limit = *limit, logger, probes = std::move(probes)] {
        RunWatchdog(stop, notifier, limit, *logger, probes);
    });
}

}  // namespace uploader::health
