#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uploader::core {

// An IPv4 or IPv6 address.
struct IPAddress {
    bool v4 = true;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

    std::string String() const;  // dotted quad or compressed IPv6
    friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// An address range in CIDR form.
struct IPPrefix {
    IPAddress base;
    int bits = 0;
    bool Contains(const IPAddress& ip) const;
};

std::optional<IPAddress> ParseIP(std::string_view text);
std::optional<IPPrefix> ParsePrefix(std::string_view text);  // "address/bits"

}  // namespace uploader::core
