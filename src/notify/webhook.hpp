#pragma once

// Delivers one batch notification to a link owner's web endpoint: a JSON POST signed with
// HMAC-SHA256 of the body under the link's secret.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace uploader::notify {

inline constexpr std::string_view SignatureHeader = "X-Uploader-Signature";

// "sha256=" and the lower-case hex HMAC-SHA256 of body under secret.
std::string Signature(std::string_view secret, std::string_view body);

struct WebhookTarget {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case, IPv6 without brackets
    int port = 0;        // the scheme's default when the URL names none
};

// A webhook URL as the service accepts it: absolute http(s) with a host, no user name or password, at
// most 2048 characters. Errors are texts for the user.
Result<WebhookTarget> ParseWebhookURL(std::string_view url);

class WebhookClient {
public:
    // One limit for the whole request: connecting, sending and reading the answer.
    std::chrono::milliseconds Timeout{10000};

    // Posts body to url. Only a 2xx answer counts as delivered; a redirect is not followed and fails
    // like any other status. At most 64 KiB of the answer are read. stop ends the request early.
    Status Post(const std::string& url, const std::string& body, const std::string& secret, std::int64_t deliveryID,
                std::stop_token stop) const;
};

}  // namespace uploader::notify
