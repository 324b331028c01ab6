/*
 * Keeps a small JSON record of the installed version, build and update time. ReadInstalled tells a
 * missing file, an empty optional, from one that cannot be read or parsed, an error.
 * WriteInstalled builds the whole text in memory, writes it to a temporary file, syncs that and
 * renames it into place; on a failure after the open it removes the temporary file.
 */
#include "version/version_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "version/build_info.hpp"

namespace uploader::version {

Result<std::optional<FileInfo>> ReadInstalled(const std::string& path) {
    auto data = core::ReadFileIfExists(path);
    if (!data) return fail(wrap("versionsdatei lesen", data.error()));
    if (!*data) return std::optional<FileInfo>();

    auto json = core::ParseJSON(**data);
    if (!json) return fail(wrap("versionsdatei parsen", json.error()));
    FileInfo info;
    const core::JsonFields f(*json, "version.FileInfo");
    Status steps[] = {f.CheckObject(), f.Read("version", info.Version), f.Read("build", info.Build),
                      f.Read("updated_at", info.UpdatedAt)};
    // The first failure in the list's order is reported, so a document that is no object is named
    // before its fields.
    for (auto& r : steps) {
        if (!r) return fail(wrap("versionsdatei parsen", r.error()));
    }
    return std::optional<FileInfo>(std::move(info));
}

Status WriteInstalled(const std::string& path) { return WriteInstalled(path, Version, Build); }

Status WriteInstalled(const std::string& path, const std::string& version, const std::string& build) {
    core::Json j = core::Json::object();
    j["version"] = version;
    j["build"] = build;
    j["updated_at"] = core::FormatRFC3339(core::Now());
    const std::string text = core::EncodeJSON(j, 2);

    // Written beside the target and renamed over it, so a crash never leaves a half-written file.
    const std::string tmp = path + ".tmp";
    // O_TRUNC lets a temporary file left by a crash be reused; O_NOFOLLOW makes the open fail if
    // that name is a symbolic link.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(wrap("versionsdatei schreiben", core::PathError("open", tmp, errno)));
    // err is passed by value because close and unlink may overwrite errno.
    auto abandon = [&](std::string_view op, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(wrap("versionsdatei schreiben", core::PathError(op, tmp, err)));
    };
    // The mode given to open is reduced by the umask (077 would leave 0600) and does not apply to
    // a file that already exists.
    if (::fchmod(fd, 0644) != 0) return abandon("chmod", errno);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write", errno);
        }
        // write may take fewer bytes than offered; the loop goes on with the rest.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Synced before the rename, so the final name does not come to point at data that a power cut
    // could still lose.
    if (::fsync(fd) != 0) return abandon("sync", errno);
    // abandon is not used from here on, since it would close fd a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(wrap("versionsdatei schreiben", core::PathError("close", tmp, err)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(wrap("versionsdatei schreiben", core::PathError("rename", path, err)));
    }
    return {};
}

}  // namespace uploader::version
