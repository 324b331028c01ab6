#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace uploader::core {

// Go's %q: double quotes, backslash escapes, printable Unicode kept, invalid bytes as \xHH.
std::string Quote(std::string_view s);

// Whether a logfmt value must be written quoted (empty, blank, '=', '"', control or
// non-printable characters, Unicode spaces, invalid UTF-8). A backslash alone does not.
bool NeedsLogQuoting(std::string_view s);

// Go's time.Duration.String: "0s", "500ms", "1.5ms", "250µs", "15s", "1m30s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Byte-wise text helpers.
bool StartsWith(std::string_view s, std::string_view prefix);

// ASCII-only case for protocol words, header names and file extensions: other bytes, UTF-8 included,
// stay as they are (ToLower in core/utf8.hpp is the Unicode one).
constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr char AsciiLower(char c) { return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace uploader::core

namespace uploader::core {

// The operating system's text for an errno value, lower-case as Go writes it ("no such file or directory").
std::string SysErrorText(int err);

}  // namespace uploader::core
