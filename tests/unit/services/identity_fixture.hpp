#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/repositories/api_key_repository.hpp"
#include "storage/repositories/role_repository.hpp"
#include "storage/repositories/user_repository.hpp"
#include "storage/schema.hpp"
#include "storage/seed.hpp"
#include "storage/test_support.hpp"

namespace uploader::testing {

// A cheap argon2id hash of "password" (t=2, m=16, p=1): fixtures need accounts, not slow hashing.
inline const std::string kCheapHash = "$argon2id$v=19$m=16,t=2,p=1$c29tZXNhbHQ$97FcQ2XrXRGBu161IDNkhQ";

// A seeded in-memory database (roles admin/user/system, accounts system and admin) with repositories.
class IdentityFixture : public ::testing::Test {
protected:
    void SetUp() override {
        db = MustOpen(":memory:");
        ASSERT_TRUE(db);
        ASSERT_TRUE(storage::Migrate(*db));
        ASSERT_TRUE(storage::Seed(*db, {.adminInitialPassword = "admin-password-123"}));
        users = std::make_shared<storage::UserRepository>(*db);
        roles = std::make_shared<storage::RoleRepository>(*db);
        keys = std::make_shared<storage::APIKeyRepository>(*db);
    }

    // A role holding exactly these permission codes (created when missing).
    domain::Role makeRole(const std::string& name, const std::vector<std::string>& codes) {
        domain::Role role;
        role.Name = name;
        role.Permissions.emplace();
        for (const auto& code : codes) {
            auto p = roles->EnsurePermission(code, code);
            EXPECT_TRUE(p);
            role.Permissions->push_back(*p);
        }
        EXPECT_TRUE(roles->Create(role));
        return role;
    }

    // An account with the password "password" and these roles.
    domain::User makeUser(const std::string& name, std::vector<domain::Role> held, bool active = true) {
        domain::User user;
        user.Username = name;
        user.Email = name + "@example.org";
        user.PasswordHash = kCheapHash;
        user.Active = active;
        user.Roles = std::move(held);
        EXPECT_TRUE(users->Create(user));
        auto loaded = users->FindByID(user.ID);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : user;
    }

    std::shared_ptr<storage::Database> db;
    std::shared_ptr<storage::UserRepository> users;
    std::shared_ptr<storage::RoleRepository> roles;
    std::shared_ptr<storage::APIKeyRepository> keys;
};

}  // namespace uploader::testing
