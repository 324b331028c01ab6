/*
 * Masks passwords in connection URLs and in texts that may quote them. One textual scan finds the
 * passwords as offset and length within the URL; one function overwrites those ranges in a copy,
 * the other searches a text for their contents.
 */
#include "core/redact.hpp"

#include <utility>
#include <vector>

namespace uploader::core {

namespace {

constexpr std::string_view kMask = "xxxxx";

// Where the URL's passwords are (offset, length): the user part's and every `password` parameter's.
std::vector<std::pair<std::size_t, std::size_t>> passwordSpans(std::string_view url) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    const std::size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        const std::size_t authorityStart = scheme + 3;
        const std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
        const std::size_t at = url.rfind('@', authorityEnd == std::string_view::npos ? url.size() : authorityEnd);
        if (at != std::string_view::npos && at >= authorityStart) {
            const std::size_t colon = url.find(':', authorityStart);
            // The first colon ends the user name; one behind the "@" belongs to the host's port
            // and is no password.
            if (colon != std::string_view::npos && colon < at) spans.emplace_back(colon + 1, at - colon - 1);
        }
    }
    const std::size_t query = url.find('?');
    if (query == std::string_view::npos) return spans;
    for (std::size_t start = query + 1; start < url.size();) {
        std::size_t end = url.find('&', start);
        if (end == std::string_view::npos) end = url.size();
        constexpr std::string_view key = "password=";
        if (url.substr(start, end - start).starts_with(key)) {
            spans.emplace_back(start + key.size(), end - start - key.size());
        }
        start = end + 1;
    }
    return spans;
}

}  // namespace

std::string RedactURLPassword(std::string_view url) {
    std::string out(url);
    const auto spans = passwordSpans(url);
    // Runs back to front because the mask may differ in length from the password, which would
    // shift the offsets of spans further right.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) out.replace(it->first, it->second, kMask);
    return out;
}

std::string RedactPasswordIn(std::string_view text, std::string_view url) {
    std::string out(text);
    for (const auto& [offset, length] : passwordSpans(url)) {
        const std::string_view secret = url.substr(offset, length);
        // An empty string is found everywhere, so the loop below would insert masks without end.
        if (secret.empty()) continue;
        // Resumes behind the mask just written; otherwise a password such as "x" would match
        // inside it forever.
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kMask.size())) {
            out.replace(at, secret.size(), kMask);
        }
    }
    return out;
}

}  // namespace uploader::core
