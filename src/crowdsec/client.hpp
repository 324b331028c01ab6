#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace uploader::crowdsec {

// The moment after which a report gives up (the caller's deadline).
using Deadline = std::chrono::steady_clock::time_point;

// What one report needs, built by the caller from the runtime settings.
struct Config {
    std::string LAPIURL;  // without trailing slash
    std::string MachineID;
    std::string Password;
    std::string Scenario;                  // empty: "uploader/abuse"
    std::chrono::nanoseconds BanDuration{};  // zero or negative: 4 hours
};

struct ClientOptions {
    std::chrono::milliseconds requestTimeout{10000};
    std::string userAgent;                      // empty: "uploader/<version>"
    std::function<core::Time()> now = core::Now;  // instants of the token expiry and of the alert
};

// Reports addresses to a CrowdSec Local API as alerts with one ban decision, logged in as a watcher.
// One instance serves the whole process; its token cache is shared by concurrent reports.
class Client {
public:
    Client();
    explicit Client(ClientOptions options);

    // Logs in when no fitting token is held, then posts one alert. Every request ends at the
    // deadline or after the per-request limit, whichever comes first.
    Status ReportBan(Deadline deadline, const std::string& ip, const std::string& reason, const Config& cfg);

    const std::string& UserAgent() const { return userAgent_; }

private:
    struct Reply {
        long status = 0;
        std::string body;
    };
    Result<Reply> post(Deadline deadline, const std::string& url, const std::string& body, const std::string& token);
    Result<std::string> ensureToken(Deadline deadline, const std::string& scenario, const Config& cfg);
    Status postAlerts(Deadline deadline, const std::string& token, const core::Json& alerts, const Config& cfg);

    std::chrono::milliseconds requestTimeout_;
    std::string userAgent_;
    std::function<core::Time()> now_;

    std::mutex mu_;
    std::string token_;
    core::Time tokenExp_;
    std::string tokenFor_;
};

// The alert body: an array with one alert carrying one ban decision, keys in the order the LAPI
// documentation lists them.
core::Json AlertBody(const std::string& ip, const std::string& reason, const std::string& scenario,
                     std::chrono::nanoseconds ban, const core::Time& at);

}  // namespace uploader::crowdsec
