#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/net.hpp"
#include "http/message.hpp"

namespace uploader::http {

// Which peers may name the client in a forwarding header, and which header that is.
class ProxyTrust {
public:
    ProxyTrust() = default;
    // Trust is on only when trustProxy is set and header is not empty. An empty trustedProxies list
    // trusts loopback and private ranges; entries that are neither an address nor a CIDR range are skipped.
    static ProxyTrust Make(bool trustProxy, std::string header, const std::vector<std::string>& trustedProxies);

    bool Enabled() const { return enabled_; }
    bool IsTrusted(const core::IPAddress& ip) const;
    // Whether the TCP peer (an address in text form) may name the client.
    bool TrustsPeer(std::string_view peer) const;
    // The peer's address, or, from a trusted peer, the rightmost valid header entry that is not itself
    // a trusted proxy (the leftmost valid entry when all are trusted).
    std::string ClientAddress(std::string_view peer, const Headers& headers) const;
    // TLS on the connection, or a trusted peer whose forwarding headers say https.
    bool IsSecure(bool tls, std::string_view peer, const Headers& headers) const;

private:
    bool enabled_ = false;
    std::string header_;
    std::vector<core::IPPrefix> trusted_;
};

}  // namespace uploader::http
