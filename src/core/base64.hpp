#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace uploader::core {

// RFC 4648: section 4 ("+/") or section 5 ("-_").
enum class Base64Alphabet { Standard, UrlSafe };

// Whether encoding fills the last group to four characters with '='.
enum class Base64Pad { Written, Omitted };

// What decoding accepts as padding.
enum class Base64Padding {
    Required,  // groups of four, the last one filled with '=' as far as needed
    Optional,  // as Required, or no '=' at all
    Absent,    // no '=' at all
    Ignored,   // any run of '=' at the end is dropped
};

// The unused low bits of the last character: zero as RFC 4648 section 3.5 asks, or anything.
enum class Base64TrailingBits { Zero, Any };

struct Base64Decoding {
    Base64Alphabet alphabet = Base64Alphabet::Standard;
    Base64Padding padding = Base64Padding::Required;
    Base64TrailingBits trailingBits = Base64TrailingBits::Zero;
};

std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet, Base64Pad pad);

// Fails with "ungültige länge" (checked first), "ungültiges zeichen" (a character outside the
// alphabet, or '=' where the padding rule has none) or "nicht kanonisch" (unused bits set).
Result<std::string> DecodeBase64(std::string_view text, Base64Decoding form);

}  // namespace uploader::core
