/*
 * Exercises the security settings, block list and event endpoints over a real in-memory database.
 * The fixture builds the chain of database, repositories, services, controller and application by
 * hand and replaces sign-in with a header, so requests pass the permission guard, the controller
 * and the JSON error handler. Some tests write straight to the repository or the tables to set up
 * state that the endpoints then read. The last test leaves the fixture aside and checks the routes
 * of api::New.
 */
#include <gtest/gtest.h>

#include "../http/call.hpp"
#include "../storage/test_support.hpp"
#include "api/controllers/security_controller.hpp"
#include "api/errors.hpp"
#include "api/middlewares/auth.hpp"
#include "api/routes.hpp"
#include "core/secret_box.hpp"
#include "crowdsec/client.hpp"
#include "storage/repositories/security_repository.hpp"
#include "storage/repositories/settings_repository.hpp"
#include "storage/schema.hpp"

using namespace uploader;
using uploader::testing::Call;

namespace {

// A signed-in user holding only security:manage.
std::shared_ptr<const domain::User> admin() {
    domain::Permission manage;
    manage.Code = "security:manage";
    domain::Role role;
    role.Name = "admin";
    role.Permissions = std::vector<domain::Permission>{manage};
    auto user = std::make_shared<domain::User>();
    user->ID = 1;
    user->Username = "admin";
    user->Roles = std::vector<domain::Role>{role};
    return user;
}

// Turns a const controller method into a handler. The lambda holds the shared pointer by value, so
// the controller lives at least as long as a route refers to it.
template <class C>
http::Handler bindOp(std::shared_ptr<C> c, Status (C::*op)(http::Context&) const) {
    return [c, op](http::Context& ctx) { return ((*c).*op)(ctx); };
}

// googletest creates a new fixture object for each test, so each starts with its own freshly
// migrated database and changes to settings or tables do not leak into the next.
class SecurityControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = uploader::testing::MustOpen(":memory:");
        ASSERT_TRUE(db_);
        ASSERT_TRUE(storage::Migrate(*db_));
        // The repository gets a box with a fixed 32-byte key so that passwords can be stored and
        // read back, as the update test does.
        settings_ = std::make_shared<services::SettingsService>(
            std::make_shared<storage::SettingsRepository>(*db_, core::SecretBox::WithKey(std::string(32, 'k'))));
        security_ = std::make_shared<services::SecurityService>(std::make_shared<storage::SecurityRepository>(*db_),
                                                                settings_, std::make_shared<crowdsec::Client>(),
                                                                nullptr);
        controller_ = std::make_shared<api::SecurityController>(settings_, security_);

        http::Settings s;
        s.errorHandler = api::jsonErrorHandler;
        app_ = std::make_shared<http::Application>(s);
        // Must be registered before the guarded group, because the guard looks for the current
        // user that this step sets. A request without the header goes on with no user and ends at
        // 401.
        app_->Use([](http::Context& ctx) -> Status {
            if (ctx.req.Header("X-As") == "admin") api::SetCurrentUser(ctx, admin());
            return ctx.Next();
        });
        auto group = app_->MakeGroup("/api/v1/security", api::RequirePermission("security:manage"));
        group.Get("/settings", bindOp(controller_, &api::SecurityController::GetSettings));
        group.Put("/settings", bindOp(controller_, &api::SecurityController::UpdateSettings));
        group.Get("/blocked", bindOp(controller_, &api::SecurityController::ListBlocked));
        group.Delete("/blocked/:ip", bindOp(controller_, &api::SecurityController::Unblock));
        group.Get("/events", bindOp(controller_, &api::SecurityController::ListEvents));
    }

    http::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("X-As", "admin");
        return Call(*app_, method, target, headers, body);
    }
    static core::Json json(const http::Response& res) { return core::ParseJSON(res.Body()).value(); }

    // A complete, valid request. Missing keys count as zero, so tests start from this one and
    // change single fields, which leaves exactly one reason for a refusal.
    static core::Json fullRequest() {
        return core::Json{{"crowdsec_enabled", false},      {"crowdsec_lapi_url", "http://127.0.0.1:8080"},
                          {"crowdsec_machine_id", ""},      {"crowdsec_machine_password", ""},
                          {"crowdsec_scenario", "uploader/abuse"}, {"crowdsec_ban_minutes", 240},
                          {"local_block_enabled", true},     {"local_block_minutes", 60},
                          {"max_password_attempts", 5},      {"max_link_guesses", 10},
                          {"abuse_window_minutes", 10},      {"max_upload_bytes", 0},
                          {"storage_base_path", ""},         {"report_enabled", false},
                          {"report_recipients", ""},         {"report_hour", 20},
                          {"smtp_host", ""},                 {"smtp_port", 587},
                          {"smtp_user", ""},                 {"smtp_password", ""},
                          {"smtp_from", ""},                 {"smtp_security", "starttls"},
                          {"upload_expiry_hours", 168}};
    }

    std::shared_ptr<storage::Database> db_;
    std::shared_ptr<services::SettingsService> settings_;
    std::shared_ptr<services::SecurityService> security_;
    std::shared_ptr<api::SecurityController> controller_;
    std::shared_ptr<http::Application> app_;
};

}  // namespace

