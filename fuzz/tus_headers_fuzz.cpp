// Properties of the tus request headers:
// - Upload-Metadata that parses has only valid keys, re-encodes and parses to the same map, and blanks
//   around the whole header change nothing;
// - base64 that decodes re-encodes (padded) and decodes to the same bytes;
// - Upload-Length / Upload-Offset accept exactly 1 to 19 ASCII digits within int64, with their value;
// - Upload-Concat is partial, final or refused; the IDs of a final header name no path or query, and
//   writing them back as a header (bare or as full URLs) gives the same IDs.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "check.hpp"
#include "upload/metadata.hpp"
#include "upload/tus_headers.hpp"

using fuzzcheck::check;
using namespace uploader::upload;

namespace {

bool validKey(std::string_view key) {
    if (key.empty()) return false;
    for (const unsigned char c : key) {
        if (c <= 0x20 || c >= 0x7f || c == ',') return false;
    }
    return true;
}

void metadata(std::string_view header) {
    const auto meta = ParseMetadata(header);
    const auto padded = ParseMetadata(" \t" + std::string(header) + "\t ");
    check(meta.has_value() == padded.has_value(), "blanks around the header change acceptance");
    if (!meta) return;
    check(*meta == *padded, "blanks around the header change the map");
    for (const auto& [key, value] : *meta) check(validKey(key), "accepted metadata key is invalid");
    const std::string encoded = EncodeMetadata(*meta);
    const auto again = ParseMetadata(encoded);
    check(again.has_value(), "encoded metadata does not parse");
    check(*again == *meta, "encoded metadata parses to another map");
    check(EncodeMetadata(*again) == encoded, "metadata encoding is not stable");
}

void base64(std::string_view text) {
    const auto bytes = uploader::core::DecodeBase64(text, kMetadataValueBase64);
    if (!bytes) return;
    std::size_t digits = text.size();
    while (digits > 0 && text[digits - 1] == '=') --digits;
    check(bytes->size() == digits * 3 / 4, "decoded length does not follow the number of digits");
    // The padded header form of the same bytes, through a one-entry metadata map.
    const std::string encoded = EncodeMetadata(Metadata{{"k", *bytes}});
    const auto back = ParseMetadata(encoded);
    check(back.has_value() && back->at("k") == *bytes, "decoded bytes do not survive re-encoding");
}

void length(std::string_view s) {
    bool digitsOnly = !s.empty() && s.size() <= 19;
    __int128 want = 0;
    for (const char c : digitsOnly ? s : std::string_view()) {
        if (c < '0' || c > '9') {
            digitsOnly = false;
            break;
        }
        want = want * 10 + (c - '0');
    }
    const bool fits = digitsOnly && want <= std::numeric_limits<std::int64_t>::max();
    const auto got = ParseLength(s);
    check(got.has_value() == fits, "length accepted iff 1-19 digits within int64");
    if (got) {
        check(*got == want, "length has another value than its digits");
        check(ParseLength(std::to_string(*got)) == got, "canonical length does not parse back");
    }
}

void concat(std::string_view header) {
    const auto c = ParseUploadConcat(header);
    if (!c) {
        check(!header.empty() && header != "partial" && !header.starts_with("final;"), "valid Upload-Concat refused");
        return;
    }
    check(!(c->isPartial && c->isFinal), "upload both partial and final");
    check(c->isPartial == (header == "partial"), "partial iff the header is exactly partial");
    check(c->isFinal == header.starts_with("final;"), "final iff the header starts with final;");
    if (!c->isFinal) {
        check(c->partIDs.empty(), "part IDs outside a final header");
        return;
    }
    std::string bare = "final;", urls = "final;";
    bool allNonEmpty = true;
    for (const auto& id : c->partIDs) {
        check(id.find_first_of("/?# ") == std::string::npos, "part ID carries a path, query or blank");
        allNonEmpty = allNonEmpty && !id.empty();
        bare += id + " ";
        urls += "https://example.org/api/v1/upload/tus/" + id + "/?x=1#f ";
    }
    if (!allNonEmpty) return;
    for (const std::string& text : {bare, urls}) {
        const auto again = ParseUploadConcat(text);
        check(again && again->isFinal && again->partIDs == c->partIDs, "part IDs written back parse differently");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    metadata(input);
    base64(input);
    length(input);
    concat(input);
    concat("final;" + std::string(input));
    return 0;
}
