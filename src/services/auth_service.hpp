#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "domain/user.hpp"

namespace uploader::storage {
class UserRepository;
}

namespace uploader::services {

inline constexpr const char* TokenIssuer = "uploader";

struct LoginResult {
    std::string Token;
    domain::User User;
};

// Password login and stateless HS256 access tokens. Holds no mutable state.
class AuthService {
public:
    // dummyHash: an encoded argon2id hash checked against when the user name is unknown, so that an
    // unknown name costs as much as a wrong password.
    AuthService(std::shared_ptr<storage::UserRepository> users, std::string jwtSecret, std::chrono::seconds tokenTTL,
                std::string dummyHash);

    // Hashes the dummy text once; fails when that hash cannot be made.
    static Result<std::shared_ptr<AuthService>> Create(std::shared_ptr<storage::UserRepository> users,
                                                       std::string jwtSecret, std::chrono::seconds tokenTTL);

    // ErrInvalidCredentials (unknown name, system user, wrong password), ErrUserDisabled (right
    // password, inactive account), or other errors (database, malformed stored hash).
    Result<LoginResult> Login(std::string_view username, std::string_view password);
    // The user named by a valid token, with roles and permissions; ErrInvalidToken or ErrUserDisabled.
    Result<domain::User> ValidateToken(std::string_view token);

    // Signs a token for the user issued at this instant.
    std::string issueToken(const domain::User& user, core::TimePoint now) const;

private:
    std::shared_ptr<storage::UserRepository> users_;
    std::string jwtSecret_;
    std::chrono::seconds tokenTTL_;
    std::string dummyHash_;
};

}  // namespace uploader::services
