#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace uploader::core {

// n bytes from the operating system's secure random source; stops the process if it fails.
std::string RandomBytes(std::size_t n);
// n random bytes in unpadded URL-safe Base64 (48 bytes give 64 characters).
std::string RandomSecret(std::size_t n);

std::string Hex(std::string_view bytes);  // lower case

}  // namespace uploader::core
