#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace uploader::core {

// SipHash-2-4 of data under the 128-bit key (k0, k1), bytes read little-endian.
std::uint64_t SipHash24(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// A hash for tables whose keys a client chooses: keyed once per process with secret random bytes, so
// that no client can send a set of keys that all land in one bucket.
struct KeyedHash {
    std::size_t operator()(std::string_view s) const;
};

}  // namespace uploader::core
