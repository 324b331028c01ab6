// config.json: read, checked, or created on first start with a fresh jwt_secret. A new file is created
// exclusively (never over one that appeared meanwhile, never through a link) and synced before use;
// an existing one is overlaid on the defaults, so a missing key keeps its default.
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/net.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "logging/language.hpp"

namespace uploader::config {

namespace {

Status overlay(Config& c, const core::Json& json) {
    const core::JsonFields f(json, "config.Config");
    if (auto r = f.CheckObject(); !r) return r;
    // The list is evaluated from top to bottom and in full before a result is looked at, so c may
    // already be partly changed when an error comes back; Parse then drops its copy. The error
    // reported is the first in this order, not in the order of the file.
    Status results[] = {
        f.Read("host", c.host),
        f.Read("port", c.port),
        f.Read("database_path", c.database_path),
        f.Read("database_url", c.database_url),
        f.Read("jwt_secret", c.jwt_secret),
        f.Read("access_token_ttl_minutes", c.access_token_ttl_minutes),
        f.Read("admin_initial_password", c.admin_initial_password),
        f.Read("demo_mode", c.demo_mode),
        f.Read("log_level", c.log_level),
        f.Read("access_log", c.access_log),
        f.Read("api_key_rate_limit_per_minute", c.api_key_rate_limit_per_minute),
        f.Read("trust_proxy", c.trust_proxy),
        f.Read("proxy_header", c.proxy_header),
        f.Read("trusted_proxies", c.trusted_proxies),
        f.Read("tus_staging_dir", c.tus_staging_dir),
        f.Read("public_rate_limit_per_minute", c.public_rate_limit_per_minute),
        f.Read("auth_rate_limit_per_minute", c.auth_rate_limit_per_minute),
        f.Read("public_base_url", c.public_base_url),
        f.Read("max_connections_per_ip", c.max_connections_per_ip),
        f.Read("metrics_enabled", c.metrics_enabled),
        f.Read("metrics_allowed_addresses", c.metrics_allowed_addresses),
        f.Read("notification_quiet_seconds", c.notification_quiet_seconds),
        f.Read("notification_retry_seconds", c.notification_retry_seconds),
    };
    for (auto& r : results) {
        if (!r) return r;
    }
    return {};
}

}  // namespace

std::string Config::Address() const { return fmt::format("{}:{}", host, port); }

Config generateDefault() {
    Config c;
    c.jwt_secret = core::RandomSecret(48);
    return c;
}

// A key left out here can still be set, because overlay reads it. A new field needs a line in
// overlay to be configurable, and one here only if generated files should show it.
std::string serialize(const Config& c) {
    core::Json j = core::Json::object();
    j["host"] = c.host;
    j["port"] = c.port;
    j["database_path"] = c.database_path;
    j["jwt_secret"] = c.jwt_secret;
    j["access_token_ttl_minutes"] = c.access_token_ttl_minutes;
    j["admin_initial_password"] = c.admin_initial_password;
    j["demo_mode"] = c.demo_mode;
    j["log_level"] = c.log_level;
    j["access_log"] = c.access_log;
    j["api_key_rate_limit_per_minute"] = c.api_key_rate_limit_per_minute;
    j["trust_proxy"] = c.trust_proxy;
    j["proxy_header"] = c.proxy_header;
    j["trusted_proxies"] = c.trusted_proxies;
    j["tus_staging_dir"] = c.tus_staging_dir;
    j["public_rate_limit_per_minute"] = c.public_rate_limit_per_minute;
    j["auth_rate_limit_per_minute"] = c.auth_rate_limit_per_minute;
    j["public_base_url"] = c.public_base_url;
    return core::EncodeJSON(j, 2);
}

// Aims to leave a complete, synced file or none: a failure after the open removes the file again,
// so that the next start does not read a cut-off one. Mode 0600 keeps the secrets in it from other
// users.
Status save(const Config& config, const std::string& path) {
    const std::string text = serialize(config);
    // Exclusive creation: never overwrite a file that appeared meanwhile, never follow a planted link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(core::PathError("open", path, errno));
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            // The interrupted call wrote nothing, so the same rest is tried again.
            if (errno == EINTR) continue;
            // Kept before the clean-up, since close and unlink may overwrite errno.
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return fail(core::PathError("write", path, err));
        }
        // write may take only a part: if 300 of 700 bytes went out, the next round sends the
        // remaining 400.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // A delayed write error may show only here, so the results of fsync and close count as much as
    // that of write.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return fail(core::PathError("write", path, err));
    }
    return {};
}

