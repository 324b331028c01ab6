#include "app/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace uploader::app {

namespace {

// mkdir -p with the given mode for every directory it creates; existing ones are left alone.
Status makeDirs(const std::string& path, mode_t mode) {
    std::string partial;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t next = path.find('/', pos);
        partial = path.substr(0, next == std::string::npos ? path.size() : next);
        pos = next == std::string::npos ? path.size() + 1 : next + 1;
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            return fail(fmt::format("mkdir {}: {}", partial, std::strerror(errno)));
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("mkdir {}: {}", path, std::strerror(ENOTDIR)));
    return {};
}

}  // namespace

Result<std::string> ResolveDataDir(const std::string& dataFlag, const std::string& envData) {
    const std::string chosen = !dataFlag.empty() ? dataFlag : envData;
    if (!chosen.empty()) {
        if (auto r = makeDirs(chosen, 0750); !r) return fail(wrap("datenverzeichnis anlegen", r.error()));
        return chosen;
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("readlink /proc/self/exe: {}", ec.message()));
    return exe.parent_path().string();
}

std::string JoinIfRelative(const std::string& base, const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    return (std::filesystem::path(base) / path).lexically_normal().string();
}

std::string DatabasePath(const std::string& dataDir, const std::string& configured) {
    if (configured == ":memory:") return configured;
    return JoinIfRelative(dataDir, configured);
}

std::string VersionFilePath(const std::string& databasePath) {
    if (databasePath == ":memory:") return "version.json";
    return (std::filesystem::path(databasePath).parent_path() / "version.json").string();
}

}  // namespace uploader::app
