#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace uploader::core::jwt {

// The claims of an access token. Instants are whole seconds since the Unix epoch.
struct Claims {
    std::string Username;
    std::string Issuer;
    std::string Subject;
    std::int64_t IssuedAt = 0;
    std::int64_t ExpiresAt = 0;
    std::optional<std::int64_t> NotBefore;  // never issued by us; honoured when present
};

// The compact HS256 form: header {"alg":"HS256","typ":"JWT"}, claims username, iss, sub, iat, exp.
std::string SignHS256(const Claims& claims, std::string_view secret);
// Signs arbitrary header and payload JSON (tests forge tokens with it).
std::string SignRaw(const Json& header, const Json& payload, std::string_view secret);

// Accepts a token only if: three base64url parts decode strictly, the header's alg is exactly "HS256"
// (checked before the signature), the HMAC matches (constant-time), exp is present and now has not
// reached it, iss equals issuer, and nbf, when present, is not in the future. No leeway.
Result<Claims> VerifyHS256(std::string_view token, std::string_view secret, std::string_view issuer, TimePoint now);

}  // namespace uploader::core::jwt
