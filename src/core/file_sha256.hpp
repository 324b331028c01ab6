#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace uploader::core {

// The lower-case hexadecimal SHA-256 of what fd reads from its current position to the end; path only
// names the file in errors.
Result<std::string> Sha256OfFd(int fd, std::string_view path);

}  // namespace uploader::core
