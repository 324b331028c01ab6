// Properties of reading config.json (without the disk, through Parse, as LoadFrom does):
// - an accepted record keeps every rule: a secret of 32 bytes or more, a port in 1..65535, a positive
//   token lifetime, a known log level, no negative rate limit, a staging directory, a proxy header
//   when proxies are trusted, and only addresses or CIDR ranges as trusted proxies;
// - an accepted record written as a new file would be (serialize) reads back field for field;
// - no input escapes as an exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "config/config.hpp"
#include "core/net.hpp"

using fuzzcheck::check;
using namespace uploader;

namespace {

bool same(const config::Config& a, const config::Config& b) {
    return a.host == b.host && a.port == b.port && a.database_path == b.database_path && a.jwt_secret == b.jwt_secret &&
           a.access_token_ttl_minutes == b.access_token_ttl_minutes && a.admin_initial_password == b.admin_initial_password &&
           a.demo_mode == b.demo_mode && a.log_level == b.log_level && a.access_log == b.access_log &&
           a.api_key_rate_limit_per_minute == b.api_key_rate_limit_per_minute && a.trust_proxy == b.trust_proxy &&
           a.proxy_header == b.proxy_header && a.trusted_proxies == b.trusted_proxies &&
           a.tus_staging_dir == b.tus_staging_dir && a.public_rate_limit_per_minute == b.public_rate_limit_per_minute &&
           a.auth_rate_limit_per_minute == b.auth_rate_limit_per_minute && a.public_base_url == b.public_base_url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto c = config::Parse(text);
    if (!c) {
        check(!c.error().text().empty(), "a refusal without a message");
        return 0;
    }
    check(c->jwt_secret.size() >= 32, "accepted a short secret");
    check(c->port >= 1 && c->port <= 65535, "accepted a port out of range");
    check(c->access_token_ttl_minutes > 0, "accepted a token lifetime of zero or less");
    check(c->log_level == "debug" || c->log_level == "info" || c->log_level == "warn" || c->log_level == "error",
          "accepted an unknown log level");
    check(c->api_key_rate_limit_per_minute >= 0 && c->public_rate_limit_per_minute >= 0 && c->auth_rate_limit_per_minute >= 0,
          "accepted a negative rate limit");
    check(!c->tus_staging_dir.empty(), "accepted an empty staging directory");
    check(!c->trust_proxy || !c->proxy_header.empty(), "trusts proxies without a header");
    for (const auto& entry : c->trusted_proxies) {
        check(core::ParseIP(entry).has_value() || core::ParsePrefix(entry).has_value(), "accepted a proxy that is no address");
    }
    const auto again = config::Parse(config::serialize(*c));
    check(again.has_value(), "a serialized accepted record is refused");
    check(same(*c, *again), "a serialized accepted record reads back differently");
    return 0;
}
