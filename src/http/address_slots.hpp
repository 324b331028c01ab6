#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace uploader::http {

// Counts open connections per client address, so that one address cannot take the connections that
// all others need. Thread-safe.
class AddressSlots {
public:
    using Clock = std::chrono::steady_clock;
    // Told about an address that hit the cap, at most once a minute per address.
    using FullNotice = std::function<void(std::string_view address, int cap)>;

    // cap 0: no limit per address.
    AddressSlots(int cap, FullNotice notice, std::function<Clock::time_point()> now = Clock::now);

    // Takes a slot for address; false when it has cap slots already.
    bool Take(const std::string& address);
    // Gives back a slot that Take granted.
    void Give(const std::string& address);
    // Moves a granted slot to another address (a proxy's connection now names its client); false, with
    // the slot given back, when the new address is full.
    bool Move(const std::string& from, const std::string& to);

private:
    bool takeLocked(const std::string& address, Clock::time_point now, bool& notify);
    void giveLocked(const std::string& address);

    int cap_;
    FullNotice notice_;
    std::function<Clock::time_point()> now_;
    std::mutex mu_;
    std::unordered_map<std::string, int> open_;
    std::unordered_map<std::string, Clock::time_point> noticed_;  // last notice per address
};

}  // namespace uploader::http
