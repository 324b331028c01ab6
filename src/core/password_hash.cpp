#include "core/password_hash.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>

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

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Reads "name=<decimal>" into value; the number must fit 32 bits.
bool readParam(std::string_view field, std::string_view name, std::uint32_t& value) {
    if (field.size() <= name.size() + 1 || field.substr(0, name.size()) != name || field[name.size()] != '=') {
        return false;
    }
    const std::string_view digits = field.substr(name.size() + 1);
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && ptr == digits.data() + digits.size();
}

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

Result<std::string> derive(const Argon2Hash& p, std::string_view password, std::string_view salt, std::size_t keyLen) {
    std::string key(keyLen, '\0');
    const int rc = argon2id_hash_raw(p.iterations, p.memoryKiB, p.parallelism, password.data(), password.size(),
                                     salt.data(), salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) return fail(fmt::format("argon2id: {}", argon2_error_message(rc)));
    return key;
}

}  // namespace

Result<std::string> DecodeBase64StdRaw(std::string_view text) {
    if (text.size() % 4 == 1) return fail("base64: ungültige länge");
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = base64Value(c);
        if (v < 0) return fail("base64: ungültiges zeichen");
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if ((acc & ((1u << bits) - 1)) != 0) return fail("base64: nicht kanonisch");
    return out;
}

Result<Argon2Hash> DecodeArgon2(std::string_view encoded) {
    const auto fields = split(encoded, '$');
    if (fields.size() != 6 || !fields[0].empty()) return fail(invalidHash("falsches format"));
    if (fields[1] != "argon2id") return fail(invalidHash("kein argon2id"));
    Argon2Hash h;
    if (!readParam(fields[2], "v", h.version)) return fail(invalidHash("falsches format"));
    if (h.version != kVersion) return fail(invalidHash("inkompatible version"));
    const auto params = split(fields[3], ',');
    if (params.size() != 3 || !readParam(params[0], "m", h.memoryKiB) || !readParam(params[1], "t", h.iterations) ||
        !readParam(params[2], "p", h.parallelism)) {
        return fail(invalidHash("falsches format"));
    }
    auto salt = DecodeBase64StdRaw(fields[4]);
    if (!salt) return fail(invalidHash(salt.error().text()));
    auto key = DecodeBase64StdRaw(fields[5]);
    if (!key) return fail(invalidHash(key.error().text()));
    if (key->empty()) return fail(invalidHash("leerer schlüssel"));
    h.salt = std::move(*salt);
    h.key = std::move(*key);
    return h;
}

Result<std::string> HashPassword(std::string_view password) {
    const Argon2Hash params{kVersion, kMemoryKiB, kIterations, kParallelism, {}, {}};
    const std::string salt = RandomBytes(kSaltLen);
    auto key = derive(params, password, salt, kKeyLen);
    if (!key) return fail(key.error());
    return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kVersion, kMemoryKiB, kIterations, kParallelism,
                       Base64Std(salt), Base64Std(*key));
}

Result<bool> compareArgon2(std::string_view encoded, std::string_view password) {
    const SemaphoreSlot slot(PasswordCheckLimiter());
    auto stored = DecodeArgon2(encoded);
    if (!stored) return fail(stored.error());
    auto key = derive(*stored, password, stored->salt, stored->key.size());
    if (!key) return fail(key.error());
    return CRYPTO_memcmp(key->data(), stored->key.data(), key->size()) == 0;
}

}  // namespace uploader::core
