#pragma once

#include <string>
#include <string_view>

namespace uploader::core {

// A connection URL fit for logs and errors: the password, in the user part or as a `password`
// parameter, reads "xxxxx".
std::string RedactURLPassword(std::string_view url);

}  // namespace uploader::core
