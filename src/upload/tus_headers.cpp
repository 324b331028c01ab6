/*
 * Turns tus length and concatenation headers into values and answers nullopt for what it cannot
 * read. Each part URL is reduced to its last path segment, so the host and base path in it play no
 * role. Whether an upload with that ID exists is not checked here.
 */
#include "upload/tus_headers.hpp"

#include <charconv>

namespace uploader::upload {

namespace {

std::string_view trimSlashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The upload ID at the end of a URL or path of a partial upload.
std::string idFromURL(std::string_view url) {
    // Cut before the slashes are trimmed: "/files/ab/?x=1" becomes "/files/ab/", then "files/ab",
    // then "ab".
    if (const auto q = url.find_first_of("?#"); q != std::string_view::npos) url = url.substr(0, q);
    url = trimSlashes(url);
    const auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace

std::optional<std::int64_t> ParseLength(std::string_view s) {
    // The largest 64-bit value has 19 digits; from_chars reports a 19-digit number above it as out
    // of range.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || v < 0 || s.front() == '-' || s.front() == '+') return std::nullopt;
    return v;
}

std::optional<UploadConcat> ParseUploadConcat(std::string_view header) {
    UploadConcat out;
    if (header.empty()) return out;
    if (header == "partial") {
        out.isPartial = true;
        return out;
    }
    if (!header.starts_with("final;")) return std::nullopt;
    out.isFinal = true;
    std::string_view urls = header.substr(6);
    while (!urls.empty()) {
        const auto sp = urls.find(' ');
        const std::string_view url = urls.substr(0, sp);
        urls = sp == std::string_view::npos ? std::string_view() : urls.substr(sp + 1);
        if (!url.empty()) out.partIDs.push_back(idFromURL(url));
    }
    return out;
}

}  // namespace uploader::upload
