/*
 * Computes HMAC-SHA256 with OpenSSL's one-shot call; the result is binary and may contain NUL
 * bytes, so use its size, not C string functions.
 */
#include "core/hmac.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace uploader::core {

std::string HMACSHA256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace uploader::core
