/*
 * Decides which address a request counts as coming from and whether it arrived over https when a
 * proxy may stand in between. Make turns the settings into a list of trusted ranges. The
 * forwarding headers are read only after TrustsPeer has accepted the TCP peer, so what any other
 * peer writes in them has no effect.
 */
#include "http/client_address.hpp"

#include <optional>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace uploader::http {

namespace {

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<core::IPPrefix> parseEntry(std::string_view entry) {
    if (entry.find('/') != std::string_view::npos) return core::ParsePrefix(entry);
    auto ip = core::ParseIP(entry);
    if (!ip) return std::nullopt;
    return core::IPPrefix{*ip, ip->v4 ? 32 : 128};
}

const std::vector<core::IPPrefix>& defaultTrusted() {
    static const std::vector<core::IPPrefix> ranges = [] {
        std::vector<core::IPPrefix> out;
        for (const char* r : {"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}) {
            // The result is dereferenced unchecked, so every literal in this list must parse.
            out.push_back(*core::ParsePrefix(r));
        }
        return out;
    }();
    return ranges;
}

}  // namespace

ProxyTrust ProxyTrust::Make(bool trustProxy, std::string header, const std::vector<std::string>& trustedProxies) {
    ProxyTrust t;
    t.enabled_ = trustProxy && !header.empty();
    t.header_ = std::move(header);
    // The defaults replace only an empty list; if entries are given but none parses, no peer is
    // trusted.
    if (trustedProxies.empty()) {
        t.trusted_ = defaultTrusted();
    } else {
        for (const auto& entry : trustedProxies) {
            if (auto p = parseEntry(core::TrimSpace(entry))) t.trusted_.push_back(*p);
        }
    }
    return t;
}

bool ProxyTrust::IsTrusted(const core::IPAddress& ip) const {
    for (const auto& p : trusted_) {
        if (p.Contains(ip)) return true;
    }
    return false;
}

bool ProxyTrust::TrustsPeer(std::string_view peer) const {
    if (!enabled_) return false;
    const auto ip = core::ParseIP(peer);
    return ip && IsTrusted(*ip);
}

std::string ProxyTrust::ClientAddress(std::string_view peer, const Headers& headers) const {
    const auto peerIP = core::ParseIP(peer);
    const std::string peerText = peerIP ? peerIP->String() : std::string(peer);
    if (!TrustsPeer(peer)) return peerText;

    const std::string_view list = headers.Get(header_);
    std::optional<core::IPAddress> leftmost;
    std::size_t end = list.size();
    while (true) {
        // The list is walked from its right end. At end 0 (a list that starts with a comma) end -
        // 1 would wrap round and rfind would find the same comma again, without end.
        const auto comma = end == 0 ? std::string_view::npos : list.rfind(',', end - 1);
        const std::size_t begin = comma == std::string_view::npos ? 0 : comma + 1;
        const auto ip = core::ParseIP(trimBlanks(list.substr(begin, end - begin)));
        if (ip) {
            if (!IsTrusted(*ip)) return ip->String();
            leftmost = ip;
        }
        if (comma == std::string_view::npos) break;
        end = comma;
    }
    return leftmost ? leftmost->String() : peerText;
}

bool ProxyTrust::IsSecure(bool tls, std::string_view peer, const Headers& headers) const {
    if (tls) return true;
    if (!TrustsPeer(peer)) return false;
    for (const char* name : {"X-Forwarded-Proto", "X-Forwarded-Protocol"}) {
        std::string_view v = headers.Get(name);
        // Of a list such as "https, http" only the first entry counts; the comparison with "https"
        // is case-sensitive.
        v = trimBlanks(v.substr(0, v.find(',')));
        if (v == "https") return true;
    }
    return headers.Get("X-Forwarded-Ssl") == "on" || headers.Get("X-Url-Scheme") == "https";
}

}  // namespace uploader::http
