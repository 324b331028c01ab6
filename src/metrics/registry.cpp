/*
 * Counts events in memory and renders them in the Prometheus text format. Request threads add to
 * atomic counters and histograms without taking a lock; Expose later reads them through a Writer
 * that appends lines to one string. Label combinations live in fixed slots that are claimed on
 * first use and not released, with an overflow counter for the rest. A scrape running beside
 * updates can therefore see one counter already raised and a related one not yet. Mutexes guard
 * just the registration of routes and collectors.
 */
#include "metrics/registry.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace uploader::metrics {

namespace {

// Request latencies from a quick JSON answer to a long upload body.
constexpr double kLatencyBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};

// The position is part of the keys built in HTTPRequests::Observe, and methodName turns it back
// into text.
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
constexpr std::size_t kOtherMethod = std::size(kMethods);

// Matches case-sensitively; "get" or an unlisted method gives kOtherMethod, here 7, so clients
// cannot create new label values by inventing methods.
std::size_t methodIndex(std::string_view method) {
    for (std::size_t i = 0; i < std::size(kMethods); ++i) {
        if (kMethods[i] == method) return i;
    }
    return kOtherMethod;
}

std::string_view methodName(std::size_t index) { return index < std::size(kMethods) ? kMethods[index] : "other"; }

// Help text keeps its double quotes, unlike label values in EscapeLabel, because it is not quoted
// in the output.
std::string escapeHelp(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace

// Finds the slot for value or claims the first free one; when all slots hold other names, the
// count goes to other_. The slot keeps the pointer and not a copy, so value must stay valid as
// long as the counter, as a string literal does.
void LabeledCounter::Inc(const char* value, std::uint64_t n) {
    for (Slot& slot : slots_) {
        const char* name = slot.name.load(std::memory_order_acquire);
        if (name == nullptr) {
            const char* expected = nullptr;
            // Only one thread can turn the null into a name. For a loser, expected receives the
            // winner's name, which may be the same label, so the comparison below still has to
            // run.
            if (slot.name.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) {
                slot.count.fetch_add(n, std::memory_order_relaxed);
                return;
            }
            name = expected;  // another thread claimed it first
        }
        if (name == value || std::strcmp(name, value) == 0) {
            slot.count.fetch_add(n, std::memory_order_relaxed);
            return;
        }
    }
    other_.Inc(n);
}

std::vector<std::pair<std::string_view, std::uint64_t>> LabeledCounter::Values() const {
    std::vector<std::pair<std::string_view, std::uint64_t>> out;
    for (const Slot& slot : slots_) {
        const char* name = slot.name.load(std::memory_order_acquire);
        // Slots are claimed from the front and a thread passes only occupied ones, so nothing
        // follows the first free slot.
        if (name == nullptr) break;
        out.emplace_back(name, slot.count.load(std::memory_order_relaxed));
    }
    if (other_.Value() > 0) out.emplace_back("other", other_.Value());
    return out;
}

// Bounds must be in ascending order for the binary search in Observe. The extra bucket takes
// values above the last bound.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
    for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double value) {
    // Finds the first bound not below value, so a bound belongs to its own bucket. With
    // kLatencyBounds, 0.1 goes to index 4, 0.3 to index 6 (bound 0.5) and 400 to index 14, the
    // extra bucket.
    const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);
    counts_[static_cast<std::size_t>(at - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
}

// Each entry includes the buckets before it: counts 2, 0, 3 become 2, 2, 5. The last entry is the
// number of observations.
std::vector<std::uint64_t> Histogram::Cumulative() const {
    std::vector<std::uint64_t> out;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        total += counts_[i].load(std::memory_order_relaxed);
        out.push_back(total);
    }
    return out;
}

std::string EscapeLabel(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string FormatValue(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Whole numbers below 1e15 in size print as integers, without fraction or exponent: 5.0 gives
    // "5", while 0.25 stays "0.25". The size limit also keeps the cast within the range of int64.
    if (value == std::floor(value) && std::fabs(value) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(value));
    return fmt::format("{}", value);
}

// Must come once per metric name, ahead of its samples. Counter and Gauge do both for a single
// value; for several label sets the caller writes the family and then each sample.
void Writer::Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escapeHelp(help), name, type);
}

