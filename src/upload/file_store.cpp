// The staging directory: a data file <id>, its description <id>.info and the running hash's state per
// upload. Info files are replaced atomically, so a crash leaves the old or the new one, never a mix;
// their keys stay as written by earlier versions so staged uploads survive an update.

#include "upload/file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/path.hpp"
#include "core/random.hpp"

namespace uploader::upload {

namespace {

constexpr mode_t fileMode = 0664;

// The keys of "Storage" in the order the info file has always listed them.
core::Json storageJson(const StagingFiles& files) {
    core::Json j = core::Json::object();
    j["HashPath"] = files.hashPath;
    j["InfoPath"] = files.infoPath;
    j["Path"] = files.dataPath;
    if (!files.placedPath.empty()) j["PlacedPath"] = files.placedPath;
    if (!files.serverChecksum.empty()) j["ServerChecksum"] = files.serverChecksum;
    if (files.checksummed) j["Checksummed"] = true;
    j["Type"] = "filestore";
    return j;
}

StagingFiles stagingFiles(const core::Json& j) {
    const auto text = [&j](const char* key) { return j.contains(key) ? j[key].get<std::string>() : std::string(); };
    const bool checksummed = j.contains("Checksummed") && j["Checksummed"].is_boolean() && j["Checksummed"].get<bool>();
    return StagingFiles{text("Path"), text("InfoPath"), text("HashPath"), text("PlacedPath"), text("ServerChecksum"), checksummed};
}

core::Json toJson(const UploadInfo& info) {
    core::Json meta = core::Json::object();
    for (const auto& [k, v] : info.metaData) meta[k] = v;
    core::Json parts = core::Json::array();
    for (const auto& p : info.partialUploads) parts.push_back(p);
    core::Json j;
    j["ID"] = info.id;
    j["Size"] = info.size;
    j["SizeIsDeferred"] = info.sizeIsDeferred;
    j["Offset"] = info.offset;
    j["MetaData"] = std::move(meta);
    j["IsPartial"] = info.isPartial;
    j["IsFinal"] = info.isFinal;
    j["PartialUploads"] = std::move(parts);
    j["Storage"] = storageJson(info.files);
    return j;
}

Result<UploadInfo> fromJson(const core::Json& j) {
    try {
        UploadInfo info;
        info.id = j.at("ID").get<std::string>();
        info.size = j.at("Size").get<std::int64_t>();
        info.sizeIsDeferred = j.value("SizeIsDeferred", false);
        info.offset = j.value("Offset", std::int64_t{0});
        if (j.contains("MetaData") && j["MetaData"].is_object()) {
            for (const auto& [k, v] : j["MetaData"].items()) info.metaData[k] = v.get<std::string>();
        }
        info.isPartial = j.value("IsPartial", false);
        info.isFinal = j.value("IsFinal", false);
        if (j.contains("PartialUploads") && j["PartialUploads"].is_array()) {
            for (const auto& p : j["PartialUploads"]) info.partialUploads.push_back(p.get<std::string>());
        }
        if (j.contains("Storage") && j["Storage"].is_object()) info.files = stagingFiles(j["Storage"]);
        return info;
    } catch (const std::exception& e) {
        return fail(std::string("info-datei unlesbar: ") + e.what());
    }
}

Status syncDir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(core::PathError("open", dir, errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(core::PathError("fsync", dir, err));
    return {};
}

Status writeFully(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(StorageError("write", path, errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Error StorageError(std::string_view op, const std::string& path, int err) {
    Error e = core::PathError(op, path, err);
    if (err == ENOSPC || err == EDQUOT) return Error::WithIdentity(ErrStorageFull, e.text());
    return e;
}

Result<std::string> randomID() { return core::Hex(core::RandomBytes(16)); }

bool IsUploadID(std::string_view id) {
    if (id.size() != 32) return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Result<FileStore> FileStore::Open(std::string dir) {
    if (dir.empty()) return fail("upload: staging-verzeichnis fehlt");
    if (auto st = core::MkdirAll(dir, 0700); !st) return fail(wrap("upload: staging-verzeichnis anlegen", st.error()));
    return FileStore(std::move(dir));
}

std::string FileStore::DataPath(std::string_view id) const { return core::JoinPath(dir_, id); }
std::string FileStore::InfoPath(std::string_view id) const { return core::JoinPath(dir_, std::string(id) + ".info"); }

std::string FileStore::HashPath(std::string_view id) const { return core::JoinPath(dir_, std::string(id) + ".sha256"); }

Status FileStore::Create(UploadInfo& info) const {
    if (!IsUploadID(info.id)) return fail("ungültige upload-id: " + info.id);
    const std::string data = DataPath(info.id);
    info.files = StagingFiles{data, InfoPath(info.id), HashPath(info.id), {}, {}};
    const int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
    if (fd < 0) return fail(core::PathError("open", data, errno));
    ::close(fd);
    if (auto st = WriteInfo(info); !st) {
        ::unlink(data.c_str());
        return st;
    }
    return {};
}

Result<UploadInfo> FileStore::Get(std::string_view id) const {
    if (!IsUploadID(id)) return fail(ErrNotFound);
    const std::string infoPath = InfoPath(id);
    auto text = core::ReadFileIfExists(infoPath);
    if (!text) return fail(text.error());
    if (!*text) return fail(ErrNotFound);
    auto json = core::ParseJSON(**text);
    if (!json) return fail(wrap("info-datei " + infoPath, json.error()));
    auto info = fromJson(*json);
    if (!info) return fail(wrap(infoPath, info.error()));
    struct stat st {};
    const std::string data = DataPath(id);
    if (::stat(data.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(core::PathError("stat", data, errno));
        // The completion moved the data file to the path it recorded first and was stopped before it
        // removed this info file: every byte arrived, and the completion is finished on the next request.
        if (info->files.placedPath.empty()) return fail(ErrNotFound);
        st.st_size = static_cast<off_t>(info->size);
    }
    // The data file is the truth: bytes written before a crash count even if the info lags behind.
    info->offset = static_cast<std::int64_t>(st.st_size);
    info->files.dataPath = data;
    info->files.infoPath = infoPath;
    info->files.hashPath = HashPath(id);
    return info;
}

Status FileStore::WriteInfo(const UploadInfo& info) const {
    const std::string path = InfoPath(info.id);
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fileMode);
    if (fd < 0) return fail(StorageError("open", tmp, errno));
    auto st = writeFully(fd, core::EncodeJSON(toJson(info)), tmp);
    if (st && ::fsync(fd) != 0) st = fail(StorageError("fsync", tmp, errno));
    ::close(fd);
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(core::PathError("rename", tmp, errno));
    if (!st) {
        ::unlink(tmp.c_str());
        return st;
    }
    return syncDir(dir_);
}

Status FileStore::SaveHashState(std::string_view id, std::string_view state) const {
    const std::string path = HashPath(id);
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fileMode);
    if (fd < 0) return fail(core::PathError("open", tmp, errno));
    auto st = writeFully(fd, state, tmp);
    ::close(fd);
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(core::PathError("rename", tmp, errno));
    if (!st) ::unlink(tmp.c_str());
    return st;
}

void RemoveLeftTemp(const std::string& path) { ::unlink((path + ".tmp").c_str()); }

Status FileStore::Terminate(std::string_view id) const {
    if (!IsUploadID(id)) return fail(ErrNotFound);
    const std::string data = DataPath(id);
    const std::string info = InfoPath(id);
    const bool dataGone = ::unlink(data.c_str()) == 0;
    if (!dataGone && errno != ENOENT) return fail(core::PathError("remove", data, errno));
    const bool infoGone = ::unlink(info.c_str()) == 0;
    if (!infoGone && errno != ENOENT) return fail(core::PathError("remove", info, errno));
    ::unlink(HashPath(id).c_str());
    RemoveLeftTemp(HashPath(id));
    RemoveLeftTemp(info);
    if (!dataGone && !infoGone) return fail(ErrNotFound);
    return {};
}

Status FileStore::Concat(const UploadInfo& final, const std::vector<UploadInfo>& parts) const {
    const std::string dest = DataPath(final.id);
    // copy_file_range refuses O_APPEND descriptors, so the write position is kept here.
    const int out = ::open(dest.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) return fail(core::PathError("open", dest, errno));
    loff_t outOffset = ::lseek(out, 0, SEEK_END);
    Status st;
    for (const auto& part : parts) {
        const std::string src = DataPath(part.id);
        const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            st = fail(core::PathError("open", src, errno));
            break;
        }
        while (true) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, &outOffset, 1 << 30, 0);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                st = fail(core::PathError("copy", src, errno));
                break;
            }
        }
        ::close(in);
        if (!st) break;
    }
    if (st && ::fdatasync(out) != 0) st = fail(core::PathError("fsync", dest, errno));
    ::close(out);
    return st;
}

}  // namespace uploader::upload
