// Reports abusive addresses to a CrowdSec LAPI: logs in as a watcher, keeps the token until shortly
// before it expires (per LAPI URL and machine), and posts one ban alert. Every request ends by the
// caller's deadline; a 401 drops the token, and at most 1 MiB of an answer is kept.
#include "crowdsec/client.hpp"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

#include "core/text.hpp"
#include "metrics/registry.hpp"
#include "version/build_info.hpp"

namespace uploader::crowdsec {

namespace {

constexpr const char* kDefaultScenario = "uploader/abuse";
constexpr std::size_t kMaxBody = 1 << 20;

// Collects the answer of one request; with keep unset the bytes are received and dropped.
struct Sink {
    bool keep = false;
    bool tooLarge = false;
    std::string body;
};

// Returns len even for bytes it drops, because libcurl takes any other count as a write error and
// aborts the transfer. The size is checked before appending, so body never grows past kMaxBody.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    if (sink->keep) {
        if (sink->body.size() + len > kMaxBody) {
            sink->tooLarge = true;
        } else {
            sink->body.append(data, len);
        }
    }
    return len;
}

// Frees the header list and the handle on every way out of post. libcurl does not copy the list,
// so it has to live until the transfer is over.
struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
    }
};

// Checks that url forms a request URL before anything is sent, as building a request would.
Status checkURL(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return fail("parse " + core::Quote(url) + ": out of memory");
    // The flag lets schemes unknown to libcurl pass this check; post then limits the transfer
    // itself to http and https.
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail("parse " + core::Quote(url) + ": " + curl_url_strerror(rc));
    return {};
}

}  // namespace

Client::Client() : Client(ClientOptions{}) {}

// An empty user agent or an empty clock function falls back to the default, so now_ can be called
// without a check.
Client::Client(ClientOptions options)
    : requestTimeout_(options.requestTimeout),
      userAgent_(options.userAgent.empty() ? std::string("uploader/") + version::Version : options.userAgent),
      now_(options.now ? options.now : core::Now) {}

