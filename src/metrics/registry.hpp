#pragma once

// The process's metrics: counters, gauges and fixed-bucket histograms updated with relaxed atomics on
// hot paths, written out in the Prometheus text exposition format (0.0.4) on a scrape. Label values
// only come from fixed sets (route patterns, refusal codes, failure kinds), never from a request.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace uploader::metrics {

inline constexpr std::string_view ContentType = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
public:
    void Inc(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> v_{0};
};

// Counters by one label whose values are static strings (literals, or names that live as long as the
// process). A fixed number of slots is claimed on first use; values beyond them count as "other".
class LabeledCounter {
public:
    static constexpr std::size_t kSlots = 32;
    void Inc(const char* value, std::uint64_t n = 1);
    // Every value seen so far with its count, in order of first use.
    std::vector<std::pair<std::string_view, std::uint64_t>> Values() const;

private:
    struct Slot {
        std::atomic<const char*> name{nullptr};
        std::atomic<std::uint64_t> count{0};
    };
    std::array<Slot, kSlots> slots_;
    Counter other_;
};

// Observations in fixed buckets; the bounds are upper bounds in ascending order, +Inf is implied.
class Histogram {
public:
    explicit Histogram(std::span<const double> bounds);
    void Observe(double value);

    std::span<const double> Bounds() const { return bounds_; }
    // Cumulative counts per bound, then the count of all observations (+Inf).
    std::vector<std::uint64_t> Cumulative() const;
    double Sum() const { return sum_.load(std::memory_order_relaxed); }

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // one per bound, plus the overflow bucket
    std::atomic<double> sum_{0};
};

// Builds one exposition: each family's HELP and TYPE once, then its samples.
class Writer {
public:
    using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, const Labels& labels, double value);
    void Sample(std::string_view name, double value) { Sample(name, {}, value); }
    // The _bucket, _sum and _count samples of a histogram (its family written before).
    void HistogramSamples(std::string_view name, const Labels& labels, const Histogram& h);

    // A whole family with one sample and no labels.
    void Counter(std::string_view name, std::string_view help, double value);
    void Gauge(std::string_view name, std::string_view help, double value);

    const std::string& Text() const { return out_; }

private:
    std::string out_;
};

// A label value in the exposition: backslash, double quote and line feed escaped.
std::string EscapeLabel(std::string_view value);
// A sample value: integers without a fraction, +Inf/-Inf/NaN spelled as Prometheus reads them.
std::string FormatValue(double value);

// HTTP requests by route pattern, method and status, with a latency histogram per route. Routes are
// registered before serving; Observe only indexes what is there.
class HTTPRequests {
public:
    static constexpr std::size_t kUnmatched = 0;
    HTTPRequests();
    // The index of a route pattern, the same one for the same pattern. Before serving only.
    std::size_t Route(std::string_view pattern);
    void Observe(std::size_t route, std::string_view method, int status, double seconds);
    void Write(Writer& w) const;

private:
    struct Series {
        explicit Series(std::string p);
        std::string pattern;
        Histogram latency;
        // (method, status) pairs claimed on first use; key 0 is a free slot.
        std::array<std::atomic<std::uint32_t>, 48> keys{};
        std::array<std::atomic<std::uint64_t>, 48> counts{};
        std::atomic<std::uint64_t> overflow{0};
    };
    std::mutex registerMu_;
    std::deque<Series> routes_;
};

// Everything the layers count. One instance per process (Global); tests may make their own.
struct Registry {
    HTTPRequests http;

    Counter uploadsStarted;
    Counter uploadsCompleted;
    Counter uploadsCorrupt;
    LabeledCounter uploadsRefused;  // by refusal code
    Counter bytesReceived;

    Counter loginsFailed;
    Counter addressesBlocked;
    LabeledCounter abuseEvents;  // by failure kind
    Counter crowdsecReportsSent;
    Counter crowdsecReportsFailed;
    Counter mailsSent;
    Counter mailsFailed;
    Counter webhooksSent;
    Counter webhooksFailed;
    Counter databasePoolWaits;

    // Values read at scrape time (staging, free space); they write their own families.
    void AddCollector(std::function<void(Writer&)> collect);

    // The whole exposition, process metrics included.
    std::string Expose() const;

private:
    mutable std::mutex collectorsMu_;
    std::vector<std::function<void(Writer&)>> collectors_;
};

Registry& Global();

// process_resident_memory_bytes, process_open_fds, process_threads, process_start_time_seconds and
// process_cpu_seconds_total from /proc/self; a value that cannot be read is left out.
void WriteProcess(Writer& w);

}  // namespace uploader::metrics
