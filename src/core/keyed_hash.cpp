/*
 * Hashes text with SipHash-2-4 under a random key drawn once per process. KeyedHash fetches the
 * key on first use and passes it to SipHash24 on each call, so hashes agree within a process but
 * not between runs and must not be stored.
 */
#include "core/keyed_hash.hpp"

#include <array>
#include <bit>
#include <string>

#include "core/random.hpp"

namespace uploader::core {

namespace {

// n must not exceed 8, or the shift would reach the width of the result. The bytes 01 02 give
// 0x0201, and n = 0 gives 0.
std::uint64_t littleEndian(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }

    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

std::array<std::uint64_t, 2> processKey() {
    const std::string bytes = RandomBytes(16);
    return {littleEndian(bytes.data(), 8), littleEndian(bytes.data() + 8, 8)};
}

}  // namespace

std::uint64_t SipHash24(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(littleEndian(data.data() + i, 8));
    // The last block holds the 0 to 7 leftover bytes, with the length modulo 256 on top. Eleven
    // bytes make one whole block, then three bytes with 11 in the top byte.
    s.absorb(littleEndian(data.data() + whole, data.size() - whole) | (static_cast<std::uint64_t>(data.size()) << 56));
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::size_t KeyedHash::operator()(std::string_view s) const {
    static const std::array<std::uint64_t, 2> key = processKey();
    return static_cast<std::size_t>(SipHash24(key[0], key[1], s));
}

}  // namespace uploader::core