// Sends one JSON POST. An empty token marks the login request: no Authorization header is sent and
// the answer is kept. Any HTTP status counts as success here, so the callers must check
// reply.status themselves.
Result<Client::Reply> Client::post(Deadline deadline, const std::string& url, const std::string& body,
                                   const std::string& token) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const std::string prefix = "Post " + core::Quote(url) + ": ";
    // The cast truncates, so less than a millisecond left also counts as expired.
    if (remaining.count() <= 0) return fail(prefix + "context deadline exceeded");
    // Remembers which limit applies, for the timeout message: with 4 s left and a 10 s request
    // limit, the request gets 4 s and a timeout is reported as the deadline.
    const bool deadlineGoverns = remaining < requestTimeout_;
    const auto limit = std::min(remaining, requestTimeout_);

    Easy easy;
    if (easy.h == nullptr) return fail(prefix + "curl_easy_init failed");
    Sink sink;
    sink.keep = token.empty();  // only the login answer is read
    char errbuf[CURL_ERROR_SIZE] = {};
    easy.headers = curl_slist_append(easy.headers, "Content-Type: application/json");
    // A header name without a value removes the header: libcurl would otherwise add "Expect:
    // 100-continue" to larger bodies and wait for the server's go-ahead.
    easy.headers = curl_slist_append(easy.headers, "Expect:");
    if (!token.empty()) easy.headers = curl_slist_append(easy.headers, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(easy.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which does not suit a process with several
    // threads.
    curl_easy_setopt(easy.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.h, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so body must stay unchanged until the transfer ends. The
    // explicit size spares it from looking for a terminating zero.
    curl_easy_setopt(easy.h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy.h, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(easy.h, CURLOPT_USERAGENT, userAgent_.c_str());
    // At least 1, because libcurl reads 0 as no timeout at all.
    curl_easy_setopt(easy.h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(limit.count(), 1)));
    curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy.h, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(easy.h);
    if (rc != CURLE_OK) {
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            return fail(prefix + (deadlineGoverns ? "context deadline exceeded"
                                                  : "Client.Timeout exceeded (" + core::FormatDuration(limit) + ")"));
        }
        // libcurl may leave the buffer empty; the general text for the code then stands in.
        return fail(prefix + (errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
    }
    Reply reply;
    curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &reply.status);
    if (sink.tooLarge) sink.body = "<too large>";  // does not decode: the caller reports it unreadable
    reply.body = std::move(sink.body);
    return reply;
}

// Returns the cached token while it fits the key and has not expired, otherwise logs in and caches
// the new one. The lock is not held during the request, so a slow login does not block other
// reports; two of them may log in at once, and the later result stays cached.
Result<std::string> Client::ensureToken(Deadline deadline, const std::string& scenario, const Config& cfg) {
    const std::string key = cfg.LAPIURL + "|" + cfg.MachineID;
    {
        std::lock_guard lock(mu_);
        if (!token_.empty() && tokenFor_ == key && now_() < tokenExp_) return token_;
    }

    core::Json login = core::Json::object();
    login["machine_id"] = cfg.MachineID;
    login["password"] = cfg.Password;
    login["scenarios"] = core::Json::array({scenario});
    const std::string url = cfg.LAPIURL + "/v1/watchers/login";
    if (auto r = checkURL(url); !r) return fail(r.error());
    auto reply = post(deadline, url, core::EncodeJSON(login), "");
    if (!reply) return fail(wrap("crowdsec: anmeldung fehlgeschlagen", reply.error()));
    if (reply->status != 200) {
        return fail("crowdsec: anmeldung abgelehnt (status " + std::to_string(reply->status) + ")");
    }

    std::int64_t code = 0;
    std::string token;
    std::string expire;
    auto parsed = core::ParseJSON(reply->body);
    if (!parsed) return fail(wrap("crowdsec: anmeldeantwort unlesbar", parsed.error()));
    const core::JsonFields fields(*parsed, "crowdsec.loginResponse");
    // Each step runs only if the one before succeeded, so decoded holds the first error.
    Status decoded = fields.CheckObject();
    if (decoded) decoded = fields.Read("code", code);
    if (decoded) decoded = fields.Read("token", token);
    if (decoded) decoded = fields.Read("expire", expire);
    if (!decoded) return fail(wrap("crowdsec: anmeldeantwort unlesbar", decoded.error()));
    if (token.empty()) return fail("crowdsec: anmeldung lieferte kein token");

    core::Time exp;
    // The length test guards the access to index 10. ParseTime would also take a space as
    // separator, which is not accepted here.
    const auto at = expire.size() > 10 && (expire[10] == 'T' || expire[10] == 't') ? core::ParseTime(expire)
                                                                                     : std::nullopt;
    if (at) {
        exp = *at;
        // Stops using the token early, so that it does not run out on the way: an expiry of
        // 12:00:00 is cached as 11:59:30.
        exp.at -= std::chrono::seconds(30);
    } else {
        // Without a readable expiry the token is still used, but only for a minute.
        exp = now_();
        exp.at += std::chrono::minutes(1);
    }
    {
        // All three fields change under one lock, so no reader pairs a token with another key or
        // expiry.
        std::lock_guard lock(mu_);
        token_ = token;
        tokenExp_ = exp;
        tokenFor_ = key;
    }
    return token;
}

Status Client::postAlerts(Deadline deadline, const std::string& token, const core::Json& alerts, const Config& cfg) {
    const std::string url = cfg.LAPIURL + "/v1/alerts";
    if (auto r = checkURL(url); !r) return fail(r.error());
    auto reply = post(deadline, url, core::EncodeJSON(alerts), token);
    if (!reply) return fail(wrap("crowdsec: alert senden fehlgeschlagen", reply.error()));
    // Emptying token_ makes the next ensureToken log in again. This report still fails; it is not
    // repeated.
    if (reply->status == 401) {
        std::lock_guard lock(mu_);
        token_.clear();
        return fail("crowdsec: alert abgelehnt (nicht autorisiert)");
    }
    if (reply->status >= 200 && reply->status <= 299) return {};
    return fail("crowdsec: alert abgelehnt (status " + std::to_string(reply->status) + ")");
}

// Missing settings return before anything is sent or counted. After that, each report raises
// exactly one of the two counters, and a failed login counts as a failed report.
Status Client::ReportBan(Deadline deadline, const std::string& ip, const std::string& reason, const Config& cfg) {
    if (cfg.LAPIURL.empty() || cfg.MachineID.empty()) {
        return fail("crowdsec: lapi-url und machine-id sind erforderlich");
    }
    const std::string scenario = cfg.Scenario.empty() ? kDefaultScenario : cfg.Scenario;
    const auto ban = cfg.BanDuration > std::chrono::nanoseconds::zero() ? cfg.BanDuration : std::chrono::hours(4);
    auto token = ensureToken(deadline, scenario, cfg);
    // now_() is read after the login, so the alert carries the time of posting.
    Status result = token ? postAlerts(deadline, *token, AlertBody(ip, reason, scenario, ban, now_()), cfg) : fail(token.error());
    (result ? metrics::Global().crowdsecReportsSent : metrics::Global().crowdsecReportsFailed).Inc();
    return result;
}

core::Json AlertBody(const std::string& ip, const std::string& reason, const std::string& scenario,
                     std::chrono::nanoseconds ban, const core::Time& at) {
    core::Time whole = at;
    // Whole seconds make FormatRFC3339 leave out the decimals: 10:20:30.9 becomes 10:20:30.
    whole.at = std::chrono::floor<std::chrono::seconds>(at.at);
    const std::string stamp = core::FormatRFC3339(whole);

    core::Json source = core::Json::object();
    source["scope"] = "Ip";
    source["value"] = ip;
    source["ip"] = ip;

    core::Json decision = core::Json::object();
    // Go's duration form, so the default of four hours is written "4h0m0s".
    decision["duration"] = core::FormatDuration(ban);
    decision["origin"] = "cscli";
    decision["scenario"] = scenario;
    decision["scope"] = "Ip";
    decision["type"] = "ban";
    decision["value"] = ip;

    core::Json alert = core::Json::object();
    alert["scenario"] = scenario;
    alert["scenario_hash"] = "";
    alert["scenario_version"] = "";
    alert["message"] = reason;
    alert["events_count"] = 1;
    // Start and stop are the same instant, as the alert stands for a single event.
    alert["start_at"] = stamp;
    alert["stop_at"] = stamp;
    alert["capacity"] = 0;
    alert["leakspeed"] = "0";
    alert["simulated"] = false;
    alert["events"] = core::Json::array();
    alert["source"] = source;
    alert["decisions"] = core::Json::array({decision});
    return core::Json::array({alert});
}

}  // namespace uploader::crowdsec
