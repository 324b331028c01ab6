/*
 * Checks two helpers of the API controllers: the JSON profile built from a user and the expiry
 * time computed for an API key. The profile cases fix name joining, permission merging and key
 * order. The expiry test switches the process time zone to Berlin, because days are counted on the
 * local calendar, and puts the old zone back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "api/controllers/api_key_controller.hpp"
#include "api/controllers/auth_controller.hpp"
#include "core/error.hpp"

using namespace uploader;

namespace {

domain::Role role(std::string name, std::vector<std::string> codes) {
    domain::Role r;
    r.Name = std::move(name);
    // Makes the list present but empty, so a role can exist without permissions, as the "empty"
    // case needs.
    r.Permissions.emplace();
    for (auto& code : codes) r.Permissions->push_back(domain::Permission{.Code = std::move(code)});
    return r;
}

}  // namespace

TEST(Profile, DisplayNameRolesAndPermissions) {
    const struct {
        std::string first, last;
        std::optional<std::vector<domain::Role>> roles;
        std::string display, rolesJson, permissionsJson;
    } cases[] = {
        {"Anna", "Meyer", std::vector{role("a", {"x:read"})}, "Anna Meyer", R"(["a"])", R"(["x:read"])"},
        {"", "Meyer", std::vector<domain::Role>{}, "Meyer", "[]", "null"},
        {"Anna", "", std::nullopt, "Anna", "[]", "null"},
        {"", "", std::vector{role("empty", {})}, "", R"(["empty"])", "null"},
        {"A", "B", std::vector{role("r1", {"u:r", "u:w"}), role("r2", {"u:w", "k:m", "u:r"})}, "A B", R"(["r1","r2"])",
         R"(["u:r","u:w","k:m"])"},
    };
    // Permissions are merged in order of first sight: "u:r" and "u:w" from r1, then just "k:m"
    // from r2. Without any the value is null, whereas roles become an empty array even when unset.
    for (const auto& c : cases) {
        domain::User u;
        u.ID = 3;
        u.Username = "anna";
        u.Email = "a@x";
        u.FirstName = c.first;
        u.LastName = c.last;
        u.Roles = c.roles;
        const core::Json p = api::toProfile(u);
        EXPECT_EQ(p["display_name"], c.display);
        EXPECT_EQ(p["roles"].dump(), c.rolesJson);
        EXPECT_EQ(p["permissions"].dump(), c.permissionsJson);
    }
    domain::User u;
    u.Roles.emplace();
    const core::Json profile = api::toProfile(u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : profile.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "email", "first_name", "last_name", "display_name",
                                              "roles", "permissions"}));
}

TEST(KeyExpiry, CalendarDaysAtTheSameLocalClockTime) {
    const char* previous = std::getenv("TZ");
    // Copied because setenv may invalidate the memory getenv points to; afterwards the pointer
    // serves just to tell an unset variable from an empty one.
    const std::string saved = previous ? previous : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // 2026-03-28 12:00:00.250 CET; the clocks move forward in the night to the 29th.
    const core::TimePoint noon(std::chrono::seconds(1774695600) + std::chrono::milliseconds(250));
    const core::Time now = core::InLocal(noon);

    // The outer value tells success, the inner one whether there is an expiry; 0 and -5 days both
    // mean none.
    auto none = api::keyExpiry(now, 0);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(*api::keyExpiry(now, -5));

    auto oneDay = api::keyExpiry(now, 1);
    ASSERT_TRUE(oneDay && *oneDay);
    EXPECT_EQ(core::FormatRFC3339(**oneDay), "2026-03-29T12:00:00.25+02:00") << "23 hours later across the switch";
    // 731 days reach the same date two years on because February 2028 has a 29th.
    auto leap = api::keyExpiry(now, 365 * 2 + 1);
    ASSERT_TRUE(leap && *leap);
    EXPECT_EQ(core::FormatRFC3339(**leap), "2028-03-28T12:00:00.25+02:00");

    auto tooFar = api::keyExpiry(now, api::MaxKeyValidityDays + 1);
    ASSERT_FALSE(tooFar);
    EXPECT_TRUE(is(tooFar.error(), ErrValidation));
    // The largest 64-bit count must end as an error too, not as an overflowed date.
    EXPECT_FALSE(api::keyExpiry(now, std::numeric_limits<std::int64_t>::max()));

    if (previous) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}
