#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace uploader::web {

// A read-only tree of files held in memory (the embedded web application), addressed by relative
// slash-separated names.
class FileTree {
public:
    using Files = std::map<std::string, std::string_view, std::less<>>;

    // The files carried inside the executable, e.g. "dist/index.html".
    static FileTree Embedded();
    // A tree over the given files; the bytes must outlive the tree.
    explicit FileTree(Files files);

    // The tree below dir; fails only when dir is not a valid name. A directory without files gives an
    // empty tree.
    Result<FileTree> Sub(std::string_view dir) const;

    // The bytes of the file name, or nothing when there is no such file or name is not a valid name
    // (empty element, "." or ".." as element, leading or trailing "/"); invalid names never reach the tree.
    std::optional<std::string_view> readIfValid(std::string_view name) const;

    // Non-empty elements separated by single "/", none of them "." or ".."; the lone "." names the root.
    static bool ValidPath(std::string_view name);

private:
    FileTree(std::shared_ptr<const Files> files, std::string prefix) : files_(std::move(files)), prefix_(std::move(prefix)) {}

    std::shared_ptr<const Files> files_;
    std::string prefix_;  // "" or "dir/"
};

}  // namespace uploader::web
