// Writes a response's status line and header fields in one pass. The server alone writes the framing
// fields (Content-Length, Connection); line breaks in values become spaces, so a value can never start a
// new header line. The Date field is formatted once per second and thread.
#include "http/response_head.hpp"

#include <charconv>
#include <ctime>

#include <boost/beast/http/status.hpp>

#include "core/text.hpp"

namespace uploader::http {

namespace {

void appendNumber(std::string& out, std::size_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

void appendValue(std::string& out, std::string_view value) {
    for (auto cut = value.find_first_of("\r\n"); cut != std::string_view::npos; cut = value.find_first_of("\r\n")) {
        out.append(value.substr(0, cut));
        out.push_back(' ');
        value.remove_prefix(cut + 1);
    }
    out.append(value);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    appendValue(out, value);
    out.append("\r\n");
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second and thread.
std::string_view httpDate() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t formattedAt = -1;
    thread_local char text[40];
    thread_local int length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != formattedAt) {
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                               months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        formattedAt = now;
    }
    return {text, static_cast<std::size_t>(length)};
}

}  // namespace

bool IsBodiless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

void AppendResponseHead(std::string& out, const Response& res, unsigned version, bool close) {
    out.append("HTTP/");
    appendNumber(out, version / 10);
    out.push_back('.');
    appendNumber(out, version % 10);
    out.push_back(' ');
    appendNumber(out, static_cast<std::size_t>(res.status));
    out.push_back(' ');
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res.status));
    if (reason == "<unknown-status>") {
        out.append("status code ");
        appendNumber(out, static_cast<std::size_t>(res.status));
    } else {
        out.append(reason.data(), reason.size());
    }
    out.append("\r\n");

    // Set by the program itself: no framing fields, no date, no line breaks in values.
    if (const FixedFields* fixed = res.headers.Fixed()) out.append(fixed->Wire());
    bool dated = false;
    for (const auto& [name, value] : res.headers.All()) {
        // The framing fields are the server's to send.
        if (core::EqualsIgnoringAsciiCase(name, "content-length") || core::EqualsIgnoringAsciiCase(name, "connection") ||
            core::EqualsIgnoringAsciiCase(name, "transfer-encoding")) {
            continue;
        }
        if (core::EqualsIgnoringAsciiCase(name, "date")) dated = true;
        appendField(out, name, value);
    }
    if (!dated) appendField(out, "Date", httpDate());
    if (!IsBodiless(res.status)) {
        out.append("Content-Length: ");
        appendNumber(out, res.Body().size());
        out.append("\r\n");
    }
    // HTTP/1.1 keeps a connection open unless told otherwise, HTTP/1.0 closes it unless told otherwise.
    if (version >= 11 && close) out.append("Connection: close\r\n");
    if (version < 11 && !close) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
}

}  // namespace uploader::http
