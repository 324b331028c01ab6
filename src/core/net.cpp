#include "core/net.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace uploader::core {

std::string IPAddress::String() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (v4) {
        ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    } else {
        ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    }
    return buf;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    // inet_pton needs a NUL-terminated string, which a string_view does not promise.
    const std::string s(text);
    IPAddress ip;
    if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
        ip.v4 = true;
        return ip;
    }
    if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
        ip.v4 = false;
        // An IPv4-mapped IPv6 address is the IPv4 address.
        static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::equal(mapped, mapped + 12, ip.bytes.begin())) {
            // A fresh address has v4 set and its unused bytes zero, so it equals the same address
            // parsed from dotted form.
            IPAddress v4;
            std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
            return v4;
        }
        return ip;
    }
    return std::nullopt;
}

std::optional<IPPrefix> ParsePrefix(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view addr = text.substr(0, slash);
    const std::string_view len = text.substr(slash + 1);
    if (addr.find(':') == std::string_view::npos && addr.find('.') == std::string_view::npos) return std::nullopt;
    auto ip = ParseIP(addr);
    if (!ip) return std::nullopt;
    // An IPv6 form of an IPv4 address counts in IPv6 bits.
    const bool v6text = addr.find(':') != std::string_view::npos;
    int bits = 0;
    if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
    const auto [ptr, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (ec != std::errc() || ptr != len.data() + len.size()) return std::nullopt;
    if (v6text) {
        if (bits > 128) return std::nullopt;
        if (ip->v4) bits = bits < 96 ? 0 : bits - 96;
    } else if (bits > 32) {
        return std::nullopt;
    }
    return IPPrefix{*ip, bits};
}

// Compares byte by byte under a mask, so host bits set in base do not matter. For /20 two bytes
// count in full and the third under 0xF0; /0 matches each address of the same family.
bool IPPrefix::Contains(const IPAddress& ip) const {
    if (ip.v4 != base.v4) return false;
    int remaining = bits;
    for (std::size_t i = 0; remaining > 0; ++i, remaining -= 8) {
        const std::uint8_t mask = remaining >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - remaining));
        if ((ip.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
    }
    return true;
}

}  // namespace uploader::core
