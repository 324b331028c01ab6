/*
 * Looks up in-memory files by slash-separated name. All trees cut from one root share a single
 * constant map: Sub copies no files, it only lengthens the prefix. readIfValid checks the name
 * first and then searches for prefix plus name, so ".." is refused before any lookup.
 */
#include "web/file_tree.hpp"

#include "web/embedded_files.hpp"

namespace uploader::web {

FileTree FileTree::Embedded() {
    Files files;
    for (const auto& f : EmbeddedFiles()) files.emplace(std::string(f.path), f.data);
    return FileTree(std::move(files));
}

FileTree::FileTree(Files files) : files_(std::make_shared<const Files>(std::move(files))) {}

bool FileTree::ValidPath(std::string_view name) {
    if (name == ".") return true;
    if (name.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = name.find('/', start);
        const std::string_view element = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (element.empty() || element == "." || element == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

Result<FileTree> FileTree::Sub(std::string_view dir) const {
    if (!ValidPath(dir)) return fail("sub " + std::string(dir) + ": invalid argument");
    if (dir == ".") return *this;
    // Prefixes add up: Sub("dist") followed by Sub("assets") gives "dist/assets/". The closing
    // slash keeps a neighbour such as "dist2/x" from matching.
    return FileTree(files_, prefix_ + std::string(dir) + "/");
}

std::optional<std::string_view> FileTree::readIfValid(std::string_view name) const {
    if (!ValidPath(name) || name == ".") return std::nullopt;
    const auto it = files_->find(prefix_ + std::string(name));
    if (it == files_->end()) return std::nullopt;
    return it->second;
}

}  // namespace uploader::web
