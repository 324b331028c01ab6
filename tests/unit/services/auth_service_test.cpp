/*
 * Tests password login and the signed tokens that follow from it, against real user rows in an
 * in-memory database. Login checks name and password and returns a token; ValidateToken later
 * turns such a token back into a user by looking up the id in its subject. The tests change rows
 * between issuing and validating, so they also show that the current state of the account decides
 * and not what held when the token was issued.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/jwt.hpp"
#include "core/sentinels.hpp"
#include "identity_fixture.hpp"
#include "services/auth_service.hpp"

using namespace uploader;

namespace {

// Shared by the service under test and by the tokens signed by hand below. They must agree, or the
// subject cases would fail on the signature before the subject is looked at.
const std::string kSecret(48, 'x');

class AuthServiceTest : public uploader::testing::IdentityFixture {
protected:
    void SetUp() override {
        IdentityFixture::SetUp();
        auth = std::make_shared<services::AuthService>(users, kSecret, std::chrono::minutes(60), uploader::testing::kCheapHash);
        // Gives the system account a hash that matches "password". The login case for it below is
        // therefore refused because of the account, not because of a wrong password.
        ASSERT_TRUE(db->Exec("UPDATE users SET password_hash = ? WHERE username = 'system'", {uploader::testing::kCheapHash}));
    }
    std::shared_ptr<services::AuthService> auth;
};

}  // namespace

TEST_F(AuthServiceTest, LoginOutcomes) {
    makeUser("inactive", {}, false);
    makeUser("anna", {});
    // A disabled account is reported as such only when the password is right; with a wrong one the
    // answer is the same as for an unknown name. Names are matched exactly, so "Admin" and "
    // admin" do not find "admin".
    const struct {
        std::string username, password;
        const Sentinel* want;  // nullptr: success
    } cases[] = {
        {"admin", "admin-password-123", nullptr},
        {"anna", "password", nullptr},
        {"admin", "admin-password-12", &ErrInvalidCredentials},
        {"Admin", "admin-password-123", &ErrInvalidCredentials},
        {" admin", "admin-password-123", &ErrInvalidCredentials},
        {"nobody", "password", &ErrInvalidCredentials},
        {"x' OR '1'='1", "password", &ErrInvalidCredentials},
        {std::string(10000, 'a'), "password", &ErrInvalidCredentials},
        {"system", "password", &ErrInvalidCredentials},
        {"inactive", "password", &ErrUserDisabled},
        {"inactive", "wrong-password", &ErrInvalidCredentials},
    };
    for (const auto& c : cases) {
        auto r = auth->Login(c.username, c.password);
        if (c.want == nullptr) {
            ASSERT_TRUE(r) << c.username << ": " << r.error().text();
            EXPECT_EQ(r->User.Username, c.username);
            EXPECT_TRUE(r->User.LastLoginAt);
            // Read again from the database, because the returned user could carry a login time
            // that was never saved.
            auto stored = users->FindByUsername(c.username);
            ASSERT_TRUE(stored);
            EXPECT_TRUE(stored->LastLoginAt) << "last_login_at not saved for " << c.username;
            EXPECT_TRUE(auth->ValidateToken(r->Token)) << c.username;
        } else {
            ASSERT_FALSE(r) << c.username;
            EXPECT_TRUE(is(r.error(), *c.want)) << c.username << ": " << r.error().text();
        }
    }
}

TEST_F(AuthServiceTest, MalformedStoredHashIsAnErrorNotAMismatch) {
    // Not a hash in any form the check can parse. Reporting it as wrong credentials would make
    // damaged data look like a typing error.
    ASSERT_TRUE(db->Exec("UPDATE users SET password_hash = 'plain' WHERE username = 'admin'"));
    auto r = auth->Login("admin", "admin-password-123");
    ASSERT_FALSE(r);
    EXPECT_FALSE(is(r.error(), ErrInvalidCredentials));
    EXPECT_TRUE(r.error().text().starts_with("passwort prüfen: ")) << r.error().text();
}

TEST_F(AuthServiceTest, IssuedTokenCarriesExactlyTheClaims) {
    auto admin = users->FindByUsername("admin");
    ASSERT_TRUE(admin);
    // The 700 ms must be cut off and not rounded: iat is 1800000000, and exp is that plus the 60
    // minutes of the fixture, 1800003600.
    const core::TimePoint now(std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(700));
    const std::string token = auth->issueToken(*admin, now);
    // The part between the first and the last dot is the payload of a JWT. The whole text is
    // compared below, so an added claim, another order or a numeric sub would fail.
    const std::string payload = token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
    auto decoded = core::DecodeBase64(payload, {core::Base64Alphabet::UrlSafe, core::Base64Padding::Absent});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, R"({"username":"admin","iss":"uploader","sub":")" + std::to_string(admin->ID) +
                            R"(","exp":1800003600,"iat":1800000000})");
}

TEST_F(AuthServiceTest, TokenValidationTable) {
    auto anna = makeUser("anna", {makeRole("viewer", {"users:read"})});
    auto gone = makeUser("gone", {});
    auto off = makeUser("off", {});
    // Deleted before its token is issued: issueToken works from the object in memory, so the token
    // is well signed and only its user is missing.
    ASSERT_TRUE(users->Delete(gone.ID));
    ASSERT_TRUE(db->Exec("UPDATE users SET active = 0 WHERE id = ?", {off.ID}));
    const auto now = core::Now().at;
    // Signs any subject with the right secret and an expiry 60 seconds ahead, so that nothing but
    // the subject can cause a refusal.
    const auto sign = [&](const std::string& sub) {
        return core::jwt::SignHS256({.Username = "anna", .Issuer = "uploader", .Subject = sub,
                                     .IssuedAt = 0, .ExpiresAt = std::chrono::duration_cast<std::chrono::seconds>(
                                                                     now.time_since_epoch()).count() + 60},
                                    kSecret);
    };
    // Same users and lifetime, another secret: only the signature of its tokens is wrong.
    services::AuthService otherSecret(users, std::string(48, 'y'), std::chrono::minutes(60), uploader::testing::kCheapHash);

    // The expired token was issued 61 minutes ago with a lifetime of 60, so it ended a minute ago.
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold, and must be
    // refused instead of wrapping round to a small id.
    const struct {
        std::string name, token;
        const Sentinel* want;
    } cases[] = {
        {"valid", auth->issueToken(anna, now), nullptr},
        {"renamed user is found by id", sign(std::to_string(anna.ID)), nullptr},
        {"other secret", otherSecret.issueToken(anna, now), &ErrInvalidToken},
        {"expired", auth->issueToken(anna, now - std::chrono::minutes(61)), &ErrInvalidToken},
        {"deleted user", auth->issueToken(gone, now), &ErrInvalidToken},
        {"unknown id", sign("999999"), &ErrInvalidToken},
        {"sub not a number", sign("anna"), &ErrInvalidToken},
        {"sub negative", sign("-1"), &ErrInvalidToken},
        {"sub empty", sign(""), &ErrInvalidToken},
        {"sub beyond 64 bits", sign("18446744073709551616"), &ErrInvalidToken},
        {"deactivated user", auth->issueToken(off, now), &ErrUserDisabled},
    };
    for (const auto& c : cases) {
        auto r = auth->ValidateToken(c.token);
        if (c.want == nullptr) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_EQ(r->ID, anna.ID);
            // The token carries no permissions, so they must have been loaded with the user's
            // roles during validation.
            EXPECT_TRUE(r->HasPermission("users:read")) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(is(r.error(), *c.want)) << c.name << ": " << r.error().text();
        }
    }
}
