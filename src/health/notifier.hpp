#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace uploader::health {

// Speaks the service manager's notification protocol: one datagram per message, no socket kept open.
class Notifier {
public:
    explicit Notifier(std::string addr) : addr_(std::move(addr)) {}

    bool Enabled() const { return !addr_.empty(); }
    uploader::Status Ready() const { return notify("READY=1"); }
    uploader::Status Stopping() const { return notify("STOPPING=1"); }
    uploader::Status Alive() const { return notify("WATCHDOG=1"); }
    uploader::Status Status(std::string_view text) const { return notify("STATUS=" + std::string(text)); }

    uploader::Status notify(const std::string& message) const;

private:
    std::string addr_;
};

}  // namespace uploader::health
