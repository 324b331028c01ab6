#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"

namespace uploader::mail {

using Deadline = std::chrono::steady_clock::time_point;

// The caller's limits for one delivery: an optional deadline and a way to give up early (shutdown).
struct Context {
    std::optional<Deadline> deadline;
    std::stop_token stop;

    // The same context with a deadline no later than timeout from now.
    Context WithTimeout(std::chrono::nanoseconds timeout) const;
};

// Returned when a password would have to travel over an unencrypted connection.
inline constexpr Sentinel ErrPlaintextPassword{
    "SMTP-Passwort über eine unverschlüsselte Verbindung — bitte STARTTLS oder TLS wählen"};

// The connection settings of one delivery.
struct Config {
    std::string Host;  // trimmed by the caller
    std::int64_t Port = 0;
    std::string Username;
    std::string Password;  // AUTH only when not empty
    std::string From;      // envelope sender and From header, trimmed by the caller
    std::string Security;  // "tls", "starttls", anything else: no encryption

    // Host, port range and sender; the first failure wins.
    Status validate() const;
};

struct Message {
    std::vector<std::string> To;  // as ParseRecipients returns them
    std::string Subject;          // any Unicode text
    std::string Body;             // lines separated by LF or CRLF

    // The complete message text with CRLF line ends, dated now (local time).
    std::string build(std::string_view from) const;
    std::string build(std::string_view from, const core::Time& date) const;
};

// Every CRLF to LF, then every LF to CRLF; a lone CR stays.
std::string normalizeLines(std::string_view text);

// The subject as written in the header: unchanged when it is printable ASCII (tabs allowed),
// otherwise RFC 2047 "utf-8" Q-encoded words of at most 75 characters, never splitting a character.
std::string encodeSubject(std::string_view subject);

// RFC 5322 date-time with a numeric zone: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string formatDate(const core::Time& t);

// "host:port", with an IPv6 literal in brackets.
std::string dialAddress(std::string_view host, std::int64_t port);

// The message as sent inside DATA: every line end as CRLF (bare CR and LF included, which SMTP does
// not allow alone) and one extra "." in front of every line that begins with ".".
std::string dotStuff(std::string_view text);

// Delivers messages to one SMTP server, one connection per call. The time limits are fields so that
// tests can shorten them.
class Client {
public:
    std::chrono::nanoseconds ConnectTimeout = std::chrono::seconds(15);
    // The limit of the whole dialogue after connecting, when the context has no deadline.
    std::chrono::nanoseconds DialogueTimeout = std::chrono::seconds(60);

    // One delivery attempt: nothing is returned but the error of the failing step, with its cause.
    Status Send(const Context& ctx, const Message& msg, const Config& cfg) const;
};

// Client{}.Send.
Status Send(const Context& ctx, const Message& msg, const Config& cfg);

}  // namespace uploader::mail
