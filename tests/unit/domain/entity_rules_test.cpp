/*
 * Checks the small decisions the domain entities make about themselves: expired or usable,
 * verified, read-only, display name and permissions. Time-dependent rules receive the current
 * instant as an argument, so the tests pass a fixed kNow and place expiry dates around it instead
 * of waiting. Most rules are run as tables of inputs and expected results, with the input streamed
 * into the failure message.
 */
#include <gtest/gtest.h>

#include "domain/api_key.hpp"
#include "domain/security.hpp"
#include "domain/self_service_code.hpp"
#include "domain/upload.hpp"
#include "domain/user.hpp"

using namespace std::chrono_literals;
using uploader::core::Time;
using uploader::core::TimePoint;
namespace domain = uploader::domain;

namespace {

const Time kNow{TimePoint(std::chrono::seconds(1772616030)), 3600};

// Shifts kNow by a signed amount; nanoseconds allow a case to sit directly beside the boundary.
Time at(std::chrono::nanoseconds delta) { return Time{kNow.at + delta, kNow.offset}; }

domain::Role role(std::string name, std::vector<std::string> codes) {
    domain::Role r;
    r.Name = std::move(name);
    // Permissions is optional and starts empty, so it must be engaged before the loop may push
    // into it. An engaged list stands for a loaded role.
    r.Permissions.emplace();
    for (auto& c : codes) r.Permissions->push_back(domain::Permission{.Code = c});
    return r;
}

}  // namespace

TEST(EntityRules, InstantsAtTheBoundary) {
    const struct {
        std::chrono::nanoseconds expiresIn;
        bool linkExpired, blockActive, codeUsable;
    } cases[] = {
        {-1ns, true, false, false},
        {0ns, false, false, false},  // equal to now: link still valid, block and code over
        {1ns, false, true, true},
    };
    // The same expiry is put through three entities because they treat equality differently: a
    // link expires only once now is past its date, while a block or code needs a date still ahead
    // of now.
    for (const auto& c : cases) {
        domain::UploadLink link;
        link.Active = true;
        link.ExpiresAt = at(c.expiresIn);
        EXPECT_EQ(link.IsExpired(kNow), c.linkExpired) << c.expiresIn.count();
        EXPECT_EQ(link.IsUsable(kNow), !c.linkExpired) << c.expiresIn.count();
        // Switching the link off overrides the date, even in the cases where it has not expired.
        link.Active = false;
        EXPECT_FALSE(link.IsUsable(kNow));

        domain::BlockedIP block;
        block.ExpiresAt = at(c.expiresIn);
        EXPECT_EQ(block.IsActive(kNow), c.blockActive) << c.expiresIn.count();

        domain::SelfServiceCode code;
        code.Active = true;
        code.ExpiresAt = at(c.expiresIn);
        EXPECT_EQ(code.IsUsable(kNow), c.codeUsable) << c.expiresIn.count();
    }
}

TEST(EntityRules, SelfServiceCodeWithoutExpiry) {
    domain::SelfServiceCode code;
    code.Active = true;
    // Without an expiry date the Active flag alone decides.
    EXPECT_TRUE(code.IsUsable(kNow));
    code.Active = false;
    EXPECT_FALSE(code.IsUsable(kNow));
}

TEST(EntityRules, UploadedFileIsVerified) {
    // All three conditions must hold: status complete, a non-empty checksum and the verified flag.
    // Each false row breaks exactly one of them.
    const struct {
        std::string status, checksum;
        bool verified, want;
    } cases[] = {
        {"complete", "abc", true, true},   {"complete", "", true, false},  {"complete", "abc", false, false},
        {"uploading", "abc", true, false}, {"corrupt", "abc", true, false},
    };
    for (const auto& c : cases) {
        domain::UploadedFile f;
        f.Status = c.status;
        f.Checksum = c.checksum;
        f.ChecksumVerified = c.verified;
        EXPECT_EQ(f.IsVerified(), c.want) << c.status << "/" << c.checksum << "/" << c.verified;
    }
}

TEST(EntityRules, APIKeyIsReadOnly) {
    // Only the exact lower-case word read counts; other spellings and an empty scope are not
    // read-only.
    for (const auto& [scope, want] : std::vector<std::pair<std::string, bool>>{
             {"read", true}, {"readwrite", false}, {"READ", false}, {"", false}}) {
        domain::APIKey k;
        k.Scope = scope;
        EXPECT_EQ(k.IsReadOnly(), want) << scope;
    }
}

TEST(EntityRules, FullName) {
    // The separating space appears only when both parts are present. Parts are not trimmed: " Anna
    // " and " Meyer" give three spaces in the middle, one from each part plus the separator.
    const struct {
        std::string first, last, want;
    } cases[] = {
        {"Anna", "Meyer", "Anna Meyer"}, {"Anna", "", "Anna"}, {"", "Meyer", "Meyer"}, {"", "", ""},
        {" Anna ", " Meyer", " Anna   Meyer"},
    };
    for (const auto& c : cases) {
        domain::User u;
        u.FirstName = c.first;
        u.LastName = c.last;
        EXPECT_EQ(u.FullName(), c.want);
    }
}

TEST(EntityRules, PermissionsComeFromLoadedRolesOnly) {
    domain::User u;
    EXPECT_FALSE(u.HasPermission("tutorial:read"));
    EXPECT_TRUE(u.PermissionCodes().empty());
    EXPECT_TRUE(u.RoleNames().empty());

    u.Roles = std::vector<domain::Role>{role("user", {"tutorial:read", "tutorial:write"}),
                                        role("admin", {"users:read", "tutorial:read", "edit_tutorial"})};
    // Codes are gathered in role order and repeated ones dropped, so the second tutorial:read from
    // admin vanishes and five entries become four.
    EXPECT_EQ(u.PermissionCodes(),
              (std::vector<std::string>{"tutorial:read", "tutorial:write", "users:read", "edit_tutorial"}));
    EXPECT_EQ(u.RoleNames(), (std::vector<std::string>{"user", "admin"}));
    // Codes are compared literally: case matters and users:* does not act as a wildcard.
    const struct {
        std::string code;
        bool want;
    } cases[] = {{"edit_tutorial", true}, {"users:read", true}, {"USERS:READ", false}, {"users:*", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(u.HasPermission(c.code), c.want) << c.code;

    // A role whose permissions were never loaded grants nothing, but its name is still listed.
    domain::Role unloaded;
    unloaded.Name = "leer";
    u.Roles = std::vector<domain::Role>{unloaded};
    EXPECT_FALSE(u.HasPermission("users:read"));
    EXPECT_EQ(u.RoleNames(), std::vector<std::string>{"leer"});
}
