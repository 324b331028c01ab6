#include <gtest/gtest.h>

#include "core/net.hpp"

using uploader::core::ParseIP;
using uploader::core::ParsePrefix;

TEST(ParseIP, AcceptsAddressesOnly) {
    const struct {
        std::string in;
        bool ok;
        std::string canonical;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},     {"::1", true, "::1"},
        {"2001:DB8:0:0::1", true, "2001:db8::1"}, {"::ffff:10.1.2.3", true, "10.1.2.3"},
        {"256.0.0.1", false, ""},             {"example.org", false, ""},
        {"", false, ""},                      {" 1.2.3.4", false, ""},
        {"10.0.0.0/8", false, ""},
    };
    for (const auto& c : cases) {
        const auto ip = ParseIP(c.in);
        EXPECT_EQ(ip.has_value(), c.ok) << c.in;
        if (ip) {
            EXPECT_EQ(ip->String(), c.canonical);
        }
    }
}

TEST(ParsePrefix, RangesAndMembership) {
    EXPECT_FALSE(ParsePrefix("10.0.0.0/33"));
    EXPECT_FALSE(ParsePrefix("10.0.0.0"));
    EXPECT_FALSE(ParsePrefix("host/8"));
    EXPECT_FALSE(ParsePrefix("::/129"));
    const struct {
        std::string prefix, ip;
        bool inside;
    } cases[] = {
        {"10.0.0.0/8", "10.200.1.1", true},  {"10.0.0.0/8", "11.0.0.1", false},
        {"172.16.0.0/12", "172.31.255.255", true}, {"172.16.0.0/12", "172.32.0.1", false},
        {"fc00::/7", "fd12::1", true},       {"fc00::/7", "fe80::1", false},
        {"127.0.0.0/8", "::1", false},       {"0.0.0.0/0", "8.8.8.8", true},
        {"192.168.1.7/32", "192.168.1.7", true},
    };
    for (const auto& c : cases) {
        const auto p = ParsePrefix(c.prefix);
        ASSERT_TRUE(p) << c.prefix;
        EXPECT_EQ(p->Contains(*ParseIP(c.ip)), c.inside) << c.prefix << " " << c.ip;
    }
}