TEST_F(SecurityControllerTest, GetSettingsListsEveryPublicKeyInOrderAndNoPassword) {
    auto res = call("GET", "/api/v1/security/settings");
    ASSERT_EQ(res.status, 200);
    const core::Json body = json(res);
    std::vector<std::string> keys;
    // The comparison is exact: a password field added to the answer would make it fail, and so
    // would a changed order.
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "created_at", "updated_at", "crowdsec_enabled", "crowdsec_lapi_url",
                        "crowdsec_machine_id", "crowdsec_scenario", "crowdsec_ban_minutes", "local_block_enabled",
                        "local_block_minutes", "max_password_attempts", "max_link_guesses", "abuse_window_minutes",
                        "max_upload_bytes", "storage_base_path", "report_enabled", "report_recipients", "report_hour",
                        "report_last_sent_on", "smtp_host", "smtp_port", "smtp_user", "smtp_from", "smtp_security",
                        "upload_expiry_hours", "crowdsec_password_set", "smtp_password_set"}));
    EXPECT_EQ(body["crowdsec_password_set"], false);
    EXPECT_EQ(Call(*app_, "GET", "/api/v1/security/settings").status, 401);
}

TEST_F(SecurityControllerTest, UpdateSettingsStoresAndAnswersWithoutPasswords) {
    core::Json req = fullRequest();
    req["crowdsec_machine_password"] = "cs-geheim";
    req["smtp_password"] = "smtp-geheim";
    // A client cannot set this field: the answer below still shows it empty.
    req["report_last_sent_on"] = "2099-01-01";
    req["MAX_LINK_GUESSES"] = 7;  // keys match without regard to case
    req["unknown_key"] = "ignored";
    auto res = call("PUT", "/api/v1/security/settings", core::EncodeJSON(req));
    ASSERT_EQ(res.status, 200) << res.Body();
    // Both passwords contain "geheim", so one search covers them in whatever field of the answer
    // they might appear.
    EXPECT_EQ(res.Body().find("geheim"), std::string::npos);
    auto body = json(res);
    EXPECT_EQ(body["crowdsec_password_set"], true);
    EXPECT_EQ(body["smtp_password_set"], true);
    EXPECT_EQ(body["report_last_sent_on"], "");
    EXPECT_EQ(body["id"], 1);

    // An empty password means that the stored one is kept. Answers leave passwords out, so a
    // client that sends back what it was shown must not erase them.
    req["crowdsec_machine_password"] = "";
    req["smtp_password"] = "";
    res = call("PUT", "/api/v1/security/settings", core::EncodeJSON(req));
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(json(res)["crowdsec_password_set"], true);
    EXPECT_EQ(json(res)["smtp_password_set"], true);
    // Read through the service, which returns the plain text, so this proves the value itself
    // unchanged and not just the flag.
    EXPECT_EQ(settings_->Get()->CrowdSecMachinePassword, "cs-geheim");

    res = call("GET", "/api/v1/security/settings");
    EXPECT_EQ(res.Body().find("geheim"), std::string::npos);
    EXPECT_EQ(json(res)["smtp_password_set"], true);
}

