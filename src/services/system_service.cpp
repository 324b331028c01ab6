/*
 * Reports the build constants and the uptime as JSON; the uptime is measured on the steady clock
 * from the stored start instant, so setting the system time does not distort it.
 */
#include "services/system_service.hpp"

#include "version/build_info.hpp"

namespace uploader::services {

SystemService::SystemService() : startedAt_(std::chrono::steady_clock::now()) {}

core::Json SystemService::Info() const {
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt_);
    return core::Json{
        {"version", version::Version},
        {"build", version::Build},
        {"built_at", version::BuildTime},
        {"toolchain_version", toolchainVersion(version::Toolchain)},
        {"platform", version::Platform},
        {"uptime_seconds", static_cast<std::int64_t>(uptime.count())},
    };
}

std::string toolchainVersion(std::string_view compiler) {
    // The prefix includes its space, so the 4 characters cut off leave just the version.
    if (compiler.starts_with("GNU ")) return "g++ " + std::string(compiler.substr(4));
    if (compiler.starts_with("Clang ")) return "clang++ " + std::string(compiler.substr(6));
    return std::string(compiler);
}

}  // namespace uploader::services
