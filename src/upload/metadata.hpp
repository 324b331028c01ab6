#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace uploader::upload {

using Metadata = std::map<std::string, std::string, std::less<>>;

// Parses an Upload-Metadata header: comma-separated pairs of a key and its base64 value, separated by
// one space; a key may stand alone (empty value). Keys are unique, non-empty printable ASCII without
// spaces or commas; anything else is refused so that a client learns of its mistake.
Result<Metadata> ParseMetadata(std::string_view header);
// The header form of metadata, keys in order, values in padded standard base64.
std::string EncodeMetadata(const Metadata& meta);

// Standard base64, with or without padding; other characters or lengths fail.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace uploader::upload
