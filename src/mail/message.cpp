// Builds a plain-text mail: headers, a subject in Q-encoded words of at most 75 characters (never
// splitting a UTF-8 character), CRLF line ends and dot-stuffing for the DATA phase.
#include <cassert>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "mail/mail.hpp"
#include "mail/recipients.hpp"

namespace uploader::mail {

namespace {

using namespace std::chrono;

// Ten characters here and two in kWordClose leave 63 for the text of one word.
constexpr std::string_view kWordOpen = "=?utf-8?q?";
constexpr std::string_view kWordClose = "?=";
// 75 characters per encoded word, delimiters included.
constexpr std::size_t kMaxWordText = 75 - kWordOpen.size() - kWordClose.size();

// CR, LF and DEL fall in the tested ranges too, so a subject holding a line break is encoded and
// cannot start a new header line.
bool needsEncoding(std::string_view s) {
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < ' ' || b > '~') && b != '\t') return true;
    }
    return false;
}

// A byte that Q encoding keeps as it is (the space becomes "_", counted as one character too).
bool qPlain(unsigned char b) { return b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_'; }

// The output length must match what encodeSubject counts beforehand: one character for a space or
// a plain byte, three for any other, so "ä" (C3 A4) becomes =C3=A4, six characters.
void appendQ(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b == ' ') {
            out += '_';
        } else if (qPlain(b)) {
            out += c;
        } else {
            out += '=';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
}

}  // namespace

// Nested limits can only tighten: with 5 seconds left on the copied context, a timeout of 60
// seconds changes nothing.
Context Context::WithTimeout(nanoseconds timeout) const {
    Context c = *this;
    const Deadline limit = steady_clock::now() + duration_cast<steady_clock::duration>(timeout);
    if (!c.deadline || limit < *c.deadline) c.deadline = limit;
    return c;
}

Status Config::validate() const {
    if (core::TrimSpace(Host).empty()) return fail("kein SMTP-Server angegeben");
    if (Port < 1 || Port > 65535) return fail(fmt::format("unbrauchbarer SMTP-Port {}", Port));
    if (core::TrimSpace(From).empty()) return fail("keine Absenderadresse angegeben");
    // IsAddress also refuses control characters, which lets build write From into a header line
    // unchanged.
    if (!IsAddress(From)) return fail("Absenderadresse " + core::Quote(From) + " ist unbrauchbar");
    return {};
}

std::string normalizeLines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Dropping the CR of a CRLF here lets the LF that follows add it back, so existing pairs
        // are not doubled.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') out += '\r';
        out += text[i];
    }
    return out;
}

std::string encodeSubject(std::string_view subject) {
    if (!needsEncoding(subject)) return std::string(subject);
    std::string out(kWordOpen);
    std::size_t used = 0;
    for (std::size_t i = 0; i < subject.size();) {
        const auto b = static_cast<unsigned char>(subject[i]);
        std::size_t size = 1;
        std::size_t encoded = 1;
        if (!qPlain(b) && b != ' ') {
            size = core::DecodeRune(subject, i).size;
            encoded = 3 * size;
        }
        // Ten "ä" fill 60 of the 63 places; the eleventh would reach 66, so it opens a new word.
        // Mail readers drop the space between adjacent encoded words, so the subject reads on
        // without a gap.
        if (used + encoded > kMaxWordText) {
            out += kWordClose;
            out += ' ';
            out += kWordOpen;
            used = 0;
        }
        appendQ(out, subject.substr(i, size));
        used += encoded;
        assert(used <= kMaxWordText);
        i += size;
    }
    out += kWordClose;
    return out;
}

std::string formatDate(const core::Time& t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The offset, in seconds east of UTC, is added first so that the calendar fields below come
    // out in local time; floor keeps the time of day non-negative before 1970 too.
    const auto local = floor<seconds>(t.at) + seconds(t.offset);
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{local - day};
    const weekday wd{day};
    // The sign is split off so that hours and minutes divide as positive numbers: -12600 gives 3
    // and 30, printed as -0330.
    const int off = t.offset < 0 ? -t.offset : t.offset;
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[wd.c_encoding()],
                       static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()), tod.hours().count(), tod.minutes().count(),
                       tod.seconds().count(), t.offset < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
}

std::string Message::build(std::string_view from) const { return build(from, core::Now()); }

// From and the recipients go in verbatim, so they must have passed IsAddress before. Dots at line
// starts stay single here, since doubling them is left to dotStuff.
std::string Message::build(std::string_view from, const core::Time& date) const {
    std::string to;
    for (const std::string& r : To) {
        if (!to.empty()) to += ", ";
        to += r;
    }
    std::string out;
    out += "From: " + std::string(from) + "\r\n";
    out += "To: " + to + "\r\n";
    out += "Subject: " + encodeSubject(Subject) + "\r\n";
    out += "Date: " + formatDate(date) + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: 8bit\r\n";
    out += "Auto-Submitted: auto-generated\r\n";
    out += "X-Auto-Response-Suppress: All\r\n";
    out += "\r\n";
    out += normalizeLines(Body);
    return out;
}

std::string dialAddress(std::string_view host, std::int64_t port) {
    // A colon marks an IPv6 literal, whose own colons would otherwise run into the port: ::1 with
    // port 25 gives [::1]:25.
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string dotStuff(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 2);
    bool lineStart = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
            lineStart = true;
            continue;
        }
        // A line of a single dot would end the DATA phase; sent as two, it is restored by the
        // receiver, which strips the first.
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = false;
    }
    return out;
}

}  // namespace uploader::mail
