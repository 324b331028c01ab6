/*
 * Drives crowdsec::Client against a local HTTP double and checks what it sends, what it caches and
 * which error texts it returns. A ReportBan call logs in at /v1/watchers/login if no usable token
 * is cached, then posts the alert to /v1/alerts with that token. Tests steer the answers through a
 * responder function and read the recorded requests afterwards. Where token lifetime or timestamps
 * matter, the client gets its clock through ClientOptions, so no test has to wait for a token to
 * expire.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/json.hpp"
#include "core/text.hpp"
#include "crowdsec/client.hpp"
#include "lapi_double.hpp"

using namespace uploader;
using uploader::testing::LAPIDouble;
using uploader::testing::LoginAnswer;

namespace {

using namespace std::chrono_literals;

// Uses the steady clock, so a change of the system time during a test does not move the deadline.
crowdsec::Deadline soon(std::chrono::milliseconds d = 5s) { return std::chrono::steady_clock::now() + d; }

// A clock the test moves by hand.
struct ManualClock {
    // Shared by pointer: the function from Fn() holds a copy of the pointer, so Advance still
    // reaches a client that was built earlier.
    std::shared_ptr<std::atomic<std::int64_t>> offsetNs = std::make_shared<std::atomic<std::int64_t>>(0);
    // Read once at construction; afterwards the time moves through Advance alone.
    core::Time base = core::Now();
    std::function<core::Time()> Fn() const {
        return [o = offsetNs, b = base] {
            core::Time t = b;
            t.at += std::chrono::nanoseconds(o->load());
            return t;
        };
    }
    void Advance(std::chrono::nanoseconds d) const { *offsetNs += d.count(); }
    // Counts from base, not from the advanced time, and cuts to whole seconds. The result can
    // therefore lie up to one second earlier than base + ahead.
    std::string Expire(std::chrono::seconds ahead) const {
        core::Time t = base;
        t.at = std::chrono::floor<std::chrono::seconds>(t.at) + ahead;
        return core::FormatRFC3339(t);
    }
};

// A complete configuration aimed at the given double; tests change single fields to reach the case
// they need.
crowdsec::Config config(const LAPIDouble& lapi) {
    crowdsec::Config c;
    c.LAPIURL = lapi.URL();
    c.MachineID = "uploader-test";
    c.Password = "pw-123";
    c.Scenario = "uploader/abuse";
    c.BanDuration = 240min;
    return c;
}

// Answers logins with a token valid for an hour and alerts with the given status.
LAPIDouble::Responder standard(int alertStatus = 201, std::string token = "tok-1") {
    return [alertStatus, token](const LAPIDouble::Request& r) -> LAPIDouble::Reply {
        // The login succeeds whatever alertStatus is, so a test that sets 500 or 401 hits the
        // alert step alone.
        if (r.target == "/v1/watchers/login") {
            core::Time exp = core::Now();
            exp.at += 1h;
            return {200, LoginAnswer(token, core::FormatRFC3339(exp))};
        }
        return {alertStatus, "[\"1\"]"};
    };
}

}  // namespace

TEST(CrowdSecClient, RefusesMissingURLOrMachineIDWithoutAnyRequest) {
    LAPIDouble lapi(standard());
    crowdsec::Client client;
    // The first pair lacks the URL, the second the machine ID; the other field is filled in, so
    // each check is tested by itself.
    for (const auto& [url, id] : {std::pair<std::string, std::string>{"", "m"}, {lapi.URL(), ""}}) {
        crowdsec::Config c = config(lapi);
        c.LAPIURL = url;
        c.MachineID = id;
        auto r = client.ReportBan(soon(), "203.0.113.7", "x", c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "crowdsec: lapi-url und machine-id sind erforderlich");
    }
    // Even the pair with a working URL must be refused before a connection is made.
    EXPECT_TRUE(lapi.Requests().empty());
}

TEST(CrowdSecClient, LoginAndAlertRequestsCarryTheExactBodiesAndHeaders) {
    LAPIDouble lapi(standard());
    // The fraction .75 is there to show that start_at and stop_at are cut to whole seconds, while
    // the +01:00 offset is kept.
    core::Time fixed = *core::ParseTime("2026-03-04T10:20:30.75+01:00");
    crowdsec::Client client(crowdsec::ClientOptions{.now = [fixed] { return fixed; }});
    crowdsec::Config c = config(lapi);
    c.Scenario = "";  // the default scenario takes its place
    // A zero duration is replaced as well: the alert below carries 4h0m0s.
    c.BanDuration = 0min;
    ASSERT_TRUE(client.ReportBan(soon(), "203.0.113.7", "uploader: 5 x bad_password in 10 Minuten", c));

    const auto reqs = lapi.Requests();
    // Stops the test here if a request is missing, because reqs[0] and reqs[1] are read next.
    ASSERT_EQ(reqs.size(), 2u);
    const auto& login = reqs[0];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.target, "/v1/watchers/login");
    EXPECT_EQ(login.body, R"({"machine_id":"uploader-test","password":"pw-123","scenarios":["uploader/abuse"]})");
    EXPECT_EQ(login.Header("Content-Type"), "application/json");
    EXPECT_EQ(login.Header("User-Agent"), client.UserAgent());
    // The login is what yields the token, so it has none to send yet.
    EXPECT_FALSE(login.HasHeader("Authorization"));

    const auto& alert = reqs[1];
    EXPECT_EQ(alert.target, "/v1/alerts");
    EXPECT_EQ(alert.Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(alert.Header("Content-Type"), "application/json");
    EXPECT_EQ(alert.Header("User-Agent"), client.UserAgent());
    // Compared as text, not as parsed JSON, so the order of the keys counts too.
    EXPECT_EQ(alert.body,
              R"([{"scenario":"uploader/abuse","scenario_hash":"","scenario_version":"",)"
              R"("message":"uploader: 5 x bad_password in 10 Minuten","events_count":1,)"
              R"("start_at":"2026-03-04T10:20:30+01:00","stop_at":"2026-03-04T10:20:30+01:00","capacity":0,)"
              R"("leakspeed":"0","simulated":false,"events":[],)"
              R"("source":{"scope":"Ip","value":"203.0.113.7","ip":"203.0.113.7"},)"
              R"("decisions":[{"duration":"4h0m0s","origin":"cscli","scenario":"uploader/abuse","scope":"Ip",)"
              R"("type":"ban","value":"203.0.113.7"}]}])");
}

TEST(CrowdSecClient, DecisionDurationAndUTCStamp) {
    const core::Time utc = *core::ParseTime("2026-03-04T09:20:30.999Z");
    // Once hours are present, minutes and seconds are written even when zero (60min gives 1h0m0s);
    // below one hour the hour part is left out (45min gives 45m0s).
    const struct {
        std::chrono::nanoseconds ban;
        const char* want;
    } cases[] = {{240min, "4h0m0s"}, {60min, "1h0m0s"}, {90min, "1h30m0s"}, {45min, "45m0s"}};
    for (const auto& c : cases) {
        const auto body = crowdsec::AlertBody("::1", "r", "s", c.ban, utc);
        EXPECT_EQ(body[0]["decisions"][0]["duration"], c.want);
        EXPECT_EQ(body[0]["start_at"], "2026-03-04T09:20:30Z");
    }
}

TEST(CrowdSecClient, TokenIsReusedPerURLAndMachineID) {
    LAPIDouble lapi(standard());
    crowdsec::Client client;
    crowdsec::Config c = config(lapi);
    ASSERT_TRUE(client.ReportBan(soon(), "203.0.113.7", "r", c));
    ASSERT_TRUE(client.ReportBan(soon(), "203.0.113.8", "r", c));
    EXPECT_EQ(lapi.Count("/v1/watchers/login"), 1u);
    EXPECT_EQ(lapi.Count("/v1/alerts"), 2u);

    c.Password = "changed";  // not part of the key
    ASSERT_TRUE(client.ReportBan(soon(), "203.0.113.9", "r", c));
    EXPECT_EQ(lapi.Count("/v1/watchers/login"), 1u);

    c.MachineID = "other";
    ASSERT_TRUE(client.ReportBan(soon(), "203.0.113.9", "r", c));
    EXPECT_EQ(lapi.Count("/v1/watchers/login"), 2u);

    // Same server and port under another host name. The cache goes by the URL as configured, so
    // this needs its own login although the same double answers. The last colon in the URL is the
    // one before the port.
    c.LAPIURL = "http://localhost:" + lapi.URL().substr(lapi.URL().rfind(':') + 1);
    ASSERT_TRUE(client.ReportBan(soon(), "203.0.113.9", "r", c));
    EXPECT_EQ(lapi.Count("/v1/watchers/login"), 3u);
}

TEST(CrowdSecClient, TokenLifetimeFollowsExpireWithMargin) {
    // A readable expiry ten minutes ahead is used up to 30 seconds before its end, hence 9min 30s.
    // An expiry that cannot be parsed does not fail the login; the token is then kept for one
    // minute.
    const struct {
        bool rfc3339;
        std::chrono::seconds reusedUntil;  // still cached just before, new login just after
    } cases[] = {{true, 9min + 30s}, {false, 1min}};
    for (const auto& c : cases) {
        // Declared before the double, whose thread calls Expire through the responder, so the
        // clock is destroyed after that thread has ended.
        ManualClock clock;
        LAPIDouble lapi([&](const LAPIDouble::Request& r) -> LAPIDouble::Reply {
            if (r.target == "/v1/watchers/login") {
                return {200, LoginAnswer("t", c.rfc3339 ? clock.Expire(10min) : "in ten minutes")};
            }
            // An empty body with status 200 is enough for the alert to count as accepted.
            return {200, ""};
        });
        crowdsec::Client client(crowdsec::ClientOptions{.now = clock.Fn()});
        ASSERT_TRUE(client.ReportBan(soon(), "203.0.113.7", "r", config(lapi)));
        // Moves to 9min 28s or 58s. The two seconds of distance also cover the up to one second
        // that Expire cuts off.
        clock.Advance(c.reusedUntil - 2s);
        ASSERT_TRUE(client.ReportBan(soon(), "203.0.113.7", "r", config(lapi)));
        EXPECT_EQ(lapi.Count("/v1/watchers/login"), 1u) << c.rfc3339;
        // Adds up to 9min 31s or 61s, one second past the limit, so the next report must log in
        // again.
        clock.Advance(3s);
        ASSERT_TRUE(client.ReportBan(soon(), "203.0.113.7", "r", config(lapi)));
        EXPECT_EQ(lapi.Count("/v1/watchers/login"), 2u) << c.rfc3339;
    }
}

TEST(CrowdSecClient, LoginFailures) {
    // Only status 200 counts as a login: 201 is refused even with a well-formed token in the body.
    // A token of the wrong type or a body that is not an object is unreadable, while an object
    // without a token has its own message.
    const struct {
        int status;
        std::string body;
        std::string want;  // exact, or prefix when it ends with ": "
    } cases[] = {
        {201, LoginAnswer("t", "2099-01-01T00:00:00Z"), "crowdsec: anmeldung abgelehnt (status 201)"},
        {204, "", "crowdsec: anmeldung abgelehnt (status 204)"},
        {401, R"({"code":401,"message":"incorrect Username or Password"})", "crowdsec: anmeldung abgelehnt (status 401)"},
        {200, "<html>not json</html>", "crowdsec: anmeldeantwort unlesbar: "},
        {200, R"({"token": 42})", "crowdsec: anmeldeantwort unlesbar: "},
        {200, R"([1,2])", "crowdsec: anmeldeantwort unlesbar: "},
        {200, R"({"code":200,"expire":"2099-01-01T00:00:00Z"})", "crowdsec: anmeldung lieferte kein token"},
    };
    for (const auto& c : cases) {
        LAPIDouble lapi([&](const LAPIDouble::Request&) { return LAPIDouble::Reply{c.status, c.body}; });
        crowdsec::Client client;
        auto r = client.ReportBan(soon(), "203.0.113.7", "r", config(lapi));
        ASSERT_FALSE(r) << c.body;
        // After the colon comes the detail of the JSON error, which the test leaves open.
        if (c.want.ends_with(": ")) {
            EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
        } else {
            EXPECT_EQ(r.error().text(), c.want);
        }
        // Without a token no alert may be sent.
        EXPECT_EQ(lapi.Count("/v1/alerts"), 0u);
    }
}

TEST(CrowdSecClient, TransportFailuresAndRequestBuildErrors) {
    crowdsec::Client client;
    crowdsec::Config c;
    c.MachineID = "m";
    {
        // The double serves here to obtain a port that was just in use; its destructor closes the
        // socket, so the later connection attempt fails.
        LAPIDouble lapi(standard());
        c.LAPIURL = lapi.URL();
    }  // nothing listens there any more
    auto r = client.ReportBan(soon(), "203.0.113.7", "r", c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("crowdsec: anmeldung fehlgeschlagen: Post \"" + c.LAPIURL +
                                             "/v1/watchers/login\": "))
        << r.error().text();
    ASSERT_NE(r.error().cause(), nullptr);  // the underlying error stays reachable

    // The bracket of the IPv6 address is not closed, so building the request already fails. This
    // error comes without the crowdsec prefix that the login errors carry.
    c.LAPIURL = "http://[::1";
    r = client.ReportBan(soon(), "203.0.113.7", "r", c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("parse \"http://[::1/v1/watchers/login\": ")) << r.error().text();
}

TEST(CrowdSecClient, HangingLAPIEndsAtTheDeadlineOrTheRequestLimit) {
    // The double serves one connection at a time and stays in the first hanging one until it
    // stops. The second client's connection waits unaccepted in the queue, which looks just as
    // unanswered to that client.
    LAPIDouble lapi([](const LAPIDouble::Request&) { return LAPIDouble::Reply{.hang = true}; });
    {
        crowdsec::Client client;
        const auto start = std::chrono::steady_clock::now();
        // Here the caller's deadline of 300ms ends the call, and the error text names the
        // deadline.
        auto r = client.ReportBan(soon(300ms), "203.0.113.7", "r", config(lapi));
        ASSERT_FALSE(r);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(r.error().text(), "crowdsec: anmeldung fehlgeschlagen: Post \"" + lapi.URL() +
                                        "/v1/watchers/login\": context deadline exceeded");
    }
    {
        // Now the client's own limit of 200ms comes long before the 10s deadline, and the error
        // text names that limit instead.
        crowdsec::Client client(crowdsec::ClientOptions{.requestTimeout = 200ms});
        auto r = client.ReportBan(soon(10s), "203.0.113.7", "r", config(lapi));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().ends_with("Client.Timeout exceeded (200ms)")) << r.error().text();
    }
}

TEST(CrowdSecClient, AlertStatuses) {
    LAPIDouble lapi(standard(201));
    crowdsec::Client client;
    ASSERT_TRUE(client.ReportBan(soon(), "203.0.113.7", "r", config(lapi)));  // 201 is success

    // The responder is swapped while the double keeps running, so its URL stays the same and the
    // cached token still applies.
    lapi.SetResponder(standard(500));
    auto r = client.ReportBan(soon(), "203.0.113.7", "r", config(lapi));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "crowdsec: alert abgelehnt (status 500)");
    EXPECT_EQ(lapi.Count("/v1/watchers/login"), 1u);  // token kept

    // The login would still succeed under this responder, but the cached token is used, so the 401
    // meets the alert.
    lapi.SetResponder(standard(401));
    r = client.ReportBan(soon(), "203.0.113.7", "r", config(lapi));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "crowdsec: alert abgelehnt (nicht autorisiert)");
    // The three alerts are the ones answered 201, 500 and 401; a retry after the 401 would make it
    // four.
    EXPECT_EQ(lapi.Count("/v1/alerts"), 3u);  // not retried

    // A new token text proves that the next alert uses the fresh login and not the old token.
    lapi.SetResponder(standard(200, "tok-2"));
    ASSERT_TRUE(client.ReportBan(soon(), "203.0.113.7", "r", config(lapi)));
    EXPECT_EQ(lapi.Count("/v1/watchers/login"), 2u);  // the 401 cleared the token
    EXPECT_EQ(lapi.Requests().back().Header("Authorization"), "Bearer tok-2");
}

TEST(CrowdSecClient, FailedLoginKeepsTheCachedToken) {
    LAPIDouble lapi([](const LAPIDouble::Request& r) -> LAPIDouble::Reply {
        if (r.target != "/v1/watchers/login") return {201, ""};
        // Looks for the machine ID with its quotes in the login body; another ID gets 403.
        if (r.body.find("\"good\"") == std::string::npos) return {403, ""};
        return {200, LoginAnswer("tok-good", "2099-01-01T00:00:00Z")};
    });
    crowdsec::Client client;
    crowdsec::Config good = config(lapi);
    good.MachineID = "good";
    crowdsec::Config bad = config(lapi);
    bad.MachineID = "bad";
    ASSERT_TRUE(client.ReportBan(soon(), "203.0.113.7", "r", good));
    ASSERT_FALSE(client.ReportBan(soon(), "203.0.113.7", "r", bad));
    ASSERT_TRUE(client.ReportBan(soon(), "203.0.113.7", "r", good));
    // One login for good and one refused for bad. Had the refused login cleared the cache, the
    // last report would have needed a third.
    EXPECT_EQ(lapi.Count("/v1/watchers/login"), 2u);
    EXPECT_EQ(lapi.Requests().back().Header("Authorization"), "Bearer tok-good");
}
