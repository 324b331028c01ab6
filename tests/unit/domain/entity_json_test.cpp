/*
 * Turns domain entities into JSON and compares the result with literal text, key lists or single
 * values, so the wire format is pinned down to names, order and null handling. The entities are
 * filled in memory, passed to ToJson and, where whole text matters, on to EncodeJSON. The later
 * tests cover what must stay out of the output: secrets, and the file list of a link without
 * files. Adding, renaming or reordering a field in ToJson therefore means changing the
 * expectations here too.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "domain/api_key.hpp"
#include "domain/security.hpp"
#include "domain/self_service_code.hpp"
#include "domain/settings.hpp"
#include "domain/tutorial.hpp"
#include "domain/upload.hpp"
#include "domain/user.hpp"

using namespace std::chrono_literals;
using uploader::core::EncodeJSON;
using uploader::core::Time;
using uploader::core::TimePoint;
namespace domain = uploader::domain;

namespace {

// The instant is 09:20:30 UTC plus 123456 microseconds; the offset of 3600 seconds makes it print
// as 10:20:30.123456+01:00. kAtText is the same value with its JSON quotes, ready to be spliced
// into expected text.
const Time kAt{TimePoint(std::chrono::seconds(1772616030) + 123456us), 3600};
const std::string kAtText = "\"2026-03-04T10:20:30.123456+01:00\"";

}  // namespace

TEST(EntityJSON, UserHidesItsHashAndCarriesRolesWithPermissions) {
    domain::User u;
    u.ID = 3;
    u.CreatedAt = u.UpdatedAt = kAt;
    u.Username = "anna";
    u.Email = "a@x";
    u.PasswordHash = "$argon2id$secret";
    u.FirstName = "Anna";
    u.Active = true;
    // The user has neither a last login nor loaded roles, so both keys are still written, with
    // null as their value. The password hash was set above and must not show up.
    EXPECT_EQ(EncodeJSON(domain::ToJson(u)),
              "{\"id\":3,\"created_at\":" + kAtText + ",\"updated_at\":" + kAtText +
                  ",\"username\":\"anna\",\"email\":\"a@x\",\"first_name\":\"Anna\",\"last_name\":\"\","
                  "\"is_system\":false,\"active\":true,\"last_login_at\":null,\"roles\":null}");

    domain::Role r;
    r.ID = 1;
    r.CreatedAt = r.UpdatedAt = kAt;
    r.Name = "user";
    // Permission is filled by position: id, created, updated, code, description. Reordering its
    // members would break this line or silently swap values.
    r.Permissions = std::vector<domain::Permission>{{2, kAt, kAt, "tutorial:read", "Tutorial lesen"}};
    u.Roles = std::vector<domain::Role>{r};
    u.LastLoginAt = kAt;
    const auto j = domain::ToJson(u);
    EXPECT_EQ(j["last_login_at"], "2026-03-04T10:20:30.123456+01:00");
    // Roles nest their permissions in full, so one user document carries the codes without a
    // second lookup.
    EXPECT_EQ(EncodeJSON(j["roles"]), "[{\"id\":1,\"created_at\":" + kAtText + ",\"updated_at\":" + kAtText +
                                          ",\"name\":\"user\",\"description\":\"\",\"permissions\":[{\"id\":2,"
                                          "\"created_at\":" + kAtText + ",\"updated_at\":" + kAtText +
                                          ",\"code\":\"tutorial:read\",\"description\":\"Tutorial lesen\"}]}]");
    // An engaged but empty list means the roles were loaded and there are none; it encodes as []
    // and stays distinct from the null of roles that were not loaded.
    u.Roles = std::vector<domain::Role>{};
    EXPECT_EQ(EncodeJSON(domain::ToJson(u)["roles"]), "[]");
}

TEST(EntityJSON, HiddenFieldsNeverAppear) {
    domain::APIKey k;
    // Each planted value contains the word "secret", so one search of the finished text finds a
    // leak under whatever key it was written.
    k.KeyHash = "keyhash-secret";
    k.User = std::make_shared<domain::User>();
    k.User->PasswordHash = "user-secret";
    domain::SelfServiceCode c;
    c.PasswordHash = "code-secret";
    domain::Settings s = domain::DefaultSettings();
    s.CrowdSecMachinePassword = "lapi-secret";
    s.SMTPPassword = "smtp-secret";
    for (const auto& text : {EncodeJSON(domain::ToJson(k)), EncodeJSON(domain::ToJson(c)), EncodeJSON(domain::ToJson(s))}) {
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        // The closing quote belongs to the pattern: it matches key names that end in _password,
        // while the legitimate max_password_attempts does not trip it.
        EXPECT_EQ(text.find("_password\""), std::string::npos) << text;
        EXPECT_EQ(text.find("key_hash"), std::string::npos) << text;
    }
    // The key still has its User attached here, yet the text has no user object, only user_id.
    // Unset timestamps print as the epoch with Z because their offset is zero, and unset optional
    // times print as null.
    EXPECT_EQ(EncodeJSON(domain::ToJson(k)),
              "{\"id\":0,\"created_at\":\"1970-01-01T00:00:00Z\",\"updated_at\":\"1970-01-01T00:00:00Z\",\"name\":\"\","
              "\"prefix\":\"\",\"display_prefix\":\"\",\"user_id\":0,\"scope\":\"\",\"last_used_at\":null,"
              "\"expires_at\":null,\"revoked\":false}");
}

TEST(EntityJSON, LinkListsFilesOnlyWhenThereAreSome) {
    domain::UploadLink l;
    l.ID = 9;
    l.CreatedAt = l.UpdatedAt = l.ExpiresAt = kAt;
    l.Token = "tok";
    l.Source = domain::SourceManual;
    l.CreatedByID = 1;
    l.Active = true;
    auto j = domain::ToJson(l);
    // The files key is left out altogether for a link without files, unlike roles on a user, which
    // are written as null or [].
    EXPECT_FALSE(j.contains("files"));
    EXPECT_EQ(j["created_by_id"], 1);
    EXPECT_TRUE(j["self_service_code_id"].is_null());

    domain::UploadedFile f;
    f.ID = 4;
    f.UploadLinkID = 9;
    f.RelativePath = "a/b.txt";
    f.Size = 12;
    f.Status = domain::StatusComplete;
    f.CompletedAt = kAt;
    l.Files.push_back(f);
    j = domain::ToJson(l);
    // This has to stop the test on failure, since the lines below index into the first file.
    ASSERT_TRUE(j.contains("files"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : j["files"][0].items()) keys.push_back(key);
    // Comparing vectors checks the order as well as the names; a set would accept reordered keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "updated_at", "upload_link_id", "relative_path", "size",
                                              "status", "tus_id", "completed_at", "checksum", "server_checksum",
                                              "checksum_verified", "placed_path"}));
    EXPECT_EQ(j["files"][0]["completed_at"], "2026-03-04T10:20:30.123456+01:00");
}

TEST(EntityJSON, KeyOrderOfTheRemainingEntities) {
    // Joins the top-level keys with commas in iteration order, so {"id":0,"ip":""} becomes
    // "id,ip".
    const auto keysOf = [](const uploader::core::Json& j) {
        std::string out;
        for (const auto& [key, value] : j.items()) out += (out.empty() ? "" : ",") + key;
        return out;
    };
    // Default-constructed entities are enough, because only key names are compared. The upload
    // link has no files and so lists no files key, a security event has created_at but no
    // updated_at, and the settings list names neither of the two passwords.
    const struct {
        uploader::core::Json json;
        std::string keys;
    } cases[] = {
        {domain::ToJson(domain::UploadLink{}),
         "id,created_at,updated_at,token,label,target_dir,expires_at,source,uploader_name,created_by_id,"
         "self_service_code_id,active,note"},
        {domain::ToJson(domain::SelfServiceCode{}),
         "id,created_at,updated_at,label,base_target_dir,link_ttl_hours,active,expires_at"},
        {domain::ToJson(domain::BlockedIP{}), "id,created_at,updated_at,ip,reason,expires_at"},
        {domain::ToJson(domain::SecurityEvent{}), "id,created_at,ip,kind,detail"},
        {domain::ToJson(domain::TutorialStep{}), "id,created_at,updated_at,position,slug,title,body,code_ref,interactive"},
        {domain::ToJson(domain::TutorialProgress{}), "id,created_at,updated_at,user_id,step_id,completed_at"},
        {domain::ToJson(domain::Settings{}),
         "id,created_at,updated_at,crowdsec_enabled,crowdsec_lapi_url,crowdsec_machine_id,crowdsec_scenario,"
         "crowdsec_ban_minutes,local_block_enabled,local_block_minutes,max_password_attempts,max_link_guesses,"
         "abuse_window_minutes,max_upload_bytes,storage_base_path,report_enabled,report_recipients,report_hour,"
         "report_last_sent_on,smtp_host,smtp_port,smtp_user,smtp_from,smtp_security,upload_expiry_hours"},
    };
    for (const auto& c : cases) EXPECT_EQ(keysOf(c.json), c.keys);
}
