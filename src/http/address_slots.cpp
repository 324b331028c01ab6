#include "http/address_slots.hpp"

#include <cassert>

namespace uploader::http {

namespace {

constexpr auto kNoticeEvery = std::chrono::minutes(1);

}  // namespace

AddressSlots::AddressSlots(int cap, FullNotice notice, std::function<Clock::time_point()> now)
    : cap_(cap), notice_(std::move(notice)), now_(std::move(now)) {}

bool AddressSlots::takeLocked(const std::string& address, Clock::time_point now, bool& notify) {
    int& open = open_[address];
    if (cap_ <= 0 || open < cap_) {
        ++open;
        return true;
    }
    const auto last = noticed_.find(address);
    if (last == noticed_.end() || now - last->second >= kNoticeEvery) {
        noticed_[address] = now;
        notify = true;
    }
    // Old notices are forgotten as they expire, so the map stays as small as the set of current offenders.
    if (noticed_.size() > 1024) {
        std::erase_if(noticed_, [&](const auto& entry) { return now - entry.second >= kNoticeEvery; });
    }
    return false;
}

// Only slots that Take granted come back, so an address's count never drops below zero.
void AddressSlots::giveLocked(const std::string& address) {
    const auto it = open_.find(address);
    assert(it != open_.end() && it->second > 0);
    if (it == open_.end()) return;
    if (--it->second <= 0) open_.erase(it);
}

bool AddressSlots::Take(const std::string& address) {
    bool notify = false;
    bool taken = false;
    {
        const std::lock_guard lock(mu_);
        taken = takeLocked(address, now_(), notify);
    }
    if (notify && notice_) notice_(address, cap_);
    return taken;
}

void AddressSlots::Give(const std::string& address) {
    const std::lock_guard lock(mu_);
    giveLocked(address);
}

bool AddressSlots::Move(const std::string& from, const std::string& to) {
    if (from == to) return true;
    bool notify = false;
    bool taken = false;
    {
        const std::lock_guard lock(mu_);
        giveLocked(from);
        taken = takeLocked(to, now_(), notify);
    }
    if (notify && notice_) notice_(to, cap_);
    return taken;
}

}  // namespace uploader::http
