// Mail address parsing as Go's net/mail accepts it: recursive descent over one RFC 5322 address,
// with or without display name, comments and groups. Control characters are refused anywhere, so an
// accepted address cannot end a header line or an SMTP command early.
#include "mail/recipients.hpp"

#include <cctype>
#include <optional>

#include "core/net.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace uploader::mail {

namespace {

bool isVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
bool isWSP(char32_t r) { return r == ' ' || r == '\t'; }

// RFC 5322 atext; the dot only inside dot-atoms.
bool isAtext(char32_t r, bool dot) {
    switch (r) {
        case '.':
            return dot;
        case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';': case '@': case '\\':
        case ',': case '"':
            return false;
        default:
            return isVchar(r);
    }
}

// A recursive-descent reader of one address, accepting what Go's net/mail accepts.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    // Trailing text fails, and so does a group unless it holds exactly one mailbox: "Team: a@b;"
    // passes, "Team:;" does not.
    bool SingleAddress() {
        int count = 0;
        if (!address(true, count)) return false;
        if (!skipCFWS()) return false;
        return s_.empty() && count == 1;
    }

    // The local-part "@" domain of the last mailbox read, as written.
    std::string_view Bare() const { return bare_; }

private:
    bool empty() const { return s_.empty(); }
    char peek() const { return s_.front(); }
    bool consume(char c) {
        if (s_.empty() || s_.front() != c) return false;
        s_.remove_prefix(1);
        return true;
    }
    void skipSpace() {
        while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t')) s_.remove_prefix(1);
    }
    // Fails only on a comment that never closes; having nothing to skip is a success.
    bool skipCFWS() {
        skipSpace();
        while (consume('(')) {
            if (!comment()) return false;
            skipSpace();
        }
        return true;
    }
    // After "(": up to the matching ")", nested comments and quoted pairs included.
    bool comment() {
        int depth = 1;
        while (!s_.empty() && depth > 0) {
            // Drops the backslash here and the character after it below, so "\)" does not close
            // the comment.
            if (s_.front() == '\\' && s_.size() > 1) {
                s_.remove_prefix(1);
            } else if (s_.front() == '(') {
                ++depth;
            } else if (s_.front() == ')') {
                --depth;
            }
            s_.remove_prefix(1);
        }
        return depth == 0;
    }

    // address = mailbox / group; count receives the number of mailboxes.
    bool address(bool allowGroup, int& count) {
        // Tries the plain form first, then the one with a name. For "Anna Berg <a@b>" bareAddress
        // reads "Anna", finds no "@" and rewinds; phrase then takes both words and stops at "<".
        skipSpace();
        if (empty()) return false;
        const std::string_view before = s_;
        if (bareAddress()) {
            skipSpace();
            if (!empty() && peek() == '(') {
                s_.remove_prefix(1);
                if (!comment()) return false;
            }
            ++count;
            return true;
        }
        s_ = before;
        if (peek() != '<' && !phrase()) return false;
        skipSpace();
        if (allowGroup && consume(':')) return groupList(count);
        if (!consume('<')) return false;
        if (!bareAddress()) return false;
        if (!consume('>')) return false;
        ++count;
        return true;
    }

    // Entered after the ":". An empty group is valid and leaves count alone; members are read with
    // allowGroup false, so groups cannot nest. After a comma another member must follow, so
    // "a@b,;" fails.
    bool groupList(int& count) {
        skipSpace();
        if (consume(';')) return skipCFWS();
        for (;;) {
            skipSpace();
            if (!address(false, count)) return false;
            if (!skipCFWS()) return false;
            if (consume(';')) return skipCFWS();
            if (!consume(',')) return false;
        }
    }

