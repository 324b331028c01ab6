// Lexical path handling as Go's path/filepath does it (Clean, Join, Rel, Dir), plus MkdirAll. The
// lexical functions never touch the file system; MkdirAll refuses a path with a NUL byte instead of
// creating a shorter one.
#include "core/path.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/file_io.hpp"

namespace uploader::core {

// Copies element by element into out, which serves as a stack for "..". dotdot is the length below
// which nothing may be popped: the root slash or the leading ".." elements. For "a/../../b", "a"
// is pushed and popped, the second ".." is kept and moves dotdot to 2, and the result is "../b".
std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    const std::size_t n = path.size();
    std::string out;
    out.reserve(n);
    std::size_t r = 0, dotdot = 0;
    if (rooted) {
        out += '/';
        r = dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            // The branch before has taken a "." at the very end, so reading path[r + 1] in this
            // condition stays in range.
            r += 2;
            // Removes the last element together with its separator, so "/a/b" becomes "/a", while
            // "/a" stops at the root slash.
            if (out.size() > dotdot) {
                out.pop_back();
                while (out.size() > dotdot && out.back() != '/') out.pop_back();
                if (out.size() > dotdot && out.back() == '/') out.pop_back();
            } else if (!rooted) {
                // Only a relative path keeps a ".." it cannot resolve; at the root it is dropped.
                if (!out.empty()) out += '/';
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
            for (; r < n && path[r] != '/'; ++r) out += path[r];
        }
    }
    if (out.empty()) return ".";
    return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
    // Without this case an empty a and "x" would be joined to the absolute "/x".
    if (a.empty()) return CleanPath(b);
    if (b.empty()) return CleanPath(a);
    std::string joined(a);
    joined += '/';
    joined += b;
    return CleanPath(joined);
}

// Skips the elements both paths share, then climbs out of what is left of base and descends into
// the rest of target. From "a/b/c" to "a/d", "b/c" and "d" remain, which gives "../../d".
Result<std::string> RelPath(std::string_view basePath, std::string_view targetPath) {
    std::string base = CleanPath(basePath);
    const std::string targ = CleanPath(targetPath);
    if (targ == base) return std::string(".");
    // An empty base shares nothing and needs no climbing, so "x" relative to "." is "x".
    if (base == ".") base.clear();
    const bool baseSlashed = !base.empty() && base[0] == '/';
    const bool targSlashed = !targ.empty() && targ[0] == '/';
    const auto cannot = [&] {
        return fail("Rel: can't make " + std::string(targetPath) + " relative to " + std::string(basePath));
    };
    if (baseSlashed != targSlashed) return cannot();
    const std::size_t bl = base.size(), tl = targ.size();
    std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
    for (;;) {
        while (bi < bl && base[bi] != '/') ++bi;
        while (ti < tl && targ[ti] != '/') ++ti;
        // Compares whole elements, so "/a/b" is not taken for a parent of "/a/bc".
        if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
        if (bi < bl) ++bi;
        if (ti < tl) ++ti;
        b0 = bi;
        t0 = ti;
        if (b0 >= bl && t0 >= tl) break;
    }
    // Climbing back out of a ".." would need the name of a directory that the text does not tell.
    if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
    if (b0 != bl) {
        std::string out = "..";
        for (std::size_t i = b0; i < bl; ++i) {
            if (base[i] == '/') out += "/..";
        }
        if (t0 != tl) {
            out += '/';
            out += targ.substr(t0);
        }
        return out;
    }
    return targ.substr(t0);
}

Status MkdirAll(const std::string& path, mode_t mode) {
    // The system calls would stop at the NUL and create a shorter path than asked for.
    if (path.find('\0') != std::string::npos) return fail(PathError("mkdir", path, EINVAL));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(PathError("mkdir", path, ENOTDIR));
    }
    // Create the parent first.
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    // Finds where the last element starts, ignoring trailing slashes: "/a/b/" recurses with "/a".
    // For "/a" or a bare name j is at most 1 and the recursion ends.
    std::size_t j = end;
    while (j > 0 && path[j - 1] != '/') --j;
    if (j > 1) {
        if (auto r = MkdirAll(path.substr(0, j - 1), mode); !r) return r;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        // Saved first because lstat may overwrite errno. Another process may have created the
        // directory since the stat above, which counts as success; lstat does not accept a
        // symbolic link here.
        const int err = errno;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return fail(PathError("mkdir", path, err));
    }
    return {};
}

std::string DirPath(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // Keeps the slash so that "/a" gives "/"; an empty prefix would clean to ".".
    return CleanPath(path.substr(0, slash + 1));
}

}  // namespace uploader::core
