#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace uploader::core {

// Identity of a stored secret that cannot be decrypted (wrong key, altered text, unknown version).
inline constexpr Sentinel ErrSecretUnreadable{"gespeichertes geheimnis nicht lesbar"};

// Encrypts the few secrets that must stay usable (passwords for outside services) before they reach
// the database: AES-256-GCM with a fresh 12-byte nonce per value, stored as "enc:v1:" followed by
// unpadded standard Base64 of nonce | ciphertext | 16-byte tag. The 32-byte key lives in a file of its
// own, so that a copy of the database alone reveals nothing. The key is never logged.
class SecretBox {
public:
    static constexpr std::size_t KeySize = 32;
    static constexpr std::string_view Prefix = "enc:v1:";

    // Uses the key file at path: read on first need, created then (mode 0600, exclusively) when it
    // does not exist yet.
    static std::shared_ptr<const SecretBox> FromKeyFile(std::string path);
    // A fixed key of KeySize bytes (tests).
    static std::shared_ptr<const SecretBox> WithKey(std::string key);

    // The stored form of plain; the empty text stays empty.
    Result<std::string> Seal(std::string_view plain) const;
    // The plain text of a stored value; the empty text stays empty. A value without the "enc:"
    // marker is a clear text written before encryption existed and is returned as it is.
    Result<std::string> Open(std::string_view stored) const;

    // Whether a stored value is in the encrypted form (any version).
    static bool IsSealed(std::string_view stored);

private:
    SecretBox(std::string path, std::optional<std::string> key) : path_(std::move(path)), key_(std::move(key)) {}
    Result<std::string> key() const;

    std::string path_;
    mutable std::mutex mu_;
    mutable std::optional<std::string> key_;
};

// Reads the key file, creating it with a random key when absent (O_EXCL, mode 0600).
Result<std::string> LoadOrCreateKeyFile(const std::string& path);

}  // namespace uploader::core
