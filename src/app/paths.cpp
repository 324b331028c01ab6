/*
 * Works out where the service keeps its data directory, database and version file. The directory
 * is chosen first, and the other paths are derived from it.
 */
#include "app/paths.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/path.hpp"

namespace uploader::app {

Result<std::string> ChooseDataDir(const std::string& dataFlag, const std::string& envData) {
    if (!dataFlag.empty()) return dataFlag;
    if (!envData.empty()) return envData;
    std::error_code ec;
    // The link names the running executable, so the default does not depend on the current
    // directory.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("readlink /proc/self/exe: {}", ec.message()));
    return exe.parent_path().string();
}

Result<std::string> ResolveDataDir(const std::string& dataFlag, const std::string& envData) {
    auto chosen = ChooseDataDir(dataFlag, envData);
    if (!chosen) return chosen;
    // The executable's own directory already exists, so only a configured one is created.
    if (!dataFlag.empty() || !envData.empty()) {
        if (auto r = core::MkdirAll(*chosen, 0750); !r) return fail(wrap("datenverzeichnis anlegen", r.error()));
    }
    return chosen;
}

std::string JoinIfRelative(const std::string& base, const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    // Normalising resolves dots without touching the disk: "/srv/data" and "../db/a.db" give
    // "/srv/db/a.db".
    return (std::filesystem::path(base) / path).lexically_normal().string();
}

std::string DatabasePath(const std::string& dataDir, const std::string& configured) {
    // Without this, the special name would become a file path below dataDir.
    if (configured == ":memory:") return configured;
    return JoinIfRelative(dataDir, configured);
}

std::string VersionFilePath(const std::string& databasePath) {
    if (databasePath == ":memory:") return "version.json";
    return (std::filesystem::path(databasePath).parent_path() / "version.json").string();
}

}  // namespace uploader::app
