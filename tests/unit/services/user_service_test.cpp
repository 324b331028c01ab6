/*
 * Tests the account rules in two layers. The free functions for user names and privilege
 * escalation run through case tables without a database, while the UserService tests work on the
 * repositories and database handle of IdentityFixture. Calls that give roles take the acting user
 * first: the admin account loaded in SetUp, or a clerk with fewer rights. Refusals are told apart
 * by sentinel, and rows are counted directly to see what a call left behind.
 */
#include <gtest/gtest.h>

#include "core/sentinels.hpp"
#include "identity_fixture.hpp"
#include "services/api_key_service.hpp"
#include "services/user_service.hpp"

using namespace uploader;

namespace {

// The empty emplace() makes Permissions present even when codes is empty, so roleWith({}) is a
// role known to grant nothing, not one whose permissions are absent. It has to precede the
// push_back, which reaches through the optional.
domain::Role roleWith(std::vector<std::string> codes) {
    domain::Role role;
    role.Permissions.emplace();
    for (auto& code : codes) role.Permissions->push_back(domain::Permission{.Code = std::move(code)});
    return role;
}

class UserServiceTest : public uploader::testing::IdentityFixture {
protected:
    // The base SetUp comes first, since the service is built from its users and roles. A failed
    // ASSERT_TRUE here keeps googletest from running the test body, so no test works with a
    // default admin_.
    void SetUp() override {
        IdentityFixture::SetUp();
        service = std::make_shared<services::UserService>(users, roles);
        auto admin = users->FindByUsername("admin");
        ASSERT_TRUE(admin);
        admin_ = *admin;
    }
    // The 14-character password passes the length check, so a refusal of such a user comes from
    // the name or the roles.
    services::NewUser input(std::string name, std::vector<std::string> roleNames = {}) {
        return services::NewUser{std::move(name), "", "long-enough-pw", "", "", std::move(roleNames)};
    }
    std::shared_ptr<services::UserService> service;
    domain::User admin_;
};

}  // namespace

TEST(UsernameRules, NormaliseThenCheck) {
    // The length limits are tried from both sides: 3 and 32 characters pass, 2 and 33 do not.
    // Trimming covers Unicode spaces such as U+00A0 and U+2003, but only at the ends, so "al ice"
    // keeps its space and is refused.
    const struct {
        std::string in;
        std::optional<std::string> want;
    } cases[] = {
        {"alice", "alice"},
        {"  Alice \t", "alice"},
        {"\u00a0BOB\u2003", "bob"},
        {"a_b-9", "a_b-9"},
        {"abc", "abc"},
        {std::string(32, 'z'), std::string(32, 'z')},
        {"ab", std::nullopt},
        {std::string(33, 'z'), std::nullopt},
        {"al.ice", std::nullopt},
        {"jürgen", std::nullopt},
        {"al ice", std::nullopt},
        {"x'; DROP TABLE users; --", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = services::normalizeUsername(c.in);
        if (c.want) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_TRUE(is(r.error(), ErrInvalidUsername));
        }
    }
}

TEST(EscalationRule, CallerMustHoldEveryRequestedPermission) {
    domain::User caller;
    // Three permissions spread over two roles: a request for users:write with apikeys:manage
    // passes only if the roles are taken together, as neither holds both.
    caller.Roles = std::vector<domain::Role>{roleWith({"users:read", "users:write"}), roleWith({"apikeys:manage"})};
    domain::User powerless;
    powerless.Roles = std::vector<domain::Role>{};
    const struct {
        std::string name;
        // A pointer, because a missing caller is a case of its own: nullptr is refused even with
        // no roles requested, whereas a caller without permissions may still give a role that
        // grants nothing.
        const domain::User* caller;
        std::vector<domain::Role> requested;
        bool allowed;
    } cases[] = {
        {"no roles requested", &caller, {}, true},
        {"role without permissions", &caller, {roleWith({})}, true},
        {"role without permissions, caller holds none", &powerless, {roleWith({})}, true},
        {"subset of one role", &caller, {roleWith({"users:read"})}, true},
        {"union across the caller's roles", &caller, {roleWith({"users:write", "apikeys:manage"})}, true},
        {"one permission missing", &caller, {roleWith({"users:read", "roles:write"})}, false},
        {"second role escalates", &caller, {roleWith({"users:read"}), roleWith({"security:manage"})}, false},
        {"case matters", &caller, {roleWith({"USERS:READ"})}, false},
        {"no caller", nullptr, {}, false},
    };
    for (const auto& c : cases) {
        auto r = services::ensureNoEscalation(c.caller, c.requested);
        EXPECT_EQ(r.has_value(), c.allowed) << c.name;
        if (!r) {
            EXPECT_TRUE(is(r.error(), ErrPrivilegeEscalation)) << c.name;
        }
    }
}

