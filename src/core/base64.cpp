// Base64 in both alphabets, with the padding and trailing-bit rules each caller chooses. Decoding
// checks four digits at once through one table lookup each and never reads past the text: a bad length or
// digit is an error, never a partial result.
#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace uploader::core {

namespace {

constexpr std::string_view kStandardDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each byte as a digit; bytes outside the alphabet have the high bit set, so one test of
// four values OR-ed together finds any of them.
using DigitValues = std::array<std::uint8_t, 256>;
constexpr std::uint8_t kNotADigit = 0x80;

// Inverts an alphabet at compile time: 'B' stands at index 1, so the entry for 'B' becomes 1.
// Digit values end at 63 and thus never touch the bit that marks foreign bytes.
constexpr DigitValues digitValues(std::string_view digits) {
    DigitValues values{};
    values.fill(kNotADigit);
    for (std::size_t i = 0; i < digits.size(); ++i) values[static_cast<unsigned char>(digits[i])] = static_cast<std::uint8_t>(i);
    return values;
}

constexpr DigitValues kStandardValues = digitValues(kStandardDigits);
constexpr DigitValues kUrlSafeValues = digitValues(kUrlSafeDigits);

// Removes no more than the given number of '='. One that is left over fails later as a foreign
// character: "A===" with a limit of 2 becomes "A=".
std::string_view withoutTrailing(std::string_view text, std::size_t most) {
    for (std::size_t n = 0; n < most && !text.empty() && text.back() == '='; ++n) text.remove_suffix(1);
    return text;
}

Error invalidLength() { return Error("ungültige länge"); }
Error invalidCharacter() { return Error("ungültiges zeichen"); }

}  // namespace

std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet, Base64Pad pad) {
    const char* digits = (alphabet == Base64Alphabet::Standard ? kStandardDigits : kUrlSafeDigits).data();
    const std::size_t groups = bytes.size() / 3;
    const std::size_t rest = bytes.size() % 3;
    // One left-over byte needs two digits and two need three, while written padding fills the
    // group to four. Four bytes thus give 6 characters without padding and 8 with it.
    const std::size_t tail = rest == 0 ? 0 : pad == Base64Pad::Written ? 4 : rest + 1;
    // Filled with '=' beforehand, so the tail below writes digits only and the padding is already
    // in place.
    std::string out(groups * 4 + tail, '=');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* o = out.data();
    for (std::size_t g = 0; g < groups; ++g, in += 3, o += 4) {
        // Three bytes form a 24-bit number that is cut into four six-bit digits: "Man" is
        // 0x4D616E, which splits into 19, 22, 5 and 46, written "TWFu".
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        o[0] = digits[v >> 18];
        o[1] = digits[(v >> 12) & 63];
        o[2] = digits[(v >> 6) & 63];
        o[3] = digits[v & 63];
    }
    if (rest > 0) {
        // Missing bytes count as zero, which leaves the unused bits of the last digit zero: "M"
        // gives 19 and 16, "TQ".
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
        o[0] = digits[v >> 18];
        o[1] = digits[(v >> 12) & 63];
        if (rest == 2) o[2] = digits[(v >> 6) & 63];
    }
    return out;
}

Result<std::string> DecodeBase64(std::string_view text, Base64Decoding form) {
    switch (form.padding) {
        case Base64Padding::Required:
            if (text.size() % 4 != 0) return fail(invalidLength());
            text = withoutTrailing(text, 2);
            break;
        case Base64Padding::Optional:
            // Any other length is taken as unpadded, so the '=' in "TQ=" stays and is refused as a
            // character.
            if (text.size() % 4 == 0) text = withoutTrailing(text, 2);
            break;
        case Base64Padding::Absent:
            break;
        case Base64Padding::Ignored:
            text = withoutTrailing(text, text.size());
            break;
    }
    const std::size_t groups = text.size() / 4;
    const std::size_t rest = text.size() % 4;
    // A single left-over digit carries six bits, too few for a byte.
    if (rest == 1) return fail(invalidLength());

    const DigitValues& values = form.alphabet == Base64Alphabet::Standard ? kStandardValues : kUrlSafeValues;
    // Two left-over digits yield one byte and three yield two: "TWFuTQ" has one group and a rest
    // of 2, so 4 bytes.
    std::string out(groups * 3 + (rest == 0 ? 0 : rest - 1), '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    char* o = out.data();
    for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
        const std::uint32_t a = values[in[0]], b = values[in[1]], c = values[in[2]], d = values[in[3]];
        if (((a | b | c | d) & kNotADigit) != 0) return fail(invalidCharacter());
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8);
        o[2] = static_cast<char>(v);
    }
    if (rest > 0) {
        const std::uint32_t a = values[in[0]], b = values[in[1]], c = rest == 3 ? values[in[2]] : 0;
        if (((a | b | c) & kNotADigit) != 0) return fail(invalidCharacter());
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
        o[0] = static_cast<char>(v >> 16);
        if (rest == 3) o[1] = static_cast<char>(v >> 8);
        // Two digits carry 12 bits for one byte and leave four over; three carry 18 for two bytes
        // and leave two. "TR" ends in 17, whose low four bits are 1, so Zero refuses it while Any
        // decodes it to "M" just like "TQ".
        const std::uint32_t unused = rest == 2 ? (b & 0x0F) : (c & 0x03);
        if (unused != 0 && form.trailingBits == Base64TrailingBits::Zero) return fail("nicht kanonisch");
    }
    return out;
}

}  // namespace uploader::core
