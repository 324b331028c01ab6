#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace uploader::core {

inline constexpr char32_t RuneError = 0xFFFD;

// One decoded character: invalid or truncated UTF-8 yields RuneError with size 1, as Go does.
struct Rune {
    char32_t value;
    std::size_t size;
};

Rune DecodeRune(std::string_view s, std::size_t pos);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);

// Character classes as Go's unicode package defines them.
bool IsPrint(char32_t r);  // letters, marks, numbers, punctuation, symbols and U+0020
bool IsSpace(char32_t r);  // the Unicode White_Space property
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);  // decimal digits of any script
bool IsControl(char32_t r);  // C0, DEL and C1: U+0000–U+001F, U+007F–U+009F
// Whether the text holds a control character (invalid bytes are not counted as one).
bool ContainsControl(std::string_view s);
char32_t ToLower(char32_t r);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Unicode lower-casing, character by character; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);
// Equality under Unicode lower-casing, character by character.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace uploader::core
