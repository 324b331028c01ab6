// HS256 access tokens: signing and checking. The algorithm in the header is checked before
// anything else, the signature is compared in constant time before the payload is read, and every
// segment must be canonical unpadded base64url, so each token has exactly one spelling.
#include "core/jwt.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <cmath>

#include "core/base64.hpp"
#include "core/hmac.hpp"

namespace uploader::core::jwt {

namespace {

constexpr double kMaxSeconds = 9007199254740992.0;  // 2^53: beyond it seconds lose precision

Error invalid(std::string_view why) { return Error("token: " + std::string(why)); }

// A NumericDate claim: absent is fine (nullopt), anything but a finite number in range is an error.
Result<std::optional<double>> numericDate(const Json& claims, const char* key) {
    const auto it = claims.find(key);
    if (it == claims.end() || it->is_null()) return std::optional<double>();
    if (!it->is_number()) return fail(invalid(std::string(key) + " ist keine zahl"));
    const double v = it->get<double>();
    // The bound also keeps the later casts to int64_t defined, since a double outside that type's
    // range must not be converted.
    if (!std::isfinite(v) || std::fabs(v) > kMaxSeconds) return fail(invalid(std::string(key) + " außerhalb des bereichs"));
    return std::optional<double>(v);
}

// An absent or null claim reads as the empty string; only a value of another type is an error. The
// caller cannot tell a missing claim from an empty one.
Result<std::string> stringClaim(const Json& claims, const char* key) {
    const auto it = claims.find(key);
    if (it == claims.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(invalid(std::string(key) + " ist kein text"));
    return it->get<std::string>();
}

// A segment is unpadded base64url with its unused bits zero, so that each token has one spelling.
Result<std::string> decodeSegment(std::string_view part) {
    auto raw = DecodeBase64(part, {Base64Alphabet::UrlSafe, Base64Padding::Absent, Base64TrailingBits::Zero});
    if (!raw) return fail(wrap("base64url", raw.error()));
    return raw;
}

std::string encodeSegment(std::string_view bytes) { return EncodeBase64(bytes, Base64Alphabet::UrlSafe, Base64Pad::Omitted); }

// Decodes one segment to a JSON object and turns a failure of either step into a "token: ..."
// error. The object check lets callers look up members in the result directly.
Result<Json> decodeObject(std::string_view part) {
    auto raw = decodeSegment(part);
    if (!raw) return fail(invalid(raw.error().text()));
    auto parsed = ParseJSON(*raw);
    if (!parsed) return fail(invalid(parsed.error().text()));
    if (!parsed->is_object()) return fail(invalid("kein json-objekt"));
    return std::move(*parsed);
}

}  // namespace

// The signature covers the encoded text, not the JSON values, so the bytes signed must be the
// bytes sent. dump throws on strings that are not valid UTF-8, so claims must hold valid text.
std::string SignRaw(const Json& header, const Json& payload, std::string_view secret) {
    const std::string signingInput = encodeSegment(header.dump()) + "." + encodeSegment(payload.dump());
    return signingInput + "." + encodeSegment(HMACSHA256(secret, signingInput));
}

std::string SignHS256(const Claims& claims, std::string_view secret) {
    // Json keeps insertion order, so the order of these assignments is the order in the token's
    // text.
    Json header = Json::object();
    header["alg"] = "HS256";
    header["typ"] = "JWT";
    Json payload = Json::object();
    payload["username"] = claims.Username;
    payload["iss"] = claims.Issuer;
    payload["sub"] = claims.Subject;
    payload["exp"] = claims.ExpiresAt;
    payload["iat"] = claims.IssuedAt;
    if (claims.NotBefore) payload["nbf"] = *claims.NotBefore;
    return SignRaw(header, payload, secret);
}

Result<Claims> VerifyHS256(std::string_view token, std::string_view secret, std::string_view issuer, TimePoint now) {
    // Exactly two dots are required. For "a.b.c" dot1 is 1 and dot2 is 3, which yields the parts
    // "a", "b" and "c". Without a first dot, dot2 takes over npos and the token is refused.
    const auto dot1 = token.find('.');
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
        return fail(invalid("falsches format"));
    }
    // The algorithm decides before anything else is trusted: "none", HS512, RS256 ... are refused here.
    auto header = decodeObject(token.substr(0, dot1));
    if (!header) return fail(header.error());
    const auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
        return fail(invalid("algorithmus nicht erlaubt"));
    }

    auto signature = decodeSegment(token.substr(dot2 + 1));
    if (!signature) return fail(invalid(signature.error().text()));
    // Computed over header, dot and payload exactly as received. Encoding the parsed JSON again
    // could change spacing or key order and break the match.
    const std::string expected = HMACSHA256(secret, token.substr(0, dot2));
    // The sizes must agree first, because CRYPTO_memcmp reads expected.size() bytes from both
    // sides.
    if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return fail(invalid("signatur ungültig"));
    }

    auto payload = decodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!payload) return fail(payload.error());
    const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();

    // Two layers: the Result fails when the claim is malformed, and the optional inside is empty
    // when it is absent. Absence is an error for exp alone.
    auto exp = numericDate(*payload, "exp");
    if (!exp) return fail(exp.error());
    if (!*exp) return fail(invalid("exp fehlt"));
    // The token ends at exp itself: with exp 1000 it passes at 999.5 and is refused at 1000.0. For
    // nbf the limit is inclusive, so nbf 1000 passes at 1000.0.
    if (!(nowSeconds < **exp)) return fail(invalid("abgelaufen"));
    auto nbf = numericDate(*payload, "nbf");
    if (!nbf) return fail(nbf.error());
    if (*nbf && nowSeconds < **nbf) return fail(invalid("noch nicht gültig"));
    // iat is checked for type and range but not compared with now.
    auto iat = numericDate(*payload, "iat");
    if (!iat) return fail(iat.error());

    Claims claims;
    auto iss = stringClaim(*payload, "iss");
    if (!iss) return fail(iss.error());
    if (*iss != issuer) return fail(invalid("falscher aussteller"));
    auto sub = stringClaim(*payload, "sub");
    if (!sub) return fail(sub.error());
    auto username = stringClaim(*payload, "username");
    if (!username) return fail(username.error());
    claims.Issuer = std::move(*iss);
    claims.Subject = std::move(*sub);
    claims.Username = std::move(*username);
    // The casts drop fractions, so exp 1000.7 is returned as 1000 although the comparison above
    // used 1000.7. Without iat, IssuedAt stays 0.
    claims.ExpiresAt = static_cast<std::int64_t>(**exp);
    if (*iat) claims.IssuedAt = static_cast<std::int64_t>(**iat);
    if (*nbf) claims.NotBefore = static_cast<std::int64_t>(**nbf);
    return claims;
}

}  // namespace uploader::core::jwt
