/*
 * Covers the two stages of the configuration: loading it from a file and validating the result.
 * The loading tests work on real files in a temporary directory and look at both the returned
 * values and what is left on disk. The validation tests start from an accepted configuration,
 * alter it and compare the outcome, so they need no file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "core/json.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using uploader::config::Config;
using uploader::config::LoadFrom;
using uploader::config::validate;

namespace {

// The temporary directory belongs to the fixture object, so each test starts without a
// config.json; a test that calls LoadFrom before write therefore sees a first start.
class ConfigFile : public ::testing::Test {
protected:
    std::string path() const { return dir_.File("config.json"); }
    // The stream is a temporary that is closed at the end of the statement, so the text is
    // complete on disk before LoadFrom reads it. Opening it truncates the file, which lets one
    // test write several contents in turn.
    void write(const std::string& text) const { std::ofstream(path()) << text; }
    uploader::testing::TempDir dir_;
};

// The secret is all that is set over the defaults, and its 32 characters are the shortest length
// the rules accept.
Config valid() {
    Config c;
    c.jwt_secret = std::string(32, 's');
    return c;
}

}  // namespace

TEST_F(ConfigFile, FirstStartCreatesTheFileWithSeventeenKeysInOrder) {
    ::testing::internal::CaptureStdout();
    const auto c = LoadFrom(path());
    // The capture ends before the first assertion, so a failing ASSERT cannot leave standard
    // output redirected for later tests.
    const std::string notice = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(notice, "config: created new " + path() + " with generated secrets\n");
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // Only the owner may read or write the file, since it holds the generated secrets.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.back(), '\n');
    const auto json = uploader::core::ParseJSON(text);
    ASSERT_TRUE(json);
    std::vector<std::string> keys;
    for (const auto& [k, v] : json->items()) keys.push_back(k);
    // Comparing vectors pins the order of the keys as well as their names. The member database_url
    // is not among the keys written.
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "database_path", "jwt_secret", "access_token_ttl_minutes",
                                              "admin_initial_password", "demo_mode", "log_level", "access_log",
                                              "api_key_rate_limit_per_minute", "trust_proxy", "proxy_header",
                                              "trusted_proxies", "tus_staging_dir", "public_rate_limit_per_minute",
                                              "auth_rate_limit_per_minute", "public_base_url"}));
    EXPECT_EQ((*json)["jwt_secret"].get<std::string>().size(), 64u);
    // The returned configuration must carry the secret that was written, or the next start would
    // run with a different one.
    EXPECT_EQ((*json)["jwt_secret"], c->jwt_secret);
    EXPECT_NE(text.find("  \"trusted_proxies\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("  \"port\": 8080,\n"), std::string::npos);
}

TEST_F(ConfigFile, OverlaysDefaultsAndNeverWritesBack) {
    const std::string text = R"({"PORT": 9090, "unknown": true, "host": null, "log_level": "warn"})";
    write(text);
    const auto first = LoadFrom(path());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->port, 9090);
    EXPECT_EQ(first->host, "127.0.0.1");
    EXPECT_EQ(first->log_level, "warn");
    EXPECT_EQ(first->database_path, "app.db");
    EXPECT_EQ(first->jwt_secret.size(), 64u);
    const auto second = LoadFrom(path());
    ASSERT_TRUE(second);
    EXPECT_NE(first->jwt_secret, second->jwt_secret) << "a missing secret is generated anew at every start";
    std::ifstream in(path());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), text);
}

TEST_F(ConfigFile, ReadAndParseFailures) {
    // The directory itself is passed as the file: it exists, so nothing is created, and the read
    // fails. Only the start of the message is compared, since the rest comes from the cause of the
    // failure.
    EXPECT_EQ(LoadFrom(dir_.Path().string()).error().text().rfind("config.json lesen: ", 0), 0u);
    // An empty file counts as broken JSON and not as a first start; only an absent file is
    // created.
    write("");
    EXPECT_EQ(LoadFrom(path()).error().text(), "config.json parsen: unexpected end of JSON input");
    write(R"({"port":"8080"})");
    EXPECT_EQ(LoadFrom(path()).error().text(),
              "config.json parsen: json: cannot unmarshal string into Go struct field config.Config.port of type int64");
    // Here the file is absent, so creating it is tried and fails, because its parent directory is
    // missing and is not made on the way.
    EXPECT_EQ(LoadFrom((dir_.Path() / "missing-dir" / "config.json").string()).error().text().rfind("config.json erzeugen: ", 0), 0u);
}

TEST(ConfigValidate, RulesInOrderWithExactMessages) {
    const struct {
        std::function<void(Config&)> change;
        std::string error;
    } cases[] = {
        {[](Config& c) { c.jwt_secret = std::string(31, 'x'); },
         "jwt_secret ist zu kurz (min. 32 Zeichen) — bitte config.json löschen und neu generieren lassen"},
        {[](Config& c) { c.port = 0; }, "ungültiger Port: 0"},
        {[](Config& c) { c.port = 70000; }, "ungültiger Port: 70000"},
        {[](Config& c) { c.access_token_ttl_minutes = 0; }, "access_token_ttl_minutes muss > 0 sein"},
        {[](Config& c) { c.log_level = "INFO"; }, "ungültiges log_level \"INFO\" (erlaubt: debug, info, warn, error)"},
        {[](Config& c) { c.log_level = "warning"; },
         "ungültiges log_level \"warning\" (erlaubt: debug, info, warn, error)"},
        {[](Config& c) { c.api_key_rate_limit_per_minute = -1; }, "api_key_rate_limit_per_minute darf nicht negativ sein"},
        {[](Config& c) { c.public_rate_limit_per_minute = -1; }, "public_rate_limit_per_minute darf nicht negativ sein"},
        {[](Config& c) { c.auth_rate_limit_per_minute = -1; }, "auth_rate_limit_per_minute darf nicht negativ sein"},
        {[](Config& c) { c.tus_staging_dir = ""; }, "tus_staging_dir darf nicht leer sein"},
        {[](Config& c) { c.database_url = "mysql://app:geheim@db/x"; },
         "database_url muss mit postgres:// oder postgresql:// beginnen"},
        {[](Config& c) { c.database_url = "db.example:5432"; },
         "database_url muss mit postgres:// oder postgresql:// beginnen"},
        {[](Config& c) {
             // The missing header and the entry "host.example" both break a rule; expecting the
             // header's message fixes which rule is checked first.
             c.trust_proxy = true;
             c.trusted_proxies = {"host.example"};
         },
         "proxy_header muss gesetzt sein, wenn trust_proxy aktiv ist"},
        {[](Config& c) { c.trusted_proxies = {"10.0.0.0/8", "10.0.0.0/33"}; },
         "trusted_proxies: \"10.0.0.0/33\" ist weder eine IP-Adresse noch ein CIDR-Bereich"},
        {[](Config& c) { c.trusted_proxies = {"proxy.local"}; },
         "trusted_proxies: \"proxy.local\" ist weder eine IP-Adresse noch ein CIDR-Bereich"},
        {[](Config& c) { c.port = 0, c.log_level = "x"; }, "ungültiger Port: 0"},
    };
    for (const auto& c : cases) {
        // A fresh configuration for each case keeps one case's fault from hiding the next one's.
        Config cfg = valid();
        c.change(cfg);
        const auto r = validate(cfg);
        ASSERT_FALSE(r) << c.error;
        // Full equality shows that checking stops at the first broken rule: port 0 together with
        // log_level "x" yields the port message alone. It also shows that the database_url message
        // does not repeat the value, which can contain a password.
        EXPECT_EQ(r.error().text(), c.error);
    }
}

// These values sit on the accepted side of the limits: a rate limit of 0 passes where -1 fails,
// and port 65535 is still allowed. Proxy entries may be plain IPv4 or IPv6 addresses as well as
// ranges, and are accepted without trust_proxy being set here.
TEST(ConfigValidate, AcceptsBoundaryValues) {
    const std::function<void(Config&)> accepted[] = {
        [](Config& c) { c.jwt_secret = std::string(32, 'x'); },
        [](Config& c) { c.api_key_rate_limit_per_minute = c.public_rate_limit_per_minute = c.auth_rate_limit_per_minute = 0; },
        [](Config& c) { c.trusted_proxies = {"10.0.0.0/8", "::1", "192.168.1.7"}; },
        [](Config& c) { c.port = 65535; },
        [](Config& c) { c.database_url = "postgres://app@db/uploads"; },
        [](Config& c) { c.database_url = "postgresql://app:pw@db:5432/uploads?sslmode=require"; },
    };
    for (const auto& change : accepted) {
        Config cfg = valid();
        change(cfg);
        EXPECT_TRUE(validate(cfg));
    }
}
