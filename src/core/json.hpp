#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace uploader::core {

using Json = nlohmann::ordered_json;

// Writes JSON as Go's encoding/json does: '<', '>', '&', U+2028 and U+2029 escaped, invalid UTF-8
// replaced by U+FFFD; indent > 0 pretty-prints with that many blanks per level.
std::string EncodeJSON(const Json& value, int indent = 0);

// How deeply arrays and objects may nest in a parsed document; deeper ones are refused.
inline constexpr std::size_t MaxJSONDepth = 64;

// Parses one JSON value; trailing data is an error. Error texts follow Go's wording. Time and memory
// grow linearly with the text, whatever its shape. Of repeated keys in an object, the first keeps
// its place and the last gives the value.
Result<Json> ParseJSON(std::string_view text);

// Reads fields of a JSON object into a record the way Go's decoder does: keys match without regard
// to letter case, unknown keys are ignored, null leaves a scalar unchanged, a missing key leaves the
// target as it is, and a value of the wrong type is an error naming the record and the key.
class JsonFields {
public:
    JsonFields(const Json& object, std::string record) : object_(object), record_(std::move(record)) {}

    // Fails unless the value is an object (or null, which reads as an empty object).
    Status CheckObject() const;

    Status Read(std::string_view key, std::string& target) const;
    Status Read(std::string_view key, std::int64_t& target) const;
    Status Read(std::string_view key, bool& target) const;
    Status Read(std::string_view key, std::vector<std::string>& target) const;

    // The value stored under key (exact match preferred, then case-insensitive), or nullptr.
    const Json* Find(std::string_view key) const;

private:
    Error typeError(std::string_view key, const Json& value, std::string_view type) const;

    const Json& object_;
    std::string record_;
};

}  // namespace uploader::core
