/*
 * Supplies random bytes and turns bytes into text. A failing random source aborts the process
 * instead of returning an error, so callers never continue with the zero-filled buffer.
 */
#include "core/random.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "core/base64.hpp"

namespace uploader::core {

std::string RandomBytes(std::size_t n) {
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        std::fputs("zufallsquelle nicht verfügbar (random source unavailable)\n", stderr);
        std::abort();
    }
    return out;
}

std::string RandomSecret(std::size_t n) { return EncodeBase64(RandomBytes(n), Base64Alphabet::UrlSafe, Base64Pad::Omitted); }

std::string Hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside digits;
        // 0xAF must give "af".
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace uploader::core
