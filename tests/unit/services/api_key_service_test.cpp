/*
 * Tests the life of an API key from creation through storage to validation and revocation, on a
 * seeded in-memory database. The fixture provides the repositories, and the service under test
 * works on the same key repository. Create returns the full key, which the tests hand to Validate,
 * while direct queries through db show what was really stored. Accounts and keys are put into
 * every state first, and the validation table then runs over all of them.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/sentinels.hpp"
#include "identity_fixture.hpp"
#include "services/api_key_service.hpp"

using namespace uploader;

namespace {

// Adds the service and an owner whose single role grants apikeys:manage, so that a validated key
// can be checked for the permissions it brings along.
class APIKeyServiceTest : public uploader::testing::IdentityFixture {
protected:
    void SetUp() override {
        // Has to come first: it creates the keys, roles and users repositories that the following
        // lines use.
        IdentityFixture::SetUp();
        service = std::make_shared<services::APIKeyService>(keys);
        owner = makeUser("owner", {makeRole("keyholders", {"apikeys:manage"})});
    }
    std::shared_ptr<services::APIKeyService> service;
    domain::User owner;
};

}  // namespace

TEST(HashKey, IsLowerHexSHA256) {
    EXPECT_EQ(services::hashKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A well-known SHA-256 test vector. Keys are stored as this hash, so a different algorithm or
    // upper-case digits would stop existing rows from matching.
    EXPECT_EQ(services::hashKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(APIKeyServiceTest, ScopeRules) {
    // Scopes are compared exactly. Case is not folded and blanks are not trimmed, so "READ" and
    // "read " are refused; only an omitted scope is replaced, by "readwrite".
    const struct {
        std::string scope;
        std::optional<std::string> stored;
    } cases[] = {
        {"", "readwrite"},     {"read", "read"},       {"readwrite", "readwrite"}, {"write", std::nullopt},
        {"READ", std::nullopt}, {" read", std::nullopt}, {"read ", std::nullopt},    {"all", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = service->Create("k", owner.ID, c.scope, std::nullopt);
        if (c.stored) {
            ASSERT_TRUE(r) << c.scope;
            EXPECT_EQ(r->APIKey.Scope, *c.stored);
        } else {
            ASSERT_FALSE(r) << c.scope;
            EXPECT_TRUE(is(r.error(), ErrInvalidScope));
        }
    }
}

TEST_F(APIKeyServiceTest, KeyFormatAndStoredForm) {
    auto created = service->Create("deploy'; --", owner.ID, "read", std::nullopt);
    ASSERT_TRUE(created);
    // regex_match covers the whole key: 4 characters of prefix and 43 from the URL-safe alphabet,
    // 47 in all. 43 is also the length of 32 bytes in unpadded base64 (256 bits / 6, rounded up).
    EXPECT_TRUE(std::regex_match(created->Key, std::regex("upl_[A-Za-z0-9_-]{43}"))) << created->Key;
    auto row = db->Get(
        "SELECT name, key_hash, prefix, user_id, revoked, last_used_at, display_prefix FROM api_keys WHERE id = ?",
        {created->APIKey.ID});
    ASSERT_TRUE(row);
    // The quote and dashes in the name must come back unchanged, which shows that the value is
    // bound and not pasted into the SQL.
    EXPECT_EQ(row->Text(0), "deploy'; --");
    EXPECT_EQ(row->Text(1), services::hashKey(created->Key));
    EXPECT_EQ(row->Text(2), "upl_");
    EXPECT_EQ(row->Int(3), owner.ID);
    EXPECT_FALSE(row->Bool(4));
    EXPECT_TRUE(row->IsNull(5));
    // The display prefix is "upl_" plus the next 8 characters. The JSON may show that much, but
    // the remaining 35 characters must not appear in it.
    EXPECT_EQ(row->Text(6), created->Key.substr(0, 12));
    EXPECT_EQ(domain::ToJson(created->APIKey).dump().find(created->Key.substr(12)), std::string::npos);
}

TEST_F(APIKeyServiceTest, ValidationTable) {
    // The only key made with scope "read", which the read-only check in the loop below relies on.
    auto valid = service->Create("valid", owner.ID, "read", core::InLocal(core::Now().at + std::chrono::hours(1)));
    auto expired = service->Create("expired", owner.ID, "", core::InLocal(core::Now().at - std::chrono::seconds(1)));
    auto revoked = service->Create("revoked", owner.ID, "", std::nullopt);
    auto inactive = makeUser("inactive", {}, false);
    auto ofInactive = service->Create("inactive owner", inactive.ID, "", std::nullopt);
    auto orphan = makeUser("orphan", {});
    auto ofOrphan = service->Create("orphan", orphan.ID, "", std::nullopt);
    ASSERT_TRUE(valid && expired && revoked && ofInactive && ofOrphan);
    ASSERT_TRUE(service->Revoke(revoked->APIKey.ID));
    // A row whose owner vanished outside the service (references off for this statement's connection).
    ASSERT_TRUE(db->Exec("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(db->Exec("DELETE FROM users WHERE id = ?", {orphan.ID}));
    ASSERT_TRUE(db->Exec("PRAGMA foreign_keys = ON"));

    // The altered key keeps the first 46 of 47 characters and gets "x" as its last, or "y" if it
    // ended in "x" already, so it surely differs. The unknown key has the right form but no row.
    const struct {
        std::string name, key;
        bool ok;
    } cases[] = {
        {"valid", valid->Key, true},
        {"expired", expired->Key, false},
        {"revoked", revoked->Key, false},
        {"owner inactive", ofInactive->Key, false},
        {"owner missing", ofOrphan->Key, false},
        {"unknown", "upl_" + std::string(43, 'A'), false},
        {"altered", valid->Key.substr(0, 46) + (valid->Key.back() == 'x' ? "y" : "x"), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        auto r = service->Validate(c.key);
        if (c.ok) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_EQ(r->User->ID, owner.ID);
            EXPECT_TRUE(r->User->HasPermission("apikeys:manage"));
            EXPECT_TRUE(r->APIKey.IsReadOnly());
        } else {
            ASSERT_FALSE(r) << c.name;
            // Every refusal gives the same error, so a caller cannot tell an expired or revoked
            // key from one that does not exist.
            EXPECT_TRUE(is(r.error(), ErrInvalidAPIKey)) << c.name << ": " << r.error().text();
        }
    }
    // The column was null after Create, as the storage test shows, so a value here can only come
    // from the successful Validate.
    auto used = db->Get("SELECT last_used_at FROM api_keys WHERE id = ?", {valid->APIKey.ID});
    ASSERT_TRUE(used);
    EXPECT_FALSE(used->IsNull(0)) << "last_used_at is set by a successful validation";

    auto all = service->List();
    ASSERT_TRUE(all);
    // The five keys created above. The one whose owner was deleted counts too, because its row was
    // left behind.
    EXPECT_EQ(all->size(), 5u) << "revoked and expired keys stay listed";
    EXPECT_TRUE(is(service->Revoke(999999).error(), ErrNotFound));
}
