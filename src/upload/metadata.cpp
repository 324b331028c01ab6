/*
 * Converts between the text of an Upload-Metadata header and a sorted map. Parsing goes from comma
 * to comma and returns an error at the first faulty pair, so a caller never gets a partial map.
 * Encoding does not check keys; with valid ones its text parses back to the same map.
 */
#include "upload/metadata.hpp"

namespace uploader::upload {

namespace {

std::string_view trimSpaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool validKey(std::string_view key) {
    if (key.empty()) return false;
    for (const unsigned char c : key) {
        if (c <= 0x20 || c >= 0x7f || c == ',') return false;
    }
    return true;
}

}  // namespace

Result<Metadata> ParseMetadata(std::string_view header) {
    Metadata meta;
    if (trimSpaces(header).empty()) return meta;
    std::size_t start = 0;
    // With <= a trailing comma still yields a last, empty pair, which validKey refuses: for "a,"
    // start becomes 2, equal to the size, and the pair is empty.
    while (start <= header.size()) {
        const std::size_t comma = header.find(',', start);
        const std::string_view pair =
            trimSpaces(header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        const std::size_t space = pair.find(' ');
        // Without a space, substr(0, npos) takes the whole pair as the key and value stays empty.
        const std::string_view key = pair.substr(0, space);
        std::string value;
        if (space != std::string_view::npos) {
            const std::string_view encoded = pair.substr(space + 1);
            if (encoded.find(' ') != std::string_view::npos) return fail("Upload-Metadata: zu viele teile in \"" + std::string(pair) + "\"");
            auto decoded = core::DecodeBase64(encoded, kMetadataValueBase64);
            if (!decoded) return fail("Upload-Metadata: wert von \"" + std::string(key) + "\" ist kein base64");
            value = std::move(*decoded);
        }
        if (!validKey(key)) return fail("Upload-Metadata: ungültiger schlüssel \"" + std::string(key) + "\"");
        if (!meta.emplace(std::string(key), std::move(value)).second) {
            return fail("Upload-Metadata: schlüssel \"" + std::string(key) + "\" doppelt");
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return meta;
}

std::string EncodeMetadata(const Metadata& meta) {
    std::string out;
    for (const auto& [key, value] : meta) {
        if (!out.empty()) out += ',';
        out += key;
        // An empty value is written as the bare key, which ParseMetadata reads back as empty.
        if (!value.empty()) {
            out += ' ';
            out += core::EncodeBase64(value, core::Base64Alphabet::Standard, core::Base64Pad::Written);
        }
    }
    return out;
}

}  // namespace uploader::upload
