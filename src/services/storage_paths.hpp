#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace uploader::services {

// Turns a typed target directory into an absolute directory strictly below the base path (or, without
// a base path, accepts an absolute path only). Creates nothing.
Result<std::string> ResolveStorageDir(std::string_view basePath, std::string_view target);

// Cleans a client's relative file path into 1..32 safe segments; ErrInvalidFileName otherwise.
Result<std::string> SanitizeRelPath(std::string_view rel);

// One cleaned path segment: "" means drop it, ".." means reject the whole path.
std::string sanitizeSegment(std::string_view segment);

// The absolute path of a file inside the target directory; ErrInvalidFileName when it would escape.
Result<std::string> TargetPath(std::string_view targetDir, std::string_view rel);

// A file cannot be placed at rel below root as the tree stands now: a directory part is a symbolic link
// or not a directory, or a name or the whole path is beyond the file system's limits. A directory that
// does not exist yet is no obstacle: it is made at completion.
bool Unplaceable(const std::string& root, std::string_view rel);

// The name a file gets when its name is taken: "stem (n).ext" ("bericht (2).pdf"), n = 2..kMaxNumberedName.
inline constexpr int kMaxNumberedName = 9999;
std::string NumberedName(std::string_view name, int n);

// A lower-case folder name for a person's name; never empty.
std::string Slugify(std::string_view name);

// Removes every empty directory below root (never root itself), without following symbolic links.
void removeEmptyDirs(const std::string& root);

}  // namespace uploader::services
