#include "core/redact.hpp"

namespace uploader::core {

namespace {

constexpr std::string_view kMask = "xxxxx";

}  // namespace

std::string RedactURLPassword(std::string_view url) {
    std::string out(url);
    const std::size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        const std::size_t authorityStart = scheme + 3;
        const std::size_t authorityEnd = out.find_first_of("/?#", authorityStart);
        const std::size_t at = out.rfind('@', authorityEnd == std::string::npos ? out.size() : authorityEnd);
        if (at != std::string::npos && at >= authorityStart) {
            const std::size_t colon = out.find(':', authorityStart);
            if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, kMask);
        }
    }
    const std::size_t query = out.find('?');
    if (query == std::string::npos) return out;
    for (std::size_t start = query + 1; start < out.size();) {
        std::size_t end = out.find('&', start);
        if (end == std::string::npos) end = out.size();
        constexpr std::string_view key = "password=";
        if (std::string_view(out).substr(start, end - start).starts_with(key)) {
            out.replace(start + key.size(), end - start - key.size(), kMask);
            end = start + key.size() + kMask.size();
        }
        start = end + 1;
    }
    return out;
}

}  // namespace uploader::core
