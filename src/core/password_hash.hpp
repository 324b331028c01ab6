#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace uploader::core {

// Parameters of an argon2id encoded hash "$argon2id$v=19$m=65536,t=1,p=4$<salt>$<key>".
struct Argon2Hash {
    std::uint32_t version = 0;
    std::uint32_t memoryKiB = 0;
    std::uint32_t iterations = 0;
    std::uint32_t parallelism = 0;
    std::string salt;  // raw bytes
    std::string key;   // raw bytes
};

// Hashes a password with argon2id (64 MiB, one pass, four lanes, 16-byte random salt, 32-byte key)
// and returns the encoded form.
Result<std::string> HashPassword(std::string_view password);

// Decodes an encoded argon2id hash; salt and key must be strict unpadded standard base64.
Result<Argon2Hash> DecodeArgon2(std::string_view encoded);

// Derives a key from the password with the stored salt and parameters and compares it with the
// stored key in constant time, holding a slot of the process-wide limiter (core/password_check.hpp)
// for the whole verification. A stored string that does not decode is an error, not a mismatch.
Result<bool> compareArgon2(std::string_view encoded, std::string_view password);

}  // namespace uploader::core
