#pragma once

#include <string>
#include <string_view>

namespace uploader::core {

// The 32 raw bytes of HMAC-SHA256 of data under key.
std::string HMACSHA256(std::string_view key, std::string_view data);

}  // namespace uploader::core
