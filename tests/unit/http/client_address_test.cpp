/*
 * Decides which address counts as the client and whether a request came in securely when proxies
 * may stand in between. Both answers start from the peer of the connection: forwarding headers are
 * heeded only if trust is on and that peer is a trusted proxy. The tables run four trust setups
 * against peers and header values.
 */
#include <gtest/gtest.h>

#include "http/client_address.hpp"

using uploader::http::Headers;
using uploader::http::ProxyTrust;

namespace {

Headers withHeader(const std::string& name, const std::string& value) {
    Headers h;
    // An empty value adds no header at all, which is how the tables express an absent one.
    if (!value.empty()) h.Add(name, value);
    return h;
}

}  // namespace

TEST(ClientAddress, FollowsProxyTrustRules) {
    const ProxyTrust defaults = ProxyTrust::Make(true, "X-Forwarded-For", {});
    // A list may mix ranges and single addresses, and an unreadable entry is dropped without
    // spoiling the others. It replaces the built-in ranges, so even loopback is no longer trusted.
    const ProxyTrust listed = ProxyTrust::Make(true, "X-Forwarded-For", {"203.0.113.0/24", "not-an-ip", "2001:db8::1"});
    const ProxyTrust off = ProxyTrust::Make(false, "X-Forwarded-For", {});
    const ProxyTrust noHeader = ProxyTrust::Make(true, "", {});
    const struct {
        const char* name;
        // A reference, so the setups above must outlive the table.
        const ProxyTrust& trust;
        std::string peer, header, want;
    } cases[] = {
        {"trusted loopback peer, private hop skipped", defaults, "127.0.0.1", "203.0.113.7, 10.0.0.5", "203.0.113.7"},
        {"public peer is not a proxy", defaults, "198.51.100.9", "203.0.113.7, 10.0.0.5", "198.51.100.9"},
        {"right-to-left: rightmost untrusted wins", defaults, "10.1.2.3", "1.1.1.1, 2.2.2.2, 192.168.0.1", "2.2.2.2"},
        {"all entries trusted gives the leftmost valid", defaults, "127.0.0.1", "garbage, 10.0.0.1, 192.168.1.1", "10.0.0.1"},
        {"invalid entries are skipped", defaults, "127.0.0.1", "1.2.3.4, not-an-ip, , 10.0.0.9", "1.2.3.4"},
        {"no valid entry falls back to the peer", defaults, "127.0.0.1", "unknown, ", "127.0.0.1"},
        {"absent header falls back to the peer", defaults, "127.0.0.1", "", "127.0.0.1"},
        {"IPv6 entries are canonicalised", defaults, "::1", "2001:DB8:0:0::7", "2001:db8::7"},
        {"link-local is not trusted by default", defaults, "169.254.1.1", "8.8.8.8", "169.254.1.1"},
        {"fc00::/7 is trusted by default", defaults, "fd00::1", "8.8.8.8", "8.8.8.8"},
        {"172.16/12 trusted, 172.32 not", defaults, "172.31.255.1", "8.8.8.8", "8.8.8.8"},
        {"172.32 is a public peer", defaults, "172.32.0.1", "8.8.8.8", "172.32.0.1"},
        {"configured list replaces the defaults", listed, "127.0.0.1", "8.8.8.8", "127.0.0.1"},
        {"configured range trusted", listed, "203.0.113.50", "8.8.8.8, 203.0.113.9", "8.8.8.8"},
        {"configured single IPv6 address", listed, "2001:db8::1", "8.8.4.4", "8.8.4.4"},
        {"trust off ignores the header", off, "127.0.0.1", "8.8.8.8", "127.0.0.1"},
        {"empty header name keeps trust off", noHeader, "127.0.0.1", "8.8.8.8", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        // The lower-case name against the configured X-Forwarded-For also shows that header lookup
        // ignores case.
        const Headers h = withHeader("x-forwarded-for", c.header);
        EXPECT_EQ(c.trust.ClientAddress(c.peer, h), c.want) << c.name;
    }
}

TEST(ClientAddress, SecureOnlyThroughTrustedProxies) {
    const ProxyTrust trust = ProxyTrust::Make(true, "X-Forwarded-For", {});
    const ProxyTrust off = ProxyTrust::Make(false, "", {});
    // Proxies announce HTTPS in different ways, so four header names are covered; X-Forwarded-Ssl
    // says on instead of https. In a list such as "https, http" the first entry counts.
    const struct {
        const char* name;
        const ProxyTrust& trust;
        std::string peer, header, value;
        bool want;
    } cases[] = {
        {"proto https", trust, "127.0.0.1", "X-Forwarded-Proto", "https", true},
        {"proto list takes the first", trust, "127.0.0.1", "X-Forwarded-Proto", "https, http", true},
        {"proto http", trust, "127.0.0.1", "X-Forwarded-Proto", "http", false},
        {"protocol https", trust, "127.0.0.1", "X-Forwarded-Protocol", "https", true},
        {"ssl on", trust, "127.0.0.1", "X-Forwarded-Ssl", "on", true},
        {"url scheme https", trust, "127.0.0.1", "X-Url-Scheme", "https", true},
        {"untrusted peer", trust, "8.8.8.8", "X-Forwarded-Proto", "https", false},
        {"trust off", off, "127.0.0.1", "X-Forwarded-Proto", "https", false},
        {"no header", trust, "127.0.0.1", "X-Other", "https", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.trust.IsSecure(false, c.peer, withHeader(c.header, c.value)), c.want) << c.name;
    }
    // The first argument says that the connection itself is secure; that settles the answer
    // without trust or headers.
    EXPECT_TRUE(off.IsSecure(true, "8.8.8.8", {}));
}
