#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace uploader::config {

// The static configuration from config.json, read once at start-up.
struct Config {
    std::string host = "127.0.0.1";
    std::int64_t port = 8080;
    std::string database_path = "app.db";
    // postgres://… or postgresql://… puts the data in PostgreSQL (several instances can share it);
    // empty keeps SQLite at database_path. Read when present, not written into a generated file.
    std::string database_url;
    std::string jwt_secret;
    std::int64_t access_token_ttl_minutes = 60;
    std::string admin_initial_password;
    bool demo_mode = false;
    std::string log_level = "info";
    bool access_log = true;
    std::int64_t api_key_rate_limit_per_minute = 120;
    bool trust_proxy = false;
    std::string proxy_header;
    std::vector<std::string> trusted_proxies;
    std::string tus_staging_dir = "tus-staging";
    std::int64_t public_rate_limit_per_minute = 600;
    std::int64_t auth_rate_limit_per_minute = 30;
    std::string public_base_url;
    // Connections one client address may hold at once; 0: no limit. Read when present, not written into
    // a generated file (an operator adds it when the default does not fit).
    std::int64_t max_connections_per_ip = 256;
    // GET /metrics for Prometheus; off unless set. Read when present, not written into a generated file.
    bool metrics_enabled = false;
    // Client addresses (or CIDR ranges) that may scrape without an API key.
    std::vector<std::string> metrics_allowed_addresses = {"127.0.0.1/8", "::1/128"};
    // Link-owner notifications: a batch goes out once its link has had no new file for this long, and
    // a failed delivery is tried again after 1, 5, 15 and then every 60 times this. Read when present.
    std::int64_t notification_quiet_seconds = 300;
    std::int64_t notification_retry_seconds = 60;

    std::string Address() const;  // "host:port"
    std::chrono::minutes AccessTokenTTL() const { return std::chrono::minutes(access_token_ttl_minutes); }
};

// Reads config.json, creating it with defaults and a generated secret when it does not exist.
Result<Config> LoadFrom(const std::string& path);
// What LoadFrom makes of an existing file's text: fresh defaults, the file's object laid over them, validated.
Result<Config> Parse(std::string_view text);

Config generateDefault();
Status save(const Config& config, const std::string& path);
Status validate(const Config& config);
// The file's text as written on creation: 17 keys in order, two-blank indentation, no final line end.
std::string serialize(const Config& config);

}  // namespace uploader::config
