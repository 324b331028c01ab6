#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace uploader::diskinfo {

struct Usage {
    std::uint64_t total = 0;
    std::uint64_t free = 0;  // available to unprivileged users
};

// One statfs of the file system that holds path.
Result<Usage> Read(const std::string& path);

}  // namespace uploader::diskinfo
