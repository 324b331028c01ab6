// Argon2id password hashes in the reference encoded form ($argon2id$v=19$m=..,t=..,p=..$salt$key).
// New hashes use 64 MiB, one pass, parallelism 4; a stored hash is checked with its own parameters,
// in constant time, and at most a few checks run at once (PasswordCheckLimiter).
#include "core/password_hash.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/password_check.hpp"
#include "core/random.hpp"

namespace uploader::core {

namespace {

constexpr std::uint32_t kVersion = ARGON2_VERSION_13;  // 19
constexpr std::uint32_t kMemoryKiB = 64 * 1024;
constexpr std::uint32_t kIterations = 1;
constexpr std::uint32_t kParallelism = 4;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kKeyLen = 32;

Error invalidHash(std::string_view why) { return Error(fmt::format("ungültiger argon2id-hash: {}", why)); }

// Reads "name=<decimal>" into value; the number must fit 32 bits.
bool readParam(std::string_view field, std::string_view name, std::uint32_t& value) {
    // At least one character must follow the "=", so "m=" alone is refused; the size test also
    // keeps the index of the "=" in range.
    if (field.size() <= name.size() + 1 || field.substr(0, name.size()) != name || field[name.size()] != '=') {
        return false;
    }
    const std::string_view digits = field.substr(name.size() + 1);
    // An unsigned target accepts neither sign nor blank, and a number beyond 32 bits sets ec.
    // Comparing ptr with the end rejects trailing text: "4x" stops at the x.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && ptr == digits.data() + digits.size();
}

// Keeps empty pieces, so the caller can count fields exactly: "$a$b" gives "", "a" and "b". The
// pieces are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// Salt and key are unpadded standard base64 with their unused bits zero, as the reference
// implementation writes them.
Result<std::string> decodeField(std::string_view field) {
    auto raw = DecodeBase64(field, {Base64Alphabet::Standard, Base64Padding::Absent, Base64TrailingBits::Zero});
    if (!raw) return fail(wrap("base64", raw.error()));
    return raw;
}

std::string encodeField(std::string_view bytes) { return EncodeBase64(bytes, Base64Alphabet::Standard, Base64Pad::Omitted); }

// Argon2 mixes the requested key length into its result, so a check must ask for exactly the
// stored key's length; a longer key cut short would not match.
Result<std::string> derive(const Argon2Hash& p, std::string_view password, std::string_view salt, std::size_t keyLen) {
    std::string key(keyLen, '\0');
    const int rc = argon2id_hash_raw(p.iterations, p.memoryKiB, p.parallelism, password.data(), password.size(),
                                     salt.data(), salt.size(), key.data(), key.size());
    // Stored parameters are not range-checked while decoding; values the library refuses, such as
    // zero iterations, surface here as an error.
    if (rc != ARGON2_OK) return fail(fmt::format("argon2id: {}", argon2_error_message(rc)));
    return key;
}

}  // namespace

Result<Argon2Hash> DecodeArgon2(std::string_view encoded) {
    const auto fields = split(encoded, '$');
    // The leading "$" yields an empty first piece, so a well-formed hash has six: empty, name,
    // version, parameters, salt and key.
    if (fields.size() != 6 || !fields[0].empty()) return fail(invalidHash("falsches format"));
    if (fields[1] != "argon2id") return fail(invalidHash("kein argon2id"));
    Argon2Hash h;
    if (!readParam(fields[2], "v", h.version)) return fail(invalidHash("falsches format"));
    // derive passes no version on, and argon2id_hash_raw computes with the library's own, so a
    // hash of another version could not be checked.
    if (h.version != kVersion) return fail(invalidHash("inkompatible version"));
    const auto params = split(fields[3], ',');
    // The order m, t, p is fixed, and extra or missing parameters fail the count.
    if (params.size() != 3 || !readParam(params[0], "m", h.memoryKiB) || !readParam(params[1], "t", h.iterations) ||
        !readParam(params[2], "p", h.parallelism)) {
        return fail(invalidHash("falsches format"));
    }
    auto salt = decodeField(fields[4]);
    if (!salt) return fail(invalidHash(salt.error().text()));
    auto key = decodeField(fields[5]);
    if (!key) return fail(invalidHash(key.error().text()));
    // An empty key would leave nothing to compare, and a comparison of zero bytes counts as equal.
    if (key->empty()) return fail(invalidHash("leerer schlüssel"));
    h.salt = std::move(*salt);
    h.key = std::move(*key);
    return h;
}

Result<std::string> HashPassword(std::string_view password) {
    // The initializer is positional and its four numbers share one type, so their order must
    // follow the fields of Argon2Hash.
    const Argon2Hash params{kVersion, kMemoryKiB, kIterations, kParallelism, {}, {}};
    const std::string salt = RandomBytes(kSaltLen);
    auto key = derive(params, password, salt, kKeyLen);
    if (!key) return fail(key.error());
    return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kVersion, kMemoryKiB, kIterations, kParallelism,
                       encodeField(salt), encodeField(*key));
}

Result<bool> compareArgon2(std::string_view encoded, std::string_view password) {
    // Blocks while all four slots are taken. Taken before any other work and given back by the
    // destructor on every return path; at 64 MiB per check, four need 256 MiB.
    const SemaphoreSlot slot(PasswordCheckLimiter());
    auto stored = DecodeArgon2(encoded);
    if (!stored) return fail(stored.error());
    auto key = derive(*stored, password, stored->salt, stored->key.size());
    if (!key) return fail(key.error());
    // derive was asked for stored->key.size() bytes, so both buffers have equal length and need no
    // separate length test.
    return CRYPTO_memcmp(key->data(), stored->key.data(), key->size()) == 0;
}

}  // namespace uploader::core
