#pragma once

#include <span>
#include <string_view>

namespace uploader::web {

// One file of the web interface's build output, carried inside the executable.
struct EmbeddedFile {
    std::string_view path;  // relative to the embedded tree's root, e.g. "dist/index.html"
    std::string_view data;
};

std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace uploader::web
