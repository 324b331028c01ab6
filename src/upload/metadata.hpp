#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "core/error.hpp"

namespace uploader::upload {

using Metadata = std::map<std::string, std::string, std::less<>>;

// Parses an Upload-Metadata header: comma-separated pairs of a key and its base64 value, separated by
// one space; a key may stand alone (empty value). Keys are unique, non-empty printable ASCII without
// spaces or commas; anything else is refused so that a client learns of its mistake.
Result<Metadata> ParseMetadata(std::string_view header);
// The header form of metadata, keys in order, values in padded standard base64.
std::string EncodeMetadata(const Metadata& meta);

// How a value decodes: standard base64, complete padding or none, unused bits not checked.
inline constexpr core::Base64Decoding kMetadataValueBase64{core::Base64Alphabet::Standard,
                                                           core::Base64Padding::Optional,
                                                           core::Base64TrailingBits::Any};

}  // namespace uploader::upload
