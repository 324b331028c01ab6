/*
 * Counts the slots held per client address and refuses more than a cap, reporting refusals through
 * a callback. The fixture supplies cap, callback and clock, so tests move time by changing now.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/address_slots.hpp"

namespace {

using namespace std::chrono_literals;
using uploader::http::AddressSlots;

class AddressSlotsTest : public ::testing::Test {
protected:
    AddressSlots::Clock::time_point now{};
    std::vector<std::string> notices;
    // Declared last because its callbacks use now and notices.
    AddressSlots slots{2, [this](std::string_view a, int) { notices.emplace_back(a); }, [this] { return now; }};
};

TEST_F(AddressSlotsTest, CapsEachAddressOnItsOwn) {
    EXPECT_TRUE(slots.Take("a"));
    EXPECT_TRUE(slots.Take("a"));
    EXPECT_FALSE(slots.Take("a"));
    EXPECT_TRUE(slots.Take("b"));
    slots.Give("a");
    EXPECT_TRUE(slots.Take("a"));
}

TEST_F(AddressSlotsTest, NoticesOncePerAddressAndMinute) {
    slots.Take("a");
    slots.Take("a");
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(slots.Take("a"));
    EXPECT_EQ(notices, std::vector<std::string>{"a"});
    // Five refusals at one instant gave one notice; 61 seconds later the address may be reported
    // again.
    now += 61s;
    EXPECT_FALSE(slots.Take("a"));
    EXPECT_EQ(notices.size(), 2u);
}

TEST_F(AddressSlotsTest, MoveFollowsTheClientAProxyNames) {
    slots.Take("proxy-client-1");
    slots.Take("c");
    slots.Take("c");
    // A connection that named client 1 now names c, which is full: its slot is given back.
    EXPECT_FALSE(slots.Move("proxy-client-1", "c"));
    // Two successful takes prove the failed move released the old slot, so the caller must not
    // give it back again.
    EXPECT_TRUE(slots.Take("proxy-client-1"));
    EXPECT_TRUE(slots.Take("proxy-client-1"));
    EXPECT_FALSE(slots.Take("proxy-client-1"));
    // Moving to the same address keeps the slot.
    EXPECT_TRUE(slots.Move("c", "c"));
    EXPECT_FALSE(slots.Take("c"));
}

TEST(AddressSlots, CapZeroMeansNoLimit) {
    AddressSlots slots(0, nullptr);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(slots.Take("a"));
}

}  // namespace
