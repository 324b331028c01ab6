/*
 * Turns one statfs call into total and free bytes, block counts times block size; a failure
 * returns the system's error text with the path.
 */
#include "diskinfo/diskinfo.hpp"

#include <sys/statfs.h>

#include <cerrno>

#include "core/text.hpp"

namespace uploader::diskinfo {

Result<Usage> Read(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) {
        return fail(wrap("diskinfo: " + path, Error(core::SysErrorText(errno))));
    }
    // Widened first, so the products are computed in 64 bits.
    const auto block = static_cast<std::uint64_t>(fs.f_bsize);
    return Usage{block * static_cast<std::uint64_t>(fs.f_blocks), block * static_cast<std::uint64_t>(fs.f_bavail)};
}

}  // namespace uploader::diskinfo
