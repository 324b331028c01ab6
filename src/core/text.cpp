// Texts in Go's formats: %q quoting, the quoting test of logfmt values, and durations like 1h0m0s,
// 1.5s or 500ms. Duration digits are written right to left into a fixed buffer that holds the longest
// one (-2562047h47m16.854775808s).
#include "core/text.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace uploader::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first and pads with zeros to the given width: 0x0A with two digits
// gives "0a".
void appendHex(std::string& out, std::uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const Rune r = DecodeRune(s, i);
        // Size 1 marks a byte that is not valid UTF-8, shown as it is, for example \xff. A
        // properly encoded U+FFFD has the same value but takes three bytes, and goes on as an
        // ordinary character.
        if (r.value == RuneError && r.size == 1) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[i]), 2);
            i += 1;
            continue;
        }
        const char32_t c = r.value;
        if (c == U'"' || c == U'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (IsPrint(c)) {
            out.append(s.substr(i, r.size));
        } else {
            switch (c) {
                case U'\a': out += "\\a"; break;
                case U'\b': out += "\\b"; break;
                case U'\f': out += "\\f"; break;
                case U'\n': out += "\\n"; break;
                case U'\r': out += "\\r"; break;
                case U'\t': out += "\\t"; break;
                case U'\v': out += "\\v"; break;
                default:
                    if (c < U' ' || c == 0x7F) {
                        out += "\\x";
                        appendHex(out, c, 2);
                    } else if (c < 0x10000) {
                        out += "\\u";
                        appendHex(out, c, 4);
                    } else {
                        out += "\\U";
                        appendHex(out, c, 8);
                    }
            }
        }
        i += r.size;
    }
    out += '"';
    return out;
}

bool NeedsLogQuoting(std::string_view s) {
    // Quotes make an empty value visible as "".
    if (s.empty()) return true;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            // A backslash alone needs no quotes; blanks, "=", quotes and control characters would
            // blur where a value ends.
            if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F)) return true;
            ++i;
            continue;
        }
        const Rune r = DecodeRune(s, i);
        // Tests the value without the size, unlike Quote, so a correctly encoded U+FFFD asks for
        // quotes too.
        if (r.value == RuneError || IsSpace(r.value) || !IsPrint(r.value)) return true;
        i += r.size;
    }
    return false;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
    // Port of Go's algorithm: digits are produced right to left into a fixed buffer.
    char buf[32];
    // w is the index of the first character written so far. Each write lowers it first, so the
    // text always runs from w to the end of buf.
    int w = sizeof buf;
    const std::int64_t v = d.count();
    // Negating the smallest 64-bit value directly would overflow. Adding 1 before and after avoids
    // this: -5 becomes -(-4) + 1 = 5.
    std::uint64_t u = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
    const bool neg = v < 0;

    // Takes prec decimal digits off value and returns the whole part. Zeros at the right end are
    // skipped, and the point appears only if a digit was printed: 1500000 with prec 6 writes ".5"
    // and returns 1.
    auto fmtFrac = [&](std::uint64_t value, int prec) {
        bool print = false;
        for (int i = 0; i < prec; ++i) {
            const auto digit = value % 10;
            print = print || digit != 0;
            if (print) buf[--w] = static_cast<char>(digit + '0');
            value /= 10;
        }
        if (print) buf[--w] = '.';
        return value;
    };
    auto fmtInt = [&](std::uint64_t value) {
        if (value == 0) {
            buf[--w] = '0';
        } else {
            while (value > 0) {
                buf[--w] = static_cast<char>(value % 10 + '0');
                value /= 10;
            }
        }
    };

    // Below one second a single unit is used, and prec is the number of digits between nanoseconds
    // and that unit. 1500000 ns gives "1.5ms".
    if (u < 1000000000ULL) {
        if (u == 0) return "0s";
        int prec;
        std::string unit;
        if (u < 1000ULL) {
            prec = 0, unit = "ns";
        } else if (u < 1000000ULL) {
            prec = 3, unit = "µs";
        } else {
            prec = 6, unit = "ms";
        }
        u = fmtFrac(u, prec);
        fmtInt(u);
        std::string out(buf + w, sizeof buf - w);
        return (neg ? "-" : "") + out + unit;
    }
    buf[--w] = 's';
    // Builds from the right: 3661500000000 ns writes ".5s" and leaves 3661 seconds, then 1 second,
    // 1 minute and 1 hour, giving "1h1m1.5s".
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    // Larger units appear only when reached, but the smaller ones then stay even at zero, so one
    // hour reads "1h0m0s".
    if (u > 0) {
        buf[--w] = 'm';
        fmtInt(u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'h';
            fmtInt(u);
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - w);
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// failing.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

std::string AsciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = AsciiUpper(c);
    return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

}  // namespace uploader::core

#include <cstring>

namespace uploader::core {

std::string SysErrorText(int err) {
    char buf[256];
    // This strerror_r returns the text's address, which need not be buf, so the return value is
    // what must be used.
    std::string text = ::strerror_r(err, buf, sizeof buf);
    // Lowers the first letter, as in "no such file or directory", unless the second is a capital
    // too: "RFS specific error" keeps its abbreviation. The empty test guards text[0].
    if (!text.empty() && (text.size() < 2 || !IsAsciiUpper(text[1]))) text[0] = AsciiLower(text[0]);
    return text;
}

}  // namespace uploader::core