    // An address: local-part "@" domain (RFC 5322); restores the input when it fails.
    bool bareAddress() {
        const std::string_view before = s_;
        skipSpace();
        const std::string_view start = s_;
        // Every failing step leaves through one exit, where the input is put back, so address can
        // try the named form from the same place.
        const bool ok = [&] {
            if (empty()) return false;
            if (peek() == '"') {
                // The decoded text serves only to refuse an empty quoted local part; bare_ keeps
                // the quotes as written.
                auto local = quotedString();
                if (!local || local->empty()) return false;
            } else if (!atom(true, false)) {
                return false;
            }
            if (!consume('@')) return false;
            skipSpace();
            if (empty()) return false;
            if (peek() == '[') return domainLiteral();
            return atom(true, false);
        }();
        if (!ok) {
            s_ = before;
            return false;
        }
        // What start held minus what is left is the part consumed, without leading spaces. In a
        // group each mailbox overwrites bare_, so Bare is meaningful only after SingleAddress
        // returned true.
        bare_ = start.substr(0, start.size() - s_.size());
        return true;
    }

    // Entered with "[" still in front. The bracketed text must parse as an IP address, so [::1]
    // passes and [mail] does not.
    bool domainLiteral() {
        s_.remove_prefix(1);
        std::size_t i = 0;
        while (i < s_.size() && s_[i] != ']') {
            const core::Rune r = core::DecodeRune(s_, i);
            // An error value one byte long means malformed UTF-8; a genuine U+FFFD occupies three
            // bytes and is not refused here.
            if (r.value == core::RuneError && r.size == 1) return false;
            if (r.value == '[' || r.value == '\\' || !isVchar(r.value)) return false;
            i += r.size;
        }
        if (i >= s_.size()) return false;
        const std::string_view text = s_.substr(0, i);
        s_.remove_prefix(i + 1);
        return core::ParseIP(text).has_value();
    }

    // A run of atext; a dot-atom must not start or end with a dot nor hold two in a row.
    std::optional<std::string_view> atomText(bool dot, bool permissive) {
        std::size_t i = 0;
        while (i < s_.size()) {
            const core::Rune r = core::DecodeRune(s_, i);
            if (r.value == core::RuneError && r.size == 1) return std::nullopt;
            if (!isAtext(r.value, dot)) break;
            i += r.size;
        }
        if (i == 0) return std::nullopt;
        const std::string_view a = s_.substr(0, i);
        // Display names are read permissively, so "Dr." may end in a dot; local parts and domains
        // may not.
        if (!permissive && (a.front() == '.' || a.back() == '.' || a.find("..") != std::string_view::npos)) {
            return std::nullopt;
        }
        s_.remove_prefix(i);
        return a;
    }
    bool atom(bool dot, bool permissive) { return atomText(dot, permissive).has_value(); }

    std::optional<std::string> quotedString() {
        std::size_t i = 1;
        std::string out;
        bool escaped = false;
        for (;;) {
            if (i >= s_.size()) return std::nullopt;
            const core::Rune r = core::DecodeRune(s_, i);
            if (r.value == core::RuneError && r.size == 1) return std::nullopt;
            // A backslash takes away the next character's special role, so the input "a\"b" yields
            // a"b and the inner quote does not close the string.
            if (escaped) {
                if (!isVchar(r.value) && !isWSP(r.value)) return std::nullopt;
                core::AppendRune(out, r.value);
                escaped = false;
            } else if ((isVchar(r.value) && r.value != '\\' && r.value != '"') || isWSP(r.value)) {
                core::AppendRune(out, r.value);
            } else if (r.value == '"') {
                break;
            } else if (r.value == '\\') {
                escaped = true;
            } else {
                return std::nullopt;
            }
            i += r.size;
        }
        // Moves past the closing quote at i; an unclosed string returns earlier and consumes
        // nothing.
        s_.remove_prefix(i + 1);
        return out;
    }

