// UTF-8 decoding as Go's utf8 package does it (an invalid or overlong sequence is one RuneError of
// size one), and Unicode classes and case folding from ICU. DecodeRune never reads past the text and
// always returns a size of at least one, so loops that advance by it end and never split a character.
#include "core/utf8.hpp"

#include <unicode/uchar.h>

namespace uploader::core {

// pos must lie inside s, since the first byte is read unchecked. The lead byte sets how many bytes
// follow, its payload bits and the smallest value that length may carry; each further byte adds
// six bits. E2 82 AC starts with 0x02, grows to 0x82, then to 0x20AC, and returns size 3.
Rune DecodeRune(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    char32_t r;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, r = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, r = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, r = b0 & 0x07, min = 0x10000;
    } else {
        // Stray continuation bytes, C0 and C1 (which could only begin overlong forms) and F5
        // upwards (beyond U+10FFFF) cannot start a character.
        return {RuneError, 1};
    }
    // need leaves out the lead byte, so pos + need is the last index read: E2 82 at the end of the
    // text stops here.
    if (pos + need >= s.size()) return {RuneError, 1};
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return {RuneError, 1};
        r = (r << 6) | (b & 0x3F);
    }
    // min catches overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 gives the surrogate
    // U+D800.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {RuneError, 1};
    return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
    // Substituting before encoding keeps the output valid UTF-8 whatever value comes in.
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

bool ValidUTF8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Rune r = DecodeRune(s, i);
        // A genuine U+FFFD in the text (EF BF BD) has size 3, so only the size tells it from an
        // error.
        if (r.value == RuneError && r.size == 1) return false;
        i += r.size;
    }
    return true;
}

bool IsPrint(char32_t r) {
    if (r == U' ') return true;
    // Controls, format characters, unassigned code points and separators fall outside the mask, so
    // U+00A0 is not printable.
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool IsSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)) != 0; }

bool IsLetter(char32_t r) { return (U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_L_MASK) != 0; }

bool IsDigit(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER; }

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

bool ContainsControl(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Rune r = DecodeRune(s, i);
        if (IsControl(r.value)) return true;
        i += r.size;
    }
    return false;
}

char32_t ToLower(char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); }

// The result is a view into s and lives no longer than its buffer. An invalid byte stops the
// trimming on either side.
std::string_view TrimSpace(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const Rune r = DecodeRune(s, start);
        if (r.value == RuneError && r.size == 1) break;
        if (!IsSpace(r.value)) break;
        start += r.size;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last character.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
        const Rune r = DecodeRune(s, begin);
        // The decoded character must end exactly at end: in "a" E3 80 80 80 the step back finds
        // U+3000, but a stray byte follows it, so nothing is cut.
        if (begin + r.size != end || (r.value == RuneError && r.size == 1) || !IsSpace(r.value)) break;
        end = begin;
    }
    return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
    std::string out;
    // Only a first guess, as lower-casing can change the byte length: U+023A takes two bytes, its
    // lower case U+2C65 three.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Rune r = DecodeRune(s, i);
        if (r.value == RuneError && r.size == 1) {
            // AppendRune would replace the byte with the three bytes of U+FFFD.
            out += s[i];
        } else {
            AppendRune(out, ToLower(r.value));
        }
        i += r.size;
    }
    return out;
}

// Each side advances by its own size, because equal characters can differ in length: the Kelvin
// sign U+212A (three bytes) matches "k" (one). Comparing the lengths first would therefore be
// wrong.
bool EqualFold(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const Rune ra = DecodeRune(a, i);
        const Rune rb = DecodeRune(b, j);
        if (ra.value != rb.value && ToLower(ra.value) != ToLower(rb.value)) return false;
        i += ra.size;
        j += rb.size;
    }
    return i == a.size() && j == b.size();
}

}  // namespace uploader::core
