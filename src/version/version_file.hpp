#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"

namespace uploader::version {

// The contents of version.json: which build last ran against the database.
struct FileInfo {
    std::string Version;
    std::string Build;
    std::string UpdatedAt;
};

// Nothing when the file does not exist; errors "versionsdatei lesen: %w" / "versionsdatei parsen: %w".
Result<std::optional<FileInfo>> ReadInstalled(const std::string& path);
// Writes the running build's version, build number and the current time; "versionsdatei schreiben: %w".
Status WriteInstalled(const std::string& path);
// The same for a given version and build.
Status WriteInstalled(const std::string& path, const std::string& version, const std::string& build);

}  // namespace uploader::version