    // An encoded word in a charset this reader cannot convert makes the word unusable; any other
    // malformed encoded word is an ordinary atom.
    static bool unusableEncodedWord(std::string_view w) {
        if (w.size() < 8 || !w.starts_with("=?") || !w.ends_with("?=")) return false;
        std::size_t marks = 0;
        for (const char c : w) marks += c == '?';
        // Two marks belong to the delimiters, so four in all leave exactly two inside and both
        // find calls below succeed.
        if (marks != 4) return false;
        const std::string_view inner = w.substr(2, w.size() - 4);
        const auto q1 = inner.find('?');
        const auto q2 = inner.find('?', q1 + 1);
        const std::string_view charset = inner.substr(0, q1);
        const std::string_view enc = inner.substr(q1 + 1, q2 - q1 - 1);
        const std::string_view text = inner.substr(q2 + 1);
        if (charset.empty() || enc.size() != 1) return false;
        const char e = enc[0];
        if (e == 'Q' || e == 'q') {
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] != '=') continue;
                if (i + 2 >= text.size() || core::HexDigitValue(text[i + 1]) < 0 || core::HexDigitValue(text[i + 2]) < 0) return false;
                i += 2;
            }
        } else if (e == 'B' || e == 'b') {
            if (text.size() % 4 != 0) return false;
            for (const char c : text) {
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return false;
            }
        } else {
            return false;
        }
        // Reached only by well-formed words: "=?koi8-r?q?=C1?=" gives true, while the same word
        // with UTF-8 in any letter case gives false.
        const std::string cs = core::AsciiLower(charset);
        return cs != "utf-8" && cs != "iso-8859-1" && cs != "us-ascii";
    }

    // phrase = 1*word, where a word is an atom (dots allowed) or a quoted string.
    bool phrase() {
        int words = 0;
        for (;;) {
            // Comments may stand between or after words but not before the first.
            if (words > 0 && !skipCFWS()) return false;
            skipSpace();
            if (empty()) break;
            if (peek() == '"') {
                // Breaking instead of failing keeps the words read so far; address then refuses
                // the input because the unread rest does not begin with "<".
                if (!quotedString()) break;
            } else {
                const std::string_view before = s_;
                auto a = atomText(true, true);
                if (!a) break;
                if (unusableEncodedWord(*a)) {
                    // atomText has already consumed the word. Without the rewind, "Anna
                    // =?koi8-r?q?=C1?= <a@b>" would pass as if the word were not there.
                    s_ = before;
                    break;
                }
            }
            ++words;
        }
        return words > 0;
    }

    // The unread rest of the input; both views point into the caller's text, which must outlive
    // the parser.
    std::string_view s_;
    std::string_view bare_;
};

// Line breaks and other control characters would end a header line or an SMTP command early, even
// inside a comment, where the grammar itself allows them.
bool hasControl(std::string_view s) {
    for (const char c : s) {
        // Unsigned, since UTF-8 bytes from 0x80 up would be negative in a signed char and look
        // like controls.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return true;
    }
    return false;
}

}  // namespace

bool IsAddress(std::string_view text) { return !hasControl(text) && Parser(text).SingleAddress(); }

std::optional<std::string> EnvelopeAddress(std::string_view text) {
    if (hasControl(text)) return std::nullopt;
    Parser p(text);
    if (!p.SingleAddress()) return std::nullopt;
    // The display name and comments are gone by now: "Anna <a@b>" gives a@b.
    return std::string(p.Bare());
}

Result<std::vector<std::string>> ParseRecipients(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        // The list is cut at each comma before parsing, so a comma inside a quoted name or a group
        // also separates pieces.
        const std::size_t comma = list.find(',', start);
        const std::string_view piece =
            core::TrimSpace(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) {
            if (!IsAddress(piece)) return fail(core::Quote(piece) + " ist keine gültige E-Mail-Adresse");
            // Keeps the piece as written, name included; EnvelopeAddress yields the bare form.
            // Empty pieces are skipped, so "a@b,,c@d" gives two entries.
            out.emplace_back(piece);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (out.empty()) return fail("kein Empfänger angegeben");
    return out;
}

}  // namespace uploader::mail
