// Property: whatever a client sends as relative path, an accepted TargetPath result is a clean path
// strictly below the target directory, and SanitizeRelPath's result is a clean relative path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/path.hpp"
#include "services/storage_paths.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkCleanRelative(std::string_view rel) {
    check(!rel.empty());
    check(rel.find('\0') == std::string_view::npos);
    check(rel.front() != '/' && rel.back() != '/');
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        check(!seg.empty() && seg != "." && seg != "..");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line picks the target directory, the rest is the client's relative path.
    const std::size_t nl = input.find('\n');
    const std::string_view rawDir = nl == std::string_view::npos ? std::string_view("/srv/up/kunde") : input.substr(0, nl);
    const std::string_view rel = nl == std::string_view::npos ? input : input.substr(nl + 1);
    const std::string dir = uploader::core::CleanPath("/" + std::string(rawDir));

    if (auto clean = uploader::services::SanitizeRelPath(rel)) {
        checkCleanRelative(*clean);
        check(clean->find(':') == std::string::npos);
    }
    if (auto target = uploader::services::TargetPath(dir, rel)) {
        const std::string prefix = dir == "/" ? "/" : dir + "/";
        check(target->starts_with(prefix) && target->size() > prefix.size());
        checkCleanRelative(std::string_view(*target).substr(prefix.size()));
    }
    return 0;
}
