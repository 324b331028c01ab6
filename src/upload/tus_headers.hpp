#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uploader::upload {

// A non-negative decimal without sign or spaces, as the protocol's length and offset headers are.
std::optional<std::int64_t> ParseLength(std::string_view s);

// An Upload-Concat header: "partial", or "final;" and the space-separated URLs of the parts.
struct UploadConcat {
    bool isPartial = false;
    bool isFinal = false;
    std::vector<std::string> partIDs;  // of a final upload: the ID at the end of each URL, in order
};

// An absent (empty) header is neither partial nor final; any other value is refused with nullopt.
std::optional<UploadConcat> ParseUploadConcat(std::string_view header);

}  // namespace uploader::upload
