/*
 * Hashes what is left to read from a descriptor in pieces of up to 1 MiB, so memory use does not
 * grow with the file, and returns the digest as hex. The descriptor stays open for the caller, its
 * position moved by the reads.
 */
#include "core/file_sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/file_io.hpp"
#include "core/random.hpp"

namespace uploader::core {

Result<std::string> Sha256OfFd(int fd, std::string_view path) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: init failed");
    std::vector<unsigned char> buffer(1 << 20);
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            // A signal that interrupts the read before data arrives is no failure; the read is
            // tried again.
            if (errno == EINTR) continue;
            return fail(PathError("read", std::string(path), errno));
        }
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    return Hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace uploader::core
