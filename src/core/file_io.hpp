#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace uploader::core {

// The whole file, or nothing when it does not exist; other failures as "open|read <path>: <reason>".
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Writes all of data to fd, retrying short writes; a failing write is given up silently (log output).
void WriteAll(int fd, std::string_view data);

// "<op> <path>: <reason>" as Go's os.PathError reads.
Error PathError(std::string_view op, const std::string& path, int err);

}  // namespace uploader::core
