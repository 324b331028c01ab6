#include "upload/metadata.hpp"

#include <array>

namespace uploader::upload {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

std::string encodeBase64(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = in.size() - i;
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
    if (text.size() % 4 == 0 && !text.empty()) {
        std::size_t pad = 0;
        while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
        text.remove_suffix(pad);
    }
    if (text.size() % 4 == 1) return fail("ungültiges base64");
    std::array<int, 256> lookup{};
    lookup.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) lookup[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (const unsigned char c : text) {
        const int v = lookup[c];
        if (v < 0) return fail("ungültiges base64");
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

Result<Metadata> ParseMetadata(std::string_view header) {
    Metadata meta;
    if (trimSpaces(header).empty()) return meta;
    std::size_t start = 0;
    while (start <= header.size()) {
        const std::size_t comma = header.find(',', start);
        const std::string_view pair =
            trimSpaces(header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        const std::size_t space = pair.find(' ');
        const std::string_view key = pair.substr(0, space);
        std::string value;
        if (space != std::string_view::npos) {
            const std::string_view encoded = pair.substr(space + 1);
            if (encoded.find(' ') != std::string_view::npos) return fail("Upload-Metadata: zu viele teile in \"" + std::string(pair) + "\"");
            auto decoded = DecodeBase64(encoded);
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
        if (!value.empty()) {
            out += ' ';
            out += encodeBase64(value);
        }
    }
    return out;
}

}  // namespace uploader::upload
