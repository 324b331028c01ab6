#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace uploader::version {

struct Parsed {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    std::string pre;  // pre-release text after the first "-"
};

// Splits "v1.2.3-rc1" into its numbers and pre-release text; anything unreadable gives 0.0.0.
Parsed parse(std::string_view v);
// -1, 0 or 1; a pre-release sorts before its release.
int Compare(std::string_view a, std::string_view b);
// No pre-release text and at least one number above zero.
bool IsRelease(std::string_view v);

}  // namespace uploader::version
