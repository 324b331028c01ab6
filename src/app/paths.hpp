#pragma once

#include <string>

#include "core/error.hpp"

namespace uploader::app {

// The data directory ResolveDataDir picks, without creating it.
Result<std::string> ChooseDataDir(const std::string& dataFlag, const std::string& envData);
// The data directory: -data, else UPLOADER_DATA (created with mode 0750), else the executable's directory.
Result<std::string> ResolveDataDir(const std::string& dataFlag, const std::string& envData);
// Joins a relative path to base; an absolute path (leading "/") is kept.
std::string JoinIfRelative(const std::string& base, const std::string& path);
// The database file: kept when absolute or ":memory:", else joined to the data directory.
std::string DatabasePath(const std::string& dataDir, const std::string& configured);
// version.json in the directory of the database file ("version.json" for ":memory:").
std::string VersionFilePath(const std::string& databasePath);

}  // namespace uploader::app
