// Passwords for outside services, sealed with AES-256-GCM under a 32-byte key file that is created
// once (mode 0600, exclusively) and loaded on first use. A sealed value is "enc:v1:" + base64(nonce |
// ciphertext | tag); a value without "enc:" passes through Open unchanged, so older plain values stay readable.
#include "core/secret_box.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>

#include "core/base64.hpp"
#include "core/file_io.hpp"
#include "core/random.hpp"

namespace uploader::core {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Keeps the sentinel's identity for comparison while the text adds the reason.
Error unreadable(std::string_view why) {
    return Error::WithIdentity(ErrSecretUnreadable, std::string(ErrSecretUnreadable.text) + ": " + std::string(why));
}

// Frees the context on every return path. p is null when the allocation failed, so users test it
// before the first call; freeing null is harmless.
struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

Result<std::string> readKey(int fd, const std::string& path) {
    // One byte more than a key, so that an oversized file is noticed: a 33-byte file fills the
    // buffer and fails the size test instead of being cut to 32.
    std::string key(SecretBox::KeySize + 1, '\0');
    std::size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(PathError("read", path, errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != SecretBox::KeySize) {
        return fail("schlüsseldatei " + path + " ist unbrauchbar (erwartet werden genau 32 Bytes)");
    }
    key.resize(SecretBox::KeySize);
    return key;
}

}  // namespace

Result<std::string> LoadOrCreateKeyFile(const std::string& path) {
    // O_EXCL lets exactly one caller create the file; the others get EEXIST and read the existing
    // key below, so no key is ever overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string key = RandomBytes(SecretBox::KeySize);
        std::size_t put = 0;
        while (put < key.size()) {
            const ssize_t n = ::write(fd, key.data() + put, key.size() - put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // errno is saved before close and unlink can change it. The file is removed
                // because a partial key would be found, and refused, by every later call.
                const int err = errno;
                ::close(fd);
                ::unlink(path.c_str());
                return fail(PathError("write", path, err));
            }
            put += static_cast<std::size_t>(n);
        }
        // The key is flushed before it is returned and can seal anything; values sealed with a key
        // lost in a crash could not be opened again.
        if (::fsync(fd) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return fail(PathError("sync", path, err));
        }
        ::close(fd);
        return key;
    }
    if (errno != EEXIST) return fail(PathError("open", path, errno));
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(PathError("open", path, errno));
    auto key = readKey(fd, path);
    ::close(fd);
    return key;
}

std::shared_ptr<const SecretBox> SecretBox::FromKeyFile(std::string path) {
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<const SecretBox>(new SecretBox(std::move(path), std::nullopt));
}

std::shared_ptr<const SecretBox> SecretBox::WithKey(std::string key) {
    return std::shared_ptr<const SecretBox>(new SecretBox("", std::move(key)));
}

bool SecretBox::IsSealed(std::string_view stored) { return stored.starts_with("enc:"); }

Result<std::string> SecretBox::key() const {
    // Held during loading too, so that simultaneous first callers load the file once. Callers get
    // a copy. A failure stores nothing, and the next call tries again.
    std::lock_guard lock(mu_);
    if (key_) return *key_;
    auto loaded = LoadOrCreateKeyFile(path_);
    if (!loaded) return fail(wrap("schlüssel für gespeicherte passwörter", loaded.error()));
    key_ = *loaded;
    return *key_;
}

Result<std::string> SecretBox::Seal(std::string_view plain) const {
    // Returns before key(), so sealing an empty value neither reads nor creates the key file.
    if (plain.empty()) return std::string();
    auto k = key();
    if (!k) return fail(k.error());
    // WithKey accepts any length, but the cipher reads 32 bytes from the bare pointer and would
    // run past a shorter key.
    if (k->size() != KeySize) return fail("schlüssel für gespeicherte passwörter hat die falsche länge");

    // GCM must never see the same nonce twice under one key: a repeat exposes relations between
    // the plain texts and allows forged tags.
    const std::string nonce = RandomBytes(kNonceSize);
    std::string out = nonce;
    // Sized at once for nonce, ciphertext and tag, since ct points into the buffer and a later
    // reallocation would invalidate it. Ten bytes of text take 12 + 10 + 16 = 38 bytes, or 51
    // characters of Base64 after the prefix.
    out.resize(kNonceSize + plain.size() + kTagSize);
    auto* ct = reinterpret_cast<unsigned char*>(out.data() + kNonceSize);

    CipherCtx ctx;
    int len = 0;
    int total = 0;
    // The cipher is chosen first without key or nonce, so that the nonce length is set before the
    // nonce is read.
    if (ctx.p == nullptr || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(k->data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
        EVP_EncryptUpdate(ctx.p, ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1) {
        return fail("passwort verschlüsseln fehlgeschlagen");
    }
    total = len;
    // GCM adds no padding, so this writes no further bytes, but it completes the tag, which can
    // only be fetched afterwards.
    if (EVP_EncryptFinal_ex(ctx.p, ct + total, &len) != 1) return fail("passwort verschlüsseln fehlgeschlagen");
    total += len;
    if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), ct + total) != 1) {
        return fail("passwort verschlüsseln fehlgeschlagen");
    }
    return std::string(Prefix) + EncodeBase64(out, Base64Alphabet::Standard, Base64Pad::Omitted);
}

Result<std::string> SecretBox::Open(std::string_view stored) const {
    if (stored.empty()) return std::string();
    if (!IsSealed(stored)) return std::string(stored);
    // IsSealed matches "enc:" alone, so a value such as "enc:v2:x" gets here and is refused
    // instead of being handed out as a plain password.
    if (!stored.starts_with(Prefix)) return fail(unreadable("unbekanntes format"));
    // Sealed without padding; reading stays as tolerant as it always was of '=' at the end and unused bits.
    const auto raw = DecodeBase64(stored.substr(Prefix.size()),
                                  {Base64Alphabet::Standard, Base64Padding::Ignored, Base64TrailingBits::Any});
    // Nonce and tag take 28 bytes; with fewer, the subtraction for ctLen would wrap around.
    // Exactly 28 means an empty ciphertext.
    if (!raw || raw->size() < kNonceSize + kTagSize) return fail(unreadable("beschädigter wert"));
    auto k = key();
    // A key that cannot be loaded keeps its own error and is not reported as an unreadable value.
    if (!k) return fail(k.error());
    if (k->size() != KeySize) return fail("schlüssel für gespeicherte passwörter hat die falsche länge");

    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    const std::size_t ctLen = raw->size() - kNonceSize - kTagSize;
    std::string plain(ctLen, '\0');
    // A copy, because the control call takes a pointer to writable memory.
    std::string tag = raw->substr(kNonceSize + ctLen);

    CipherCtx ctx;
    int len = 0;
    if (ctx.p == nullptr || EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(k->data()), bytes) != 1 ||
        EVP_DecryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonceSize,
                          static_cast<int>(ctLen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
        return fail(unreadable("entschlüsselung fehlgeschlagen"));
    }
    int fin = 0;
    // Only this step checks the tag. What DecryptUpdate wrote into plain is unverified until then
    // and must not be returned earlier.
    if (EVP_DecryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
        return fail(unreadable("falscher schlüssel oder veränderter wert"));
    }
    plain.resize(static_cast<std::size_t>(len + fin));
    return plain;
}

}  // namespace uploader::core