TEST_F(SecurityControllerTest, UpdateSettingsRefusals) {
    // Each of these bodies breaks one rule. A zero window is well formed but out of range and
    // gives 422; a string or a fraction where an integer belongs fails while the body is decoded
    // and gives 400.
    core::Json windowZero = fullRequest();
    windowZero["abuse_window_minutes"] = 0;
    core::Json textForInt = fullRequest();
    textForInt["smtp_port"] = "587";
    core::Json fraction = fullRequest();
    fraction["report_hour"] = 1.5;
    const struct {
        std::string body;
        std::string language;
        int status;
        std::string error;
    } cases[] = {
        {"not json", "", 400, "ungültiger Request-Body"},
        {"", "en", 400, "Invalid request body"},
        {"[1]", "", 400, "ungültiger Request-Body"},
        {core::EncodeJSON(textForInt), "", 400, "ungültiger Request-Body"},
        {core::EncodeJSON(fraction), "", 400, "ungültiger Request-Body"},
        {core::EncodeJSON(windowZero), "", 422, "Das Zeitfenster der Missbrauchserkennung muss größer als 0 sein."},
        {core::EncodeJSON(windowZero), "en", 422, "Das Zeitfenster der Missbrauchserkennung muss größer als 0 sein."},
        {"{}", "", 422, "Das Zeitfenster der Missbrauchserkennung muss größer als 0 sein."},  // missing keys are zero
    };
    // The text of the 400 is translated for "en"; the validation text has no translation and stays
    // German.
    for (const auto& c : cases) {
        auto res = call("PUT", "/api/v1/security/settings", c.body, {{"Accept-Language", c.language}});
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(json(res)["error"], c.error) << c.body;
    }
    // The window is still 10 after the refusals, so the zero from the 422 cases was not stored.
    EXPECT_EQ(settings_->Get()->AbuseWindowMinutes, 10);
}

TEST_F(SecurityControllerTest, BlockedListAndUnblock) {
    core::Time until = core::Now();
    until.at += std::chrono::hours(1);
    auto repo = storage::SecurityRepository(*db_);
    ASSERT_TRUE(repo.Block("2001:db8::7", "r", until));
    ASSERT_TRUE(repo.Block("203.0.113.7", "r", until));

    auto res = call("GET", "/api/v1/security/blocked");
    ASSERT_EQ(res.status, 200);
    auto list = json(res);
    ASSERT_EQ(list.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : list[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "updated_at", "ip", "reason", "expires_at"}));

    // The colons are percent-encoded in the path; the 204 shows that ":ip" is decoded to
    // "2001:db8::7" before the lookup.
    res = call("DELETE", "/api/v1/security/blocked/2001%3Adb8%3A%3A7");
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.Body(), "");
    // The row went with the first call, so repeating the delete gives 404 and not a second 204.
    res = call("DELETE", "/api/v1/security/blocked/2001%3Adb8%3A%3A7", "", {{"Accept-Language", "en"}});
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(json(res)["error"], "Not found");
    EXPECT_EQ(json(call("GET", "/api/v1/security/blocked")).size(), 1u);
}

TEST_F(SecurityControllerTest, UnblockWithoutAnAddressIs400) {
    // The method is called on a context that no route has filled, so the "ip" parameter is absent.
    // The error comes back as a value to inspect, since no error handler is involved.
    http::Request req;
    req.method = "DELETE";
    http::Response res;
    http::Context ctx(*app_, req, res);
    auto r = controller_->Unblock(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 400);
    EXPECT_EQ(r.error().text(), "IP fehlt");
}