TEST_F(UserServiceTest, CreateValidatesInOrderAndStoresNormalisedName) {
    // Both fields are bad, a name of 1 character and a password of 5, so the error shows which
    // check runs first.
    auto bad = service->CreateUser(&admin_, {"a", "", "short", "", "", {}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(is(bad.error(), ErrInvalidUsername)) << "the user name is reported before the password";

    auto nine = service->CreateUser(&admin_, {"carl", "", "123456789", "", "", {}});
    ASSERT_FALSE(nine);
    EXPECT_TRUE(is(nine.error(), ErrPasswordTooShort));

    // The name is normalised before the lookup: " ADMIN " becomes "admin", which already exists.
    auto taken = service->CreateUser(&admin_, input(" ADMIN "));
    ASSERT_FALSE(taken);
    EXPECT_TRUE(is(taken.error(), ErrUsernameTaken));

    const auto before = uploader::testing::CountRows(*db, "users");
    // One unknown role refuses the whole request, although the other one exists. The quote in
    // no'pe has to reach the message unchanged.
    auto unknown = service->CreateUser(&admin_, input("dora", {"admin", "no'pe"}));
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(is(unknown.error(), ErrUnknownRole));
    EXPECT_EQ(unknown.error().text(), "unbekannte Rolle: no'pe");
    EXPECT_EQ(uploader::testing::CountRows(*db, "users"), before);

    auto created = service->CreateUser(&admin_, {"  Alice ", "a@x", "1234567890", "Alice", "Liddell", {"user"}});
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(created->Username, "alice");
    EXPECT_TRUE(created->Active);
    EXPECT_FALSE(created->IsSystem);
    EXPECT_EQ(created->RoleNames(), std::vector<std::string>{"user"});
}

TEST_F(UserServiceTest, CreateRefusesRolesBeyondTheCallersPermissions) {
    auto clerk = makeUser("clerk", {makeRole("clerks", {"users:read", "users:write"})});
    auto escalate = service->CreateUser(&clerk, input("eve", {"admin"}));
    ASSERT_FALSE(escalate);
    EXPECT_TRUE(is(escalate.error(), ErrPrivilegeEscalation));
    // The same name succeeds now, so the refused attempt left no row behind; otherwise this would
    // end in ErrUsernameTaken.
    auto plain = service->CreateUser(&clerk, input("eve"));
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_TRUE(plain->Roles && plain->Roles->empty());
}

TEST_F(UserServiceTest, ProtectedAccountsAndRoleReplacement) {
    auto system = users->FindByUsername("system");
    ASSERT_TRUE(system);
    auto bob = makeUser("bob", {});

    const struct {
        std::string name;
        std::int64_t target;
        const Sentinel* want;
    } cases[] = {
        {"system user", system->ID, &ErrSystemUserImmutable},
        {"admin account", admin_.ID, &ErrAdminDemotion},
        {"unknown id", 999999, &ErrNotFound},
    };
    for (const auto& c : cases) {
        auto r = service->UpdateUserRoles(&admin_, c.target, {"user"});
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(is(r.error(), *c.want)) << c.name << ": " << r.error().text();
    }
    // The roles come back as admin, user although asked for as user, admin, so the result does not
    // follow the order of the request.
    auto updated = service->UpdateUserRoles(&admin_, bob.ID, {"user", "admin"});
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(updated->RoleNames(), (std::vector<std::string>{"admin", "user"}));
    auto cleared = service->UpdateUserRoles(&admin_, bob.ID, {});
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->RoleNames().empty());

    EXPECT_TRUE(is(service->DeleteUser(system->ID).error(), ErrSystemUserImmutable));
    // Deleting admin gives the system user error, unlike the role change above, which gives
    // ErrAdminDemotion.
    EXPECT_TRUE(is(service->DeleteUser(admin_.ID).error(), ErrSystemUserImmutable));
    EXPECT_TRUE(is(service->DeleteUser(999999).error(), ErrNotFound));
}

TEST_F(UserServiceTest, DeleteRemovesKeysAndAssignmentsOnly) {
    auto bob = makeUser("bob", {makeRole("viewers", {"users:read"})});
    services::APIKeyService apiKeys(keys);
    auto key = apiKeys.Create("script", bob.ID, "", std::nullopt);
    ASSERT_TRUE(key);
    // This row refers to bob but has to outlive him: the count below expects it to stay while his
    // keys and role assignments go.
    ASSERT_TRUE(db->Exec("INSERT INTO tutorial_progresses (user_id, step_id) VALUES (?, 1)", {bob.ID}));

    ASSERT_TRUE(service->DeleteUser(bob.ID));
    EXPECT_TRUE(is(users->FindByID(bob.ID).error(), ErrNotFound));
    EXPECT_TRUE(is(apiKeys.Validate(key->Key).error(), ErrInvalidAPIKey));
    EXPECT_EQ(db->Get("SELECT count(*) FROM api_keys WHERE user_id = ?", {bob.ID})->Int(0), 0);
    EXPECT_EQ(db->Get("SELECT count(*) FROM user_roles WHERE user_id = ?", {bob.ID})->Int(0), 0);
    EXPECT_EQ(db->Get("SELECT count(*) FROM tutorial_progresses WHERE user_id = ?", {bob.ID})->Int(0), 1);
    EXPECT_TRUE(roles->FindByName("viewers"));
}
