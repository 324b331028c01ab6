#include "app/run.hpp"

#include <charconv>
#include <cstdlib>

#include "app/paths.hpp"
#include "config/config.hpp"
#include "core/text.hpp"
#include "logging/language.hpp"
#include "logging/logger.hpp"
#include "version/build_info.hpp"

namespace uploader::app {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

Status applyEnvironment(config::Config& cfg) {
    if (const std::string host = env("UPLOADER_HOST"); !host.empty()) cfg.host = host;
    if (const std::string port = env("UPLOADER_PORT"); !port.empty()) {
        std::int64_t value = 0;
        const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || ptr != port.data() + port.size() || value < 1 || value > 65535) {
            return fail("ungültiger UPLOADER_PORT: " + core::Quote(port));
        }
        cfg.port = value;
    }
    return {};
}

}  // namespace

Status Run(const std::string& configFlag, const std::string& dataFlag, bool debug) {
    auto dataDir = ResolveDataDir(dataFlag, env("UPLOADER_DATA"));
    if (!dataDir) return fail(dataDir.error());

    const std::string configPath = !configFlag.empty() ? configFlag : JoinIfRelative(*dataDir, "config.json");
    auto loaded = config::LoadFrom(configPath);
    if (!loaded) return fail(loaded.error());
    config::Config cfg = *loaded;
    if (auto r = applyEnvironment(cfg); !r) return r;

    auto logger = logging::Setup(cfg.log_level, debug);
    logger->Info(logging::T("uploader started", "Uploader gestartet"),
                 {{"version", version::Combined()}, {"address", "http://" + cfg.Address()}, {"log_level", cfg.log_level}});
    return {};
}

}  // namespace uploader::app