// Stops at the first broken rule, so the order of the checks decides which message is shown. It
// looks at the values alone and changes nothing.
Status validate(const Config& c) {
    // size() counts bytes: 31 fail, 32 pass.
    if (c.jwt_secret.size() < 32) {
        return fail("jwt_secret ist zu kurz (min. 32 Zeichen) — bitte config.json löschen und neu generieren lassen");
    }
    if (c.port < 1 || c.port > 65535) return fail(fmt::format("ungültiger Port: {}", c.port));
    if (c.access_token_ttl_minutes <= 0) return fail("access_token_ttl_minutes muss > 0 sein");
    if (c.log_level != "debug" && c.log_level != "info" && c.log_level != "warn" && c.log_level != "error") {
        return fail(fmt::format("ungültiges log_level {} (erlaubt: debug, info, warn, error)", core::Quote(c.log_level)));
    }
    // Zero passes in this check and the next three; only negative values are refused.
    if (c.api_key_rate_limit_per_minute < 0) return fail("api_key_rate_limit_per_minute darf nicht negativ sein");
    if (c.public_rate_limit_per_minute < 0) return fail("public_rate_limit_per_minute darf nicht negativ sein");
    if (c.auth_rate_limit_per_minute < 0) return fail("auth_rate_limit_per_minute darf nicht negativ sein");
    if (c.max_connections_per_ip < 0) return fail("max_connections_per_ip darf nicht negativ sein");
    // The URL itself stays out of the message: it may carry a password.
    if (!c.database_url.empty() && !c.database_url.starts_with("postgres://") &&
        !c.database_url.starts_with("postgresql://")) {
        return fail("database_url muss mit postgres:// oder postgresql:// beginnen");
    }
    if (c.tus_staging_dir.empty()) return fail("tus_staging_dir darf nicht leer sein");
    if (c.notification_quiet_seconds < 1 || c.notification_quiet_seconds > 86400) {
        return fail("notification_quiet_seconds muss zwischen 1 und 86400 liegen");
    }
    if (c.notification_retry_seconds < 1 || c.notification_retry_seconds > 3600) {
        return fail("notification_retry_seconds muss zwischen 1 und 3600 liegen");
    }
    // An empty header name is accepted as long as trust_proxy is off.
    if (c.trust_proxy && c.proxy_header.empty()) return fail("proxy_header muss gesetzt sein, wenn trust_proxy aktiv ist");
    for (const std::string& entry : c.trusted_proxies) {
        if (!core::ParsePrefix(entry) && !core::ParseIP(entry)) {
            return fail(fmt::format("trusted_proxies: {} ist weder eine IP-Adresse noch ein CIDR-Bereich", core::Quote(entry)));
        }
    }
    for (const std::string& entry : c.metrics_allowed_addresses) {
        if (!core::ParsePrefix(entry) && !core::ParseIP(entry)) {
            return fail(fmt::format("metrics_allowed_addresses: {} ist weder eine IP-Adresse noch ein CIDR-Bereich",
                                    core::Quote(entry)));
        }
    }
    return {};
}

Result<Config> LoadFrom(const std::string& path) {
    auto data = core::ReadFileIfExists(path);
    if (!data) return fail(wrap("config.json lesen", data.error()));
    // Tests whether the file exists, not whether it has content: an empty file still holds a value
    // here, goes on to Parse and is not replaced.
    if (!*data) {
        Config c = generateDefault();
        // If the file appeared since the read, exclusive creation fails and the error is returned,
        // instead of a configuration whose secret is not the one on disk.
        if (auto r = save(c, path); !r) return fail(wrap("config.json erzeugen", r.error()));
        const std::string notice = logging::Current() == logging::Language::German
                                       ? "config: neue " + path + " mit generierten Secrets erstellt\n"
                                       : "config: created new " + path + " with generated secrets\n";
        std::fwrite(notice.data(), 1, notice.size(), stdout);
        // Without the flush the notice could sit in the buffer for a long time when stdout is a
        // pipe or a file.
        std::fflush(stdout);
        return c;
    }
    return Parse(**data);
}

Result<Config> Parse(std::string_view text) {
    // Starting from generateDefault gives a file without jwt_secret a generated one; a plain
    // Config would leave it empty and fail validate.
    Config c = generateDefault();
    auto json = core::ParseJSON(text);
    if (!json) return fail(wrap("config.json parsen", json.error()));
    if (auto r = overlay(c, *json); !r) return fail(wrap("config.json parsen", r.error()));
    // Checked after the overlay, so the rules see the merged values: a file that sets only
    // trust_proxy to true fails, because proxy_header keeps its empty default.
    if (auto r = validate(c); !r) return fail(r.error());
    return c;
}

}  // namespace uploader::config
