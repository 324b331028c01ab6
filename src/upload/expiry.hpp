#pragma once

// When an unfinished upload expires: a fixed time after its last new byte (or its creation), which the
// modification times of its staging files keep across restarts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "upload/file_store.hpp"

namespace uploader::upload {

using SysTime = std::chrono::system_clock::time_point;

// What staging holds: unfinished uploads (those with an info file), their bytes, the oldest last activity.
struct StagingUsage {
    std::int64_t uploads = 0;
    std::int64_t bytes = 0;
    std::optional<SysTime> oldest;
};

// "Sun, 06 Nov 1994 08:49:37 GMT", the date form of HTTP headers.
std::string HTTPDate(SysTime t);

// The newest modification time among the upload's staging files (data, info, hash state and their
// temporary files); none when it has no file left.
std::optional<SysTime> LastActivity(const FileStore& store, std::string_view id);

// The staging file names of one upload: <id>, <id>.info, <id>.sha256 and the temporary files of the
// latter two. Returns the ID for such a name, nothing for any other.
std::optional<std::string> StagingOwner(std::string_view fileName);

}  // namespace uploader::upload
