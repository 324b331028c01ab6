/*
 * Pins the text exposition of the metrics and the counting behind it: escaping, number formatting,
 * cumulative histogram buckets and label sets of bounded size. Counters, histograms and request
 * metrics are filled first and then rendered through a Writer, whose Text() is compared with exact
 * lines. Label order, spacing and number format are therefore part of what these tests hold fixed.
 * One test shares a counter between four threads and joins them before it reads the totals.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "metrics/registry.hpp"

using namespace uploader::metrics;

namespace {

// The line of the exposition that starts with prefix, or "" when there is none.
std::string lineWith(const std::string& text, const std::string& prefix) {
    // When the last line has no newline, end is npos and end - at is still a very large count,
    // which substr cuts to the rest of the text. That line is compared before the break ends the
    // loop.
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line.starts_with(prefix)) return line;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

}  // namespace

TEST(MetricsText, LabelValuesAndHelpAreEscaped) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"/api/v1/links/:id", "/api/v1/links/:id"},
        {R"(a"b)", R"(a\"b)"},
        {R"(a\b)", R"(a\\b)"},
        {"a\nb", R"(a\nb)"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeLabel(c.in), c.out) << c.in;

    // The help text holds a real backslash and a real newline. Both must come out as two-character
    // escapes, or the HELP entry would spill onto a second line and break the format.
    Writer w;
    w.Family("x_total", "counter", "one\\two\nthree");
    w.Sample("x_total", {{"route", "a\"b"}}, 3);
    EXPECT_EQ(w.Text(), "# HELP x_total one\\\\two\\nthree\n# TYPE x_total counter\nx_total{route=\"a\\\"b\"} 3\n");
}

TEST(MetricsText, ValuesAsPrometheusReadsThem) {
    // 12345678901 must keep all its digits. Default stream formatting with six significant digits
    // would give 1.23457e+10 and lose the exact count.
    const struct {
        double in;
        const char* out;
    } cases[] = {{0, "0"}, {12345678901.0, "12345678901"}, {0.25, "0.25"}, {1e300, "1e+300"},
                 {std::numeric_limits<double>::infinity(), "+Inf"}, {-std::numeric_limits<double>::infinity(), "-Inf"},
                 {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
    for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.out) << c.in;
}

TEST(MetricsHistogram, BucketsAreCumulativeAndBoundsInclusive) {
    const double bounds[] = {0.1, 1, 10};
    Histogram h(bounds);
    for (const double v : {0.05, 0.1, 0.5, 1.0, 5.0, 100.0}) h.Observe(v);
    // 0.05 and 0.1 fit the first bound (2), 0.5 and 1.0 bring the second to 4, 5.0 makes 5, and
    // 100.0 is counted only in the unbounded last bucket (6).
    EXPECT_EQ(h.Cumulative(), (std::vector<std::uint64_t>{2, 4, 5, 6}));
    EXPECT_DOUBLE_EQ(h.Sum(), 106.65);

    Writer w;
    w.HistogramSamples("d_seconds", {{"route", "/x"}}, h);
    EXPECT_EQ(w.Text(),
              "d_seconds_bucket{route=\"/x\",le=\"0.1\"} 2\n"
              "d_seconds_bucket{route=\"/x\",le=\"1\"} 4\n"
              "d_seconds_bucket{route=\"/x\",le=\"10\"} 5\n"
              "d_seconds_bucket{route=\"/x\",le=\"+Inf\"} 6\n"
              "d_seconds_sum{route=\"/x\"} 106.65\n"
              "d_seconds_count{route=\"/x\"} 6\n");
}

TEST(MetricsLabels, SeriesStayBoundedUnderConcurrentUse) {
    // Values beyond the fixed slots fold into "other"; equal texts at different addresses share a slot.
    LabeledCounter counter;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < LabeledCounter::kSlots + 5; ++i) names.push_back("kind" + std::to_string(i));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (const auto& n : names) counter.Inc(n.c_str());
        });
    }
    for (auto& t : threads) t.join();
    // Every thread starts with names[0], so that name already owns a slot. The copy has the same
    // text at another address; a comparison by pointer would send it to "other" and make that
    // count 21 instead of 20.
    const std::string copy = names[0];
    counter.Inc(copy.c_str());
    const auto values = counter.Values();
    ASSERT_EQ(values.size(), LabeledCounter::kSlots + 1);
    EXPECT_EQ(values.back(), (std::pair<std::string_view, std::uint64_t>{"other", 4 * 5}));
    std::uint64_t total = 0;
    for (const auto& [name, n] : values) total += n;
    // Four increments for each name plus the one through the copy: folding may merge names but
    // must not lose a count.
    EXPECT_EQ(total, 4 * names.size() + 1);

    HTTPRequests http;
    const std::size_t route = http.Route("/api/v1/links/:id");
    EXPECT_EQ(http.Route("/api/v1/links/:id"), route);
    http.Observe(route, "GET", 200, 0.01);
    http.Observe(route, "GET", 200, 0.02);
    http.Observe(route, "BREW", 418, 0.01);
    http.Observe(HTTPRequests::kUnmatched, "GET", 404, 0.01);
    Writer w;
    http.Write(w);
    EXPECT_EQ(lineWith(w.Text(), "uploader_http_requests_total{route=\"/api/v1/links/:id\",method=\"GET\""),
              "uploader_http_requests_total{route=\"/api/v1/links/:id\",method=\"GET\",code=\"200\"} 2");
    EXPECT_EQ(lineWith(w.Text(), "uploader_http_requests_total{route=\"/api/v1/links/:id\",method=\"other\""),
              "uploader_http_requests_total{route=\"/api/v1/links/:id\",method=\"other\",code=\"418\"} 1");
    EXPECT_EQ(lineWith(w.Text(), "uploader_http_requests_total{route=\"unmatched\""),
              "uploader_http_requests_total{route=\"unmatched\",method=\"GET\",code=\"404\"} 1");
    // The duration count has only the route as label, so it adds up two GET requests and the one
    // with the unknown method.
    EXPECT_EQ(lineWith(w.Text(), "uploader_http_request_duration_seconds_count{route=\"/api/v1/links/:id\"}"),
              "uploader_http_request_duration_seconds_count{route=\"/api/v1/links/:id\"} 3");
}