TEST_F(SecurityControllerTest, EventsHonourTheLimitRule) {
    // 520 rows are more than the largest accepted limit of 500, so a count of 100 or 500 comes
    // from the limit and not from a lack of rows.
    for (int i = 0; i < 520; ++i) {
        ASSERT_TRUE(db_->Exec("INSERT INTO security_events (created_at, ip, kind, detail) VALUES (?, '10.0.0.1', "
                              "'link_guess', ?)",
                              {core::Now(), std::to_string(i)}));
    }
    // Whole numbers from 1 to 500 are accepted; other values fall back to 100 and are not clamped,
    // so 501 gives 100. "%2B7" decodes to "+7" and is read as 7, while a bare "+" decodes to a
    // space and the value is rejected. Of two limits the first counts.
    const std::pair<const char*, std::size_t> cases[] = {
        {"", 100}, {"?limit=abc", 100}, {"?limit=0", 100}, {"?limit=-5", 100}, {"?limit=501", 100},
        {"?limit=500", 500}, {"?limit=%2B7", 7}, {"?limit=+7", 100}, {"?limit=3&limit=9", 3}, {"?limit=1.5", 100},
    };
    for (const auto& [query, want] : cases) {
        auto res = call("GET", std::string("/api/v1/security/events") + query);
        ASSERT_EQ(res.status, 200);
        EXPECT_EQ(json(res).size(), want) << query;
    }
    // The details run from "0" to "519", so the last insert comes first in the list.
    auto newest = json(call("GET", "/api/v1/security/events?limit=1"))[0];
    EXPECT_EQ(newest["detail"], "519");
    std::vector<std::string> keys;
    for (const auto& [k, v] : newest.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "ip", "kind", "detail"}));
}

TEST_F(SecurityControllerTest, DatabaseErrorsAre500) {
    // Renaming the table makes the query fail while the connection stays usable. The client gets
    // the general message and nothing about the SQL error.
    ASSERT_TRUE(db_->Exec("ALTER TABLE blocked_ips RENAME TO away"));
    auto res = call("GET", "/api/v1/security/blocked");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(json(res)["error"], "interner Serverfehler");
}

TEST(SecurityRoutes, GuardedAndBehindTheGlobalAPIKeyLimit) {
    auto db = uploader::testing::MustOpen(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(storage::Migrate(*db));
    api::Deps deps;
    deps.Settings = std::make_shared<services::SettingsService>(std::make_shared<storage::SettingsRepository>(*db));
    deps.Security = std::make_shared<services::SecurityService>(std::make_shared<storage::SecurityRepository>(*db),
                                                                deps.Settings, nullptr, nullptr);
    deps.AccessLog = false;
    deps.APIKeyRateLimitPerMinute = 1;
    auto app = api::New(deps);
    // No key is sent here, so these requests do not use up the key limit of 1 set above.
    for (const auto& [method, path] : {std::pair{"GET", "/api/v1/security/settings"}, {"PUT", "/api/v1/security/settings"},
                                       {"GET", "/api/v1/security/blocked"}, {"DELETE", "/api/v1/security/blocked/1.2.3.4"},
                                       {"GET", "/api/v1/security/events"}}) {
        EXPECT_EQ(Call(*app, method, path).status, 401) << path;
    }
    EXPECT_EQ(Call(*app, "GET", "/api/v1/health", {{"X-API-Key", "k"}}).status, 200);
    auto res = Call(*app, "GET", "/api/v1/health", {{"X-API-Key", "k"}});
    EXPECT_EQ(res.status, 429);
    // The real clock runs here: slightly less than 60 s remain, so the integer part 59 plus one
    // gives 60, where a stopped clock would give 61.
    EXPECT_EQ(res.headers.Get("Retry-After"), "60");
    EXPECT_EQ(Call(*app, "GET", "/api/v1/health").status, 200);
}
