#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace uploader::upload {

// The public address of the service, as configured (public_base_url).
struct PublicBaseURL {
    std::string scheme;
    std::string authority;  // host with port
    std::string path;       // without its one trailing "/"
};

// Trims the value; empty gives no URL. A value without scheme or host fails with the start-up message.
Result<std::optional<PublicBaseURL>> ParsePublicBaseURL(std::string_view value);

// The Location value with scheme and host of the public address and its path in front; a value that is
// empty, unparsable or relative stays as it is.
std::string RewriteLocation(std::string_view location, const PublicBaseURL& base);

}  // namespace uploader::upload
