// Moves a finished upload from staging to its place below the link's target directory, through
// descriptors opened without following symbolic links, so nothing is ever written outside the base
// path. An existing file is never replaced; a placed file is flushed before it is reported.

#include "upload/placement.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/file_io.hpp"
#include "core/file_sha256.hpp"
#include "core/unique_fd.hpp"
#include "core/path.hpp"
#include "core/random.hpp"
#include "core/sentinels.hpp"
#include "services/storage_paths.hpp"

namespace uploader::upload {

namespace {

constexpr mode_t kDirMode = 0750;

// Outcome of one attempt to move a file to a name that must not exist yet.
struct MoveAttempt {
    bool taken = false;  // the name exists: try the next one
    Status status;
};

Status fsyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(core::PathError("open", path, errno));
    const core::UniqueFd closer(fd);
    if (::fsync(fd) != 0) return fail(core::PathError("fsync", path, errno));
    return {};
}

Status copyContent(int in, int out, const std::string& source, const std::string& dest) {
    while (true) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return fail(StorageError("copy", dest, errno));
        }
        break;  // this pair of file systems needs a plain read/write copy
    }
    std::vector<char> buffer(1 << 20);
    while (true) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(core::PathError("read", source, errno));
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(StorageError("write", dest, errno));
            }
            done += w;
        }
    }
}

// The copy for a move between file systems. The copy is written as an unnamed file in the target directory
// and only linked to its name once complete, so a copy broken off by a full disk or a killed process
// leaves no partial file behind; the link is as exclusive as the rename. File systems without unnamed
// files get the copy under its final name, created exclusively.
MoveAttempt copyFile(const std::string& source, int dir, const std::string& dirPath, const std::string& name) {
    const std::string dest = core::JoinPath(dirPath, name);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return {false, fail(core::PathError("open", source, errno))};
    const core::UniqueFd inCloser(in);
    int out = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0640);
    const bool unnamed = out >= 0;
    if (!unnamed) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return {false, fail(StorageError("open", dirPath, errno))};
        out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (out < 0) {
            if (errno == EEXIST) return {true, {}};
            return {false, fail(StorageError("open", dest, errno))};
        }
    }
    Status st = copyContent(in, out, source, dest);
    if (st && ::fsync(out) != 0) st = fail(StorageError("fsync", dest, errno));
    bool taken = false;
    if (st && unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(out);
        if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) {
                taken = true;
            } else {
                st = fail(StorageError("link", dest, errno));
            }
        }
    }
    if (::close(out) != 0 && st && !taken) st = fail(core::PathError("close", dest, errno));
    if (!st) {
        if (!unnamed) ::unlinkat(dir, name.c_str(), 0);
        return {false, st};
    }
    if (taken) return {true, {}};
    ::unlink(source.c_str());
    return {false, {}};
}

// Moves source to name in dir, which must not exist yet (a dangling symbolic link exists too).
MoveAttempt moveNoReplace(const std::string& source, int dir, const std::string& dirPath, const std::string& name) {
    if (::renameat2(AT_FDCWD, source.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EEXIST) return {true, {}};
    if (err == EINVAL || err == ENOSYS) {
        // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
        if (::linkat(AT_FDCWD, source.c_str(), dir, name.c_str(), 0) == 0) {
            ::unlink(source.c_str());
            return {};
        }
        err = errno;
        if (err == EEXIST) return {true, {}};
    }
    if (err == EXDEV || err == EPERM || err == EMLINK) return copyFile(source, dir, dirPath, name);
    return {false, fail(StorageError("rename", source, err))};
}

// Flushes dir and every directory above it up to root, so new directories and the new entry are durable.
Status syncDirectories(std::string dir, const std::string& root) {
    while (true) {
        if (auto st = fsyncPath(dir, O_DIRECTORY); !st) return st;
        if (dir == root || dir.size() <= root.size() || dir == "/") return {};
        dir = core::DirPath(dir);
    }
}

// The directory dirPath below root, its folders made as needed and each opened without following a
// symbolic link, so that nothing placed through it can land outside root. A link or a file in the way:
// ErrInvalidFileName.
Result<core::UniqueFd> makeDirBelow(const std::string& root, const std::string& dirPath) {
    if (auto st = core::MkdirAll(root, kDirMode); !st) return fail(st.error());
    core::UniqueFd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur.valid()) return fail(core::PathError("open", root, errno));
    auto rel = core::RelPath(root, dirPath);
    if (!rel || *rel == ".." || rel->starts_with("../")) {
        return fail(Error::WithIdentity(ErrInvalidFileName, "outside " + root + ": " + dirPath));
    }
    std::string_view rest = *rel == "." ? std::string_view() : std::string_view(*rel);
    std::string path = root;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string seg(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        path = core::JoinPath(path, seg);
        if (::mkdirat(cur.get(), seg.c_str(), kDirMode) != 0 && errno != EEXIST) {
            return fail(core::PathError("mkdir", path, errno));
        }
        cur.reset(::openat(cur.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!cur.valid()) {
            const int err = errno;
            const Error e = core::PathError("open", path, err);
            if (err == ELOOP || err == ENOTDIR) return fail(Error::WithIdentity(ErrInvalidFileName, e.text()));
            return fail(e);
        }
    }
    return cur;
}

}  // namespace

Result<std::string> hashFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(core::PathError("open", path, errno));
    const core::UniqueFd closer(fd);
    return core::Sha256OfFd(fd, path);
}

Result<std::string> placeFile(const std::string& source, const std::string& target, const std::string& root,
                              const BeforeMove& beforeMove) {
    const std::string dirPath = core::DirPath(target);
    const std::string wanted = target.substr(target.rfind('/') + 1);
    auto opened = makeDirBelow(core::CleanPath(root), dirPath);
    if (!opened) return fail(opened.error());
    const int dir = opened->get();
    std::string placed;
    for (int n = 1; placed.empty(); ++n) {
        if (n > services::kMaxNumberedName) return fail(core::PathError("rename", target, EEXIST));
        const std::string name = n == 1 ? wanted : services::NumberedName(wanted, n);
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        const std::string candidate = core::JoinPath(dirPath, name);
        if (beforeMove) {
            if (auto recorded = beforeMove(candidate); !recorded) return fail(recorded.error());
        }
        auto attempt = moveNoReplace(source, dir, dirPath, name);
        if (!attempt.status) return fail(attempt.status.error());
        // Someone else took the name after it was chosen: the next free number.
        if (!attempt.taken) placed = name;
    }
    const int file = ::openat(dir, placed.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const std::string path = core::JoinPath(dirPath, placed);
    if (file < 0) return fail(core::PathError("open", path, errno));
    const core::UniqueFd fileCloser(file);
    if (::fsync(file) != 0) return fail(core::PathError("fsync", path, errno));
    if (::fsync(dir) != 0) return fail(core::PathError("fsync", dirPath, errno));
    if (dirPath != core::CleanPath(root)) {
        if (auto st = syncDirectories(core::DirPath(dirPath), core::CleanPath(root)); !st) return fail(st.error());
    }
    return path;
}

void discardStaging(const StagingFiles& files) {
    for (const std::string* path : {&files.dataPath, &files.infoPath, &files.hashPath}) {
        if (!path->empty()) {
            ::unlink(path->c_str());
            RemoveLeftTemp(*path);
        }
    }
}

}  // namespace uploader::upload