// Appends one line such as name{code="200",route="/x"} 3; without labels the braces are left out.
void Writer::Sample(std::string_view name, const Labels& labels, double value) {
    out_ += name;
    if (!labels.empty()) {
        out_ += '{';
        bool first = true;
        for (const auto& [key, val] : labels) {
            if (!first) out_ += ',';
            first = false;
            out_ += fmt::format("{}=\"{}\"", key, EscapeLabel(val));
        }
        out_ += '}';
    }
    out_ += ' ';
    out_ += FormatValue(value);
    out_ += '\n';
}

void Writer::HistogramSamples(std::string_view name, const Labels& labels, const Histogram& h) {
    // Read once, so the "+Inf" bucket and _count agree even while requests are being observed. The
    // sum is read later and may already include newer ones.
    const auto cumulative = h.Cumulative();
    const std::string bucket = std::string(name) + "_bucket";
    const auto bounds = h.Bounds();
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        Labels with = labels;
        const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
        with.emplace_back("le", le);
        Sample(bucket, with, static_cast<double>(cumulative[i]));
    }
    Sample(std::string(name) + "_sum", labels, h.Sum());
    Sample(std::string(name) + "_count", labels, static_cast<double>(cumulative.back()));
}

void Writer::Counter(std::string_view name, std::string_view help, double value) {
    Family(name, "counter", help);
    Sample(name, value);
}

void Writer::Gauge(std::string_view name, std::string_view help, double value) {
    Family(name, "gauge", help);
    Sample(name, value);
}

HTTPRequests::Series::Series(std::string p) : pattern(std::move(p)), latency(kLatencyBounds) {}

// The first series, index 0, exists before any route is registered.
HTTPRequests::HTTPRequests() { routes_.emplace_back("unmatched"); }

// Returns the index to pass to Observe; registering the same pattern again returns the same index.
// The lock covers registration only: Observe and Write read routes_ without it, so routes must be
// registered before requests are served.
std::size_t HTTPRequests::Route(std::string_view pattern) {
    const std::lock_guard lock(registerMu_);
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        if (routes_[i].pattern == pattern) return i;
    }
    routes_.emplace_back(std::string(pattern));
    return routes_.size() - 1;
}

