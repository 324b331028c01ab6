/*
 * Reads and orders version strings. Compare and IsRelease both go through parse, so unreadable
 * text counts as 0.0.0: it is no release, and two such texts compare equal.
 */
#include "version/semver.hpp"

#include <charconv>
#include <optional>

#include "core/utf8.hpp"

namespace uploader::version {

namespace {

// A decimal integer with an optional sign, the whole text, within 64 bits.
std::optional<std::int64_t> atoi(std::string_view s) {
    // from_chars takes a minus but no plus, so the plus is removed here; the digit check then
    // refuses "+-5".
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    }
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

Parsed parse(std::string_view v) {
    v = core::TrimSpace(v);
    if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    Parsed out;
    std::string_view core = v;
    // Only the first dash splits: "1.2.3-rc-1" gives 1.2.3 and "rc-1".
    if (const auto dash = v.find('-'); dash != std::string_view::npos) {
        core = v.substr(0, dash);
        out.pre = std::string(v.substr(dash + 1));
    }
    std::int64_t* targets[] = {&out.major, &out.minor, &out.patch};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const auto dot = core.find('.', start);
        const std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        const auto n = atoi(part);
        // A fresh value drops the numbers and pre-release text read so far: "1.x.3-rc1" gives
        // 0.0.0 without "rc1".
        if (!n) return Parsed{};
        *targets[i] = *n;
        // Missing numbers stay 0, so "v1.2" equals "1.2.0".
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

int Compare(std::string_view a, std::string_view b) {
    const Parsed pa = parse(a);
    const Parsed pb = parse(b);
    const std::int64_t na[] = {pa.major, pa.minor, pa.patch};
    const std::int64_t nb[] = {pb.major, pb.minor, pb.patch};
    for (int i = 0; i < 3; ++i) {
        if (na[i] != nb[i]) return na[i] < nb[i] ? -1 : 1;
    }
    if (pa.pre == pb.pre) return 0;
    // The numbers are equal from here on, and empty text marks the release: "1.2.3-rc1" against
    // "1.2.3" gives -1.
    if (pb.pre.empty()) return -1;
    if (pa.pre.empty()) return 1;
    return pa.pre < pb.pre ? -1 : 1;
}

bool IsRelease(std::string_view v) {
    const Parsed p = parse(v);
    return p.pre.empty() && (p.major > 0 || p.minor > 0 || p.patch > 0);
}

}  // namespace uploader::version
