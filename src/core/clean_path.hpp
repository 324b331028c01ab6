#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace uploader::core {

// Lexical path cleaning: repeated "/" collapsed, "." removed, ".." resolved against the element
// before it (at the root it stays the root), trailing "/" dropped; the empty path cleans to ".".
std::string CleanPath(std::string_view path);

// Creates path and every missing parent with mode (before the umask); an existing directory is fine.
// Errors read like Go's: "mkdir <path>: <reason>".
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace uploader::core