void HTTPRequests::Observe(std::size_t route, std::string_view method, int status, double seconds) {
    if (route >= routes_.size()) route = kUnmatched;
    Series& s = routes_[route];
    s.latency.Observe(seconds);
    // Codes outside 100 to 999 are exported as code "0", which also keeps the status within the
    // key's lower 16 bits.
    if (status < 100 || status > 999) status = 0;
    // Never 0, so that a claimed slot is told from a free one.
    const std::uint32_t key = static_cast<std::uint32_t>((methodIndex(method) + 1) << 16 | static_cast<unsigned>(status));
    // The key has the method index plus one above the lower 16 bits and the status in them: GET
    // with 200 is 1 << 16 | 200 = 65736. The search for a slot works as in LabeledCounter::Inc.
    for (std::size_t i = 0; i < s.keys.size(); ++i) {
        std::uint32_t seen = s.keys[i].load(std::memory_order_acquire);
        if (seen == 0) {
            std::uint32_t expected = 0;
            if (s.keys[i].compare_exchange_strong(expected, key, std::memory_order_acq_rel)) seen = key;
            else seen = expected;
        }
        if (seen == key) {
            s.counts[i].fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    // With all slots taken, the request still counts for its route, but without method and status.
    s.overflow.fetch_add(1, std::memory_order_relaxed);
}

void HTTPRequests::Write(Writer& w) const {
    w.Family("uploader_http_requests_total", "counter", "HTTP requests by route pattern, method and status code.");
    for (const Series& s : routes_) {
        for (std::size_t i = 0; i < s.keys.size(); ++i) {
            // Undoes the packing from Observe: 65736 & 0xffff is 200, and (65736 >> 16) - 1 is 0,
            // the index of GET.
            const std::uint32_t key = s.keys[i].load(std::memory_order_acquire);
            if (key == 0) break;
            const std::string code = std::to_string(key & 0xffff);
            w.Sample("uploader_http_requests_total",
                     {{"route", s.pattern}, {"method", methodName((key >> 16) - 1)}, {"code", code}},
                     static_cast<double>(s.counts[i].load(std::memory_order_relaxed)));
        }
        if (const auto n = s.overflow.load(std::memory_order_relaxed); n > 0) {
            w.Sample("uploader_http_requests_total", {{"route", s.pattern}, {"method", "other"}, {"code", "other"}},
                     static_cast<double>(n));
        }
    }
    w.Family("uploader_http_request_duration_seconds", "histogram",
             "Time from routing a request to its final answer, by route pattern.");
    for (const Series& s : routes_) {
        // Routes without a request yet are left out, which saves a full set of empty buckets for
        // each.
        if (s.latency.Cumulative().back() == 0) continue;
        w.HistogramSamples("uploader_http_request_duration_seconds", {{"route", s.pattern}}, s.latency);
    }
}

void Registry::AddCollector(std::function<void(Writer&)> collect) {
    const std::lock_guard lock(collectorsMu_);
    collectors_.push_back(std::move(collect));
}

// Builds the whole answer anew on each call: requests first, then the built-in counters, the
// collectors in order of registration and the process values.
std::string Registry::Expose() const {
    Writer w;
    http.Write(w);

    w.Counter("uploader_uploads_started_total", "Uploads admitted.", static_cast<double>(uploadsStarted.Value()));
    w.Counter("uploader_uploads_completed_total", "Uploads completed and placed.", static_cast<double>(uploadsCompleted.Value()));
    w.Counter("uploader_uploads_corrupt_total", "Uploads discarded because their checksum did not match.",
              static_cast<double>(uploadsCorrupt.Value()));
    w.Family("uploader_uploads_refused_total", "counter", "Uploads refused, by refusal code.");
    for (const auto& [code, n] : uploadsRefused.Values()) {
        w.Sample("uploader_uploads_refused_total", {{"code", code}}, static_cast<double>(n));
    }
    w.Counter("uploader_upload_received_bytes_total", "Bytes of upload data received and written to staging.",
              static_cast<double>(bytesReceived.Value()));

    w.Counter("uploader_logins_failed_total", "Failed sign-ins with user name and password.", static_cast<double>(loginsFailed.Value()));
    w.Counter("uploader_addresses_blocked_total", "Client addresses blocked locally.", static_cast<double>(addressesBlocked.Value()));
    w.Family("uploader_abuse_events_total", "counter", "Recorded failures of clients, by kind.");
    for (const auto& [kind, n] : abuseEvents.Values()) {
        w.Sample("uploader_abuse_events_total", {{"kind", kind}}, static_cast<double>(n));
    }
    w.Counter("uploader_crowdsec_reports_sent_total", "Ban reports accepted by CrowdSec.", static_cast<double>(crowdsecReportsSent.Value()));
    w.Counter("uploader_crowdsec_reports_failed_total", "Ban reports that failed.", static_cast<double>(crowdsecReportsFailed.Value()));
    w.Counter("uploader_mails_sent_total", "Mails delivered to the SMTP server.", static_cast<double>(mailsSent.Value()));
    w.Counter("uploader_mails_failed_total", "Mail deliveries that failed.", static_cast<double>(mailsFailed.Value()));
    w.Counter("uploader_webhooks_sent_total", "Webhook notifications that the receiver accepted.",
              static_cast<double>(webhooksSent.Value()));
    w.Counter("uploader_webhooks_failed_total", "Webhook notification attempts that failed.",
              static_cast<double>(webhooksFailed.Value()));
    w.Counter("uploader_database_pool_waits_total", "Times a thread waited for a free database connection.",
              static_cast<double>(databasePoolWaits.Value()));

    // The list is copied under the lock and run outside it, so a slow collector does not hold up
    // AddCollector, and one that calls AddCollector does not deadlock.
    std::vector<std::function<void(Writer&)>> collectors;
    {
        const std::lock_guard lock(collectorsMu_);
        collectors = collectors_;
    }
    for (const auto& collect : collectors) collect(w);
    WriteProcess(w);
    return w.Text();
}

// Created on first use; C++ makes that initialisation thread-safe, and every caller shares the one
// instance.
Registry& Global() {
    static Registry registry;
    return registry;
}

}  // namespace uploader::metrics
