#pragma once

#include <string>
#include <string_view>

namespace uploader::core {

// A connection URL fit for logs and errors: the password, in the user part or as a `password`
// parameter, reads "xxxxx".
std::string RedactURLPassword(std::string_view url);

// The text with every occurrence of the URL's passwords masked, for messages of a client library
// that may quote the part of the URL it could not read.
std::string RedactPasswordIn(std::string_view text, std::string_view url);

}  // namespace uploader::core
