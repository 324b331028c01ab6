/*
 * CleanPath rewrites a path as text without asking the file system, while MkdirAll creates
 * directories, calling itself for the parent before it makes the last element.
 */
#include "core/clean_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/file_io.hpp"

namespace uploader::core {

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t slash = path.find('/', i);
        const std::string_view elem = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        i = slash == std::string_view::npos ? path.size() : slash + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // "/a/../../b" becomes "/b", but "a/../../b" becomes "../b": a relative path must keep
            // a ".." that has nothing left to remove.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

Status MkdirAll(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(PathError("mkdir", path, ENOTDIR));
    }
    // Create the parent first.
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    std::size_t j = end;
    while (j > 0 && path[j - 1] != '/') --j;
    // j stands just behind the slash before the last element: for "a/b/" it is 2 and the parent is
    // "a". At 0 or 1 the parent is the current directory or the root.
    if (j > 1) {
        if (auto r = MkdirAll(path.substr(0, j - 1), mode); !r) return r;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        const int err = errno;
        // Someone else may have created the directory since the stat above, which counts as
        // success.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return fail(PathError("mkdir", path, err));
    }
    return {};
}

}  // namespace uploader::core
