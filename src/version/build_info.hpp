/*
 * Makes the build's identity available as constants; the UPLOADER_ macros must be defined as
 * string literals by whatever compiles a file including this.
 */
#pragma once

#include <string>

namespace uploader::version {

inline constexpr const char* Version = UPLOADER_VERSION;
inline constexpr const char* Build = UPLOADER_BUILD;
inline constexpr const char* BuildTime = UPLOADER_BUILD_TIME;
inline constexpr const char* Toolchain = UPLOADER_TOOLCHAIN;
inline constexpr const char* Platform = "linux/amd64";

// "0.11.0 (Build 81)"
inline std::string Combined() { return std::string(Version) + " (Build " + Build + ")"; }

}  // namespace uploader::version
