#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace uploader::core {

// Lexical cleaning as Go's filepath.Clean: repeated "/" collapsed, "." removed, ".." resolved against
// the element before it (at the root it stays the root), trailing "/" dropped; "" cleans to ".".
std::string CleanPath(std::string_view path);
// Clean(a + "/" + b); an empty a gives Clean(b).
std::string JoinPath(std::string_view a, std::string_view b);
// All but the last element, cleaned, as Go's filepath.Dir ("." for a bare name).
std::string DirPath(std::string_view path);
// The path of target relative to base (both cleaned first); fails when one is absolute and the other not.
Result<std::string> RelPath(std::string_view base, std::string_view target);

// Creates path and every missing parent with mode (before the umask); an existing directory is fine.
// Errors read like Go's: "mkdir <path>: <reason>".
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace uploader::core
