/*
 * Signs users in with a password and hands out signed tokens that later calls accept in its place.
 * Login finds the user, checks the password hash, then the account state, and only then issues a
 * token and stores the login time. ValidateToken checks the token with the same secret and issuer
 * and loads the user afresh, so a deactivated account is refused even while its token is still
 * valid. Issued tokens are not recorded here.
 */
#include "services/auth_service.hpp"

#include <charconv>

#include "core/jwt.hpp"
#include "core/password_hash.hpp"
#include "core/sentinels.hpp"
#include "storage/repositories/user_repository.hpp"

namespace uploader::services {

namespace {

// Only the cost of checking against its hash matters; the result of that comparison is thrown away
// in Login.
constexpr std::string_view kDummyPassword = "uploader-dummy-password-for-unknown-users";

std::int64_t unixSeconds(core::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// "sub" as a decimal unsigned user id: digits only, no sign, no blanks.
std::optional<std::int64_t> parseSubject(std::string_view sub) {
    // "42" gives 42, while "42a" stops short of the end and is refused.
    if (sub.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(sub.data(), sub.data() + sub.size(), value);
    if (ec != std::errc() || ptr != sub.data() + sub.size() || sub.front() == '-' || sub.front() == '+') {
        return std::nullopt;
    }
    // Checked before the cast: 9223372036854775808 fits the unsigned type but would not fit the
    // signed id.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace

AuthService::AuthService(std::shared_ptr<storage::UserRepository> users, std::string jwtSecret,
                         std::chrono::seconds tokenTTL, std::string dummyHash)
    : users_(std::move(users)), jwtSecret_(std::move(jwtSecret)), tokenTTL_(tokenTTL), dummyHash_(std::move(dummyHash)) {}

Result<std::shared_ptr<AuthService>> AuthService::Create(std::shared_ptr<storage::UserRepository> users,
                                                         std::string jwtSecret, std::chrono::seconds tokenTTL) {
    // Made once here because argon2 is slow by design; each login with an unknown name then costs
    // one comparison and no extra hashing.
    auto dummy = core::HashPassword(kDummyPassword);
    if (!dummy) return fail(wrap("dummy-hash erzeugen", dummy.error()));
    return std::make_shared<AuthService>(std::move(users), std::move(jwtSecret), tokenTTL, std::move(*dummy));
}

Result<LoginResult> AuthService::Login(std::string_view username, std::string_view password) {
    auto found = users_->FindByUsername(username);
    if (!found) {
        if (!is(found.error(), ErrNotFound)) return fail(found.error());
        (void)core::compareArgon2(dummyHash_, password);
        return fail(ErrInvalidCredentials);
    }
    domain::User user = std::move(*found);
    if (user.IsSystem) return fail(ErrInvalidCredentials);

    auto match = core::compareArgon2(user.PasswordHash, password);
    if (!match) return fail(wrap("passwort prüfen", match.error()));
    if (!*match) return fail(ErrInvalidCredentials);
    // Comes after the password check, so the disabled state is told only to someone who knows the
    // password.
    if (!user.Active) return fail(ErrUserDisabled);

    const core::Time now = core::Now();
    std::string token = issueToken(user, now.at);
    user.LastLoginAt = now;
    // The token already exists at this point but is dropped when saving fails, and the login fails
    // as a whole.
    if (auto saved = users_->Save(user); !saved) return fail(saved.error());
    return LoginResult{std::move(token), std::move(user)};
}

// Both times are cut to whole seconds: with a lifetime of 3600 s, an issue time of 1000.7 gives
// 1000 and 4600.
std::string AuthService::issueToken(const domain::User& user, core::TimePoint now) const {
    core::jwt::Claims claims;
    claims.Username = user.Username;
    claims.Issuer = TokenIssuer;
    claims.Subject = std::to_string(user.ID);
    claims.IssuedAt = unixSeconds(now);
    claims.ExpiresAt = unixSeconds(now + tokenTTL_);
    return core::jwt::SignHS256(claims, jwtSecret_);
}

Result<domain::User> AuthService::ValidateToken(std::string_view token) {
    auto claims = core::jwt::VerifyHS256(token, jwtSecret_, TokenIssuer, core::Now().at);
    if (!claims) return fail(ErrInvalidToken);
    // The account is found by id and not by the Username claim, so a renamed user keeps a working
    // token.
    const auto id = parseSubject(claims->Subject);
    if (!id) return fail(ErrInvalidToken);
    auto user = users_->FindByID(*id);
    if (!user) return fail(ErrInvalidToken);
    if (!user->Active) return fail(ErrUserDisabled);
    return std::move(*user);
}

}  // namespace uploader::services
