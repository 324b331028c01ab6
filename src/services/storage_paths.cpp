// Where uploads land on disk: link directories below the storage base path and file paths below a
// link's directory. Every path is cleaned and checked lexically so that it never leaves its base; names
// lose characters that other systems cannot store, and a name too long to place is refused up front.
#include "services/storage_paths.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/path.hpp"
#include "core/sentinels.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace uploader::services {

namespace {

// Counted after empty and "." pieces are dropped, so "a/./b" uses two. A deeper path is refused,
// not shortened.
constexpr std::size_t kMaxSegments = 32;
// Counted in bytes, not characters. A longer segment is cut rather than refused.
constexpr std::size_t kMaxSegmentBytes = 180;
constexpr std::size_t kMaxSlugBytes = 60;

std::string replaceBackslashes(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

// True when RelPath found no relative path or the path climbs out of its base. The slash in "../"
// matters: a name such as "..notes" merely begins with two dots and stays allowed.
bool escapes(const Result<std::string>& rel) { return !rel || *rel == ".." || rel->starts_with("../"); }

// Room for the " (n)" a taken name gets.
constexpr std::size_t kNumberRoom = 7;

// Splits at slashes and skips empty pieces, so "a//b/" gives "a" and "b". The pieces are views
// into rel and must not outlive the text behind it.
std::vector<std::string_view> segmentsOf(std::string_view rel) {
    std::vector<std::string_view> out;
    while (!rel.empty()) {
        const auto slash = rel.find('/');
        if (slash != 0) out.push_back(rel.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rel.remove_prefix(slash + 1);
    }
    return out;
}

std::string_view trimDashes(std::string_view s) {
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    while (!s.empty() && s.back() == '-') s.remove_suffix(1);
    return s;
}

}  // namespace

// With base "/data", the input "kunden\mueller" becomes "/data/kunden/mueller". The check is on
// the text alone: the disk is not consulted, so symbolic links are not resolved here.
Result<std::string> ResolveStorageDir(std::string_view basePath, std::string_view target) {
    const std::string_view typed = core::TrimSpace(target);
    // The system calls end a path at a NUL byte, and other control characters make names nobody can
    // read or type again.
    if (core::ContainsControl(typed)) return fail(ErrTargetDirControl);
    if (core::TrimSpace(basePath).empty()) {
        if (!typed.starts_with("/")) return fail(ErrTargetDirNotAbsolute);
        return core::CleanPath(typed);
    }
    const std::string base = core::CleanPath(basePath);
    if (typed.empty()) {
        return fail(ValidationError(fmt::format("Bitte ein Verzeichnis angeben — es wird unterhalb von {} angelegt.", base)));
    }
    if (typed.starts_with("/")) {
        return fail(ValidationError(fmt::format(
            "Bitte einen relativen Pfad angeben (z. B. kunden/mueller) — er wird unterhalb von {} angelegt.", base)));
    }
    // Backslashes turn into slashes before cleaning; otherwise "..\x" would pass as one odd name
    // instead of a step to the parent.
    const std::string joined = core::JoinPath(base, core::CleanPath(replaceBackslashes(typed)));
    const auto rel = core::RelPath(base, joined);
    if (escapes(rel)) {
        return fail(ValidationError(fmt::format("Der Pfad darf das Basisverzeichnis {} nicht verlassen.", base)));
    }
    // Input such as "a/.." cleans to the base itself, which RelPath reports as ".".
    if (*rel == ".") return fail(ValidationError("Bitte einen Unterordner angeben, nicht das Basisverzeichnis selbst."));
    return joined;
}

// Forbidden characters become "_" while control characters vanish: "a:b?" gives "a_b_". The result
// ".." is returned only for input that is ".." after trimming, and the caller must test for it.
std::string sanitizeSegment(std::string_view segment) {
    const std::string_view trimmed = core::TrimSpace(segment);
    if (trimmed.empty() || trimmed == ".") return "";
    if (trimmed == "..") return "..";
    std::string out;
    out.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size();) {
        const core::Rune r = core::DecodeRune(trimmed, i);
        i += r.size;
        const char32_t c = r.value;
        if (c < 0x20 || c == 0x7F) continue;
        switch (c) {
            case U'<': case U'>': case U':': case U'"': case U'|': case U'?': case U'*': case U'/': case U'\\':
                out += '_';
                break;
            default:
                core::AppendRune(out, c);
        }
    }
    // Trimmed a second time because dropped control characters can uncover spaces at the ends.
    // Removing trailing dots also empties a ".." that only appeared once a control character in
    // front of it was gone, so it cannot get through as a parent step.
    std::string result(core::TrimSpace(out));
    while (!result.empty() && result.back() == '.') result.pop_back();
    if (result.size() > kMaxSegmentBytes) result.resize(kMaxSegmentBytes);
    return result;
}

// For example "a\.\b?.txt" becomes "a/./b?.txt", loses the "." piece and ends as "a/b_.txt".
Result<std::string> SanitizeRelPath(std::string_view rel) {
    const std::string path = replaceBackslashes(rel);
    // Tested on the whole path before splitting, because sanitizeSegment would repair these cases:
    // "C:\x" is refused here instead of becoming "C_/x".
    if (path.find('\0') != std::string::npos || path.starts_with("/") || path.find(':') != std::string::npos) {
        return fail(ErrInvalidFileName);
    }
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // For the last piece slash is npos; the huge length that results is clamped by substr to
        // the end of the path.
        const std::string piece = sanitizeSegment(std::string_view(path).substr(start, slash - start));
        if (piece == "..") return fail(ErrInvalidFileName);
        if (!piece.empty()) segments.push_back(piece);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (segments.empty() || segments.size() > kMaxSegments) return fail(ErrInvalidFileName);
    std::string out;
    for (const auto& s : segments) {
        if (!out.empty()) out += '/';
        out += s;
    }
    return out;
}

// SanitizeRelPath already refuses parent steps; the check on the joined path enforces the same
// rule again on the final result.
Result<std::string> TargetPath(std::string_view targetDir, std::string_view rel) {
    auto clean = SanitizeRelPath(rel);
    if (!clean) return fail(clean.error());
    const std::string dir = core::CleanPath(targetDir);
    const std::string joined = core::JoinPath(dir, *clean);
    if (escapes(core::RelPath(dir, joined))) return fail(ErrInvalidFileName);
    return joined;
}

// The length limits are checked first, as they hold whatever is on disk; then the existing
// directories are walked from root. False means that no obstacle was found, not that the file can
// surely be written.
bool Unplaceable(const std::string& root, std::string_view rel) {
    const auto segments = segmentsOf(rel);
    if (segments.empty()) return true;
    // Root, one slash, rel and the room for a number are added up. The comparison is >= because
    // PATH_MAX includes the terminating NUL byte.
    if (root.size() + 1 + rel.size() + kNumberRoom >= PATH_MAX) return true;
    for (const auto seg : segments) {
        // With a NAME_MAX of 255, as on Linux, a name of 248 bytes still fits and one of 249 does
        // not.
        if (seg.size() + kNumberRoom > NAME_MAX) return true;
    }
    core::UniqueFd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur.valid()) return false;  // made at completion, with everything below it
    // The last segment is left out: it is the file's own name, and a taken name is solved by
    // numbering.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const std::string seg(segments[i]);
        struct stat st {};
        if (::fstatat(cur.get(), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!S_ISDIR(st.st_mode)) return true;
        // openat still uses the old descriptor, since the argument is evaluated before reset runs.
        // Each step starts from the directory just opened, not from a path that is resolved anew.
        cur.reset(::openat(cur.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The entry was a directory a moment ago; these two errors mean it has since been replaced
        // by a link or a file. Other errors do not count as an obstacle.
        if (!cur.valid()) return errno == ELOOP || errno == ENOTDIR;
    }
    return false;
}

// Only the last dot starts the extension: "archiv.tar.gz" with 2 gives "archiv.tar (2).gz". The
// highest number, " (9999)", adds 7 bytes, which is what kNumberRoom reserves.
std::string NumberedName(std::string_view name, int n) {
    const std::size_t dot = name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    return fmt::format("{} ({}){}", stem, n, ext);
}

// Letters and digits of other scripts are kept, and characters that are neither these nor
// separators vanish: "Müller, Jörg" gives "müller-jörg".
std::string Slugify(std::string_view name) {
    const std::string_view trimmed = core::TrimSpace(name);
    std::string out;
    bool dash = false;
    for (std::size_t i = 0; i < trimmed.size();) {
        const core::Rune r = core::DecodeRune(trimmed, i);
        i += r.size;
        if (core::IsLetter(r.value) || core::IsDigit(r.value)) {
            core::AppendRune(out, core::ToLower(r.value));
            dash = false;
        } else if (r.value == U'-' || r.value == U'_' || core::IsSpace(r.value)) {
            // No dash at the start and one for each run of separators. Dropped characters leave
            // the flag alone, so "a - & b" gives "a-b".
            if (!out.empty() && !dash) {
                out += '-';
                dash = true;
            }
        }
    }
    std::string result(trimDashes(out));
    // The cut can fall right behind a dash, so the ends are trimmed again.
    if (result.size() > kMaxSlugBytes) result = std::string(trimDashes(std::string_view(result).substr(0, kMaxSlugBytes)));
    return result.empty() ? "upload" : result;
}

void removeEmptyDirs(const std::string& root) {
    if (root.empty()) return;
    namespace fs = std::filesystem;
    std::vector<fs::path> dirs;
    std::error_code ec;
    // Lexical order, parents before children, never following symbolic links.
    std::vector<fs::path> pending{fs::path(root)};
    while (!pending.empty()) {
        const fs::path dir = pending.back();
        pending.pop_back();
        std::vector<fs::path> children;
        // A directory that cannot be read simply yields no further children; the error is cleared
        // below and the walk goes on.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) children.push_back(it->path());
        }
        ec.clear();
        std::sort(children.begin(), children.end());
        // Pushed in reverse because pending is a stack: the first name in order is then taken off
        // first.
        for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back(*child);
        if (dir != fs::path(root)) dirs.push_back(dir);
    }
    // Going backwards visits children before their parents, so a directory that held nothing but
    // empty directories is itself empty when its turn comes.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) fs::remove(*it, ec);  // fails on non-empty ones
}

}  // namespace uploader::services
