#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace uploader::services {

// Which build is running and for how long.
class SystemService {
public:
    // The start instant is the moment of construction.
    SystemService();
    explicit SystemService(std::chrono::steady_clock::time_point startedAt) : startedAt_(startedAt) {}

    // version, build, built_at, toolchain_version, platform, uptime_seconds (whole seconds, rounded down).
    core::Json Info() const;

private:
    std::chrono::steady_clock::time_point startedAt_;
};

// "GNU 12.2.0" -> "g++ 12.2.0", "Clang 16.0.6" -> "clang++ 16.0.6"; anything else unchanged.
std::string toolchainVersion(std::string_view compiler);

}  // namespace uploader::services
