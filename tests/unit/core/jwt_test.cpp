#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/jwt.hpp"

using namespace uploader::core;

namespace {

const std::string kSecret(48, 's');
constexpr std::int64_t kNow = 1'800'000'000;

TimePoint at(std::int64_t seconds, std::int64_t millis = 0) {
    return TimePoint(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

Json header(const char* alg) { return Json{{"alg", alg}, {"typ", "JWT"}}; }

Json claims(std::int64_t exp) {
    return Json{{"username", "anna"}, {"iss", "uploader"}, {"sub", "7"}, {"exp", exp}, {"iat", kNow - 10}};
}

std::string segment(std::string_view bytes) { return EncodeBase64(bytes, Base64Alphabet::UrlSafe, Base64Pad::Omitted); }

// Replaces the payload part of a token, keeping header and signature.
std::string withPayload(const std::string& token, const Json& payload) {
    const auto dot1 = token.find('.');
    const auto dot2 = token.find('.', dot1 + 1);
    return token.substr(0, dot1 + 1) + segment(payload.dump()) + token.substr(dot2);
}

}  // namespace

TEST(JWT, SignedTokenRoundTrips) {
    jwt::Claims c{.Username = "anna", .Issuer = "uploader", .Subject = "7", .IssuedAt = kNow, .ExpiresAt = kNow + 3600};
    const std::string token = jwt::SignHS256(c, kSecret);
    EXPECT_EQ(token.substr(0, token.find('.')), segment(R"({"alg":"HS256","typ":"JWT"})"));
    auto parsed = jwt::VerifyHS256(token, kSecret, "uploader", at(kNow));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->Username, "anna");
    EXPECT_EQ(parsed->Subject, "7");
    EXPECT_EQ(parsed->IssuedAt, kNow);
    EXPECT_EQ(parsed->ExpiresAt, kNow + 3600);
    EXPECT_FALSE(parsed->NotBefore);
}

TEST(JWT, ValidationTable) {
    const std::string good = jwt::SignRaw(header("HS256"), claims(kNow + 60), kSecret);
    const std::string goodSig = good.substr(good.rfind('.') + 1);
    Json noExp = claims(0);
    noExp.erase("exp");
    Json otherIssuer = claims(kNow + 60);
    otherIssuer["iss"] = "someone-else";
    Json noIssuer = claims(kNow + 60);
    noIssuer.erase("iss");
    Json future = claims(kNow + 60);
    future["nbf"] = kNow + 1;
    Json past = claims(kNow + 60);
    past["nbf"] = kNow;
    Json textExp = claims(0);
    textExp["exp"] = std::to_string(kNow + 60);
    Json fractionalExp = claims(0);
    fractionalExp["exp"] = static_cast<double>(kNow) + 0.5;
    Json numericSub = claims(kNow + 60);
    numericSub["sub"] = 7;

    const struct {
        std::string name;
        std::string token;
        TimePoint now;
        bool valid;
    } cases[] = {
        {"valid", good, at(kNow), true},
        {"valid until the last instant before exp", good, at(kNow + 59, 999), true},
        {"expired exactly at exp", good, at(kNow + 60), false},
        {"expired later", good, at(kNow + 3600), false},
        {"alg none without signature", jwt::SignRaw(header("none"), claims(kNow + 60), kSecret).substr(0, good.rfind('.') + 1),
         at(kNow), false},
        {"alg none with the HS256 signature", segment(header("none").dump()) + good.substr(good.find('.')), at(kNow), false},
        {"HS512", jwt::SignRaw(header("HS512"), claims(kNow + 60), kSecret), at(kNow), false},
        {"alg in lower case", jwt::SignRaw(header("hs256"), claims(kNow + 60), kSecret), at(kNow), false},
        {"alg missing", jwt::SignRaw(Json{{"typ", "JWT"}}, claims(kNow + 60), kSecret), at(kNow), false},
        {"another secret", jwt::SignRaw(header("HS256"), claims(kNow + 60), std::string(48, 't')), at(kNow), false},
        {"payload altered after signing", withPayload(good, claims(kNow + 999999)), at(kNow), false},
        {"wrong issuer", jwt::SignRaw(header("HS256"), otherIssuer, kSecret), at(kNow), false},
        {"no issuer", jwt::SignRaw(header("HS256"), noIssuer, kSecret), at(kNow), false},
        {"no exp", jwt::SignRaw(header("HS256"), noExp, kSecret), at(kNow), false},
        {"exp as text", jwt::SignRaw(header("HS256"), textExp, kSecret), at(kNow), false},
        {"fractional exp not yet reached", jwt::SignRaw(header("HS256"), fractionalExp, kSecret), at(kNow, 499), true},
        {"fractional exp reached", jwt::SignRaw(header("HS256"), fractionalExp, kSecret), at(kNow, 500), false},
        {"nbf in the future", jwt::SignRaw(header("HS256"), future, kSecret), at(kNow), false},
        {"nbf now", jwt::SignRaw(header("HS256"), past, kSecret), at(kNow), true},
        {"sub as number", jwt::SignRaw(header("HS256"), numericSub, kSecret), at(kNow), false},
        {"padded signature", good + "=", at(kNow), false},
        {"non-canonical last signature character", good.substr(0, good.size() - 1) + (goodSig.back() == 'A' ? "B" : "A"),
         at(kNow), false},
        {"standard base64 alphabet", good.substr(0, good.rfind('.') + 1) + "+/" + goodSig.substr(2), at(kNow), false},
        {"two parts", good.substr(0, good.rfind('.')), at(kNow), false},
        {"four parts", good + ".x", at(kNow), false},
        {"header not an object", segment("[]") + good.substr(good.find('.')), at(kNow), false},
        {"empty", "", at(kNow), false},
        {"garbage", "not a token", at(kNow), false},
    };
    for (const auto& c : cases) {
        auto result = jwt::VerifyHS256(c.token, kSecret, "uploader", c.now);
        EXPECT_EQ(result.has_value(), c.valid) << c.name << (result ? "" : ": " + result.error().text());
    }
}

// The refusal names what is wrong with a segment; the signature is read only once the header passed.
TEST(JWT, UndecodableSegmentsSayWhy) {
    const std::string good = jwt::SignRaw(header("HS256"), claims(kNow + 60), kSecret);
    const std::string headAndPayload = good.substr(0, good.rfind('.') + 1);
    const std::string sig = good.substr(good.rfind('.') + 1);
    constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 32 bytes leave two unused bits in the last of 43 digits; flipping the lowest sets one.
    const std::string nonCanonical = sig.substr(0, sig.size() - 1) + digits[digits.find(sig.back()) ^ 1];
    const struct {
        std::string token;
        std::string error;
    } cases[] = {
        {good + "=", "token: base64url: ungültiges zeichen"},
        {good + "AA", "token: base64url: ungültige länge"},
        {headAndPayload + nonCanonical, "token: base64url: nicht kanonisch"},
        {"e30=" + good.substr(good.find('.')), "token: base64url: ungültiges zeichen"},
    };
    for (const auto& c : cases) {
        auto result = jwt::VerifyHS256(c.token, kSecret, "uploader", at(kNow));
        ASSERT_FALSE(result) << c.token;
        EXPECT_EQ(result.error().text(), c.error) << c.token;
    }
}
