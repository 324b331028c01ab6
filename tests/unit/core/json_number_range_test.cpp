#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

using uploader::core::ParseJSON;

// A number too large for a double is an error value like any other malformed body, never an exception
// that would turn a client's mistake into a server error.
TEST(JsonNumberRange, NumbersBeyondADoubleAreErrors) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"1e999", "json: cannot unmarshal number 1e999 into Go value of type float64"},
        {"[-1E400]", "json: cannot unmarshal number -1E400 into Go value of type float64"},
        {R"({"expires_in_days": 2e308})", "json: cannot unmarshal number 2e308 into Go value of type float64"},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseJSON(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error().text(), c.error);
    }
    const auto largest = ParseJSON("[1.7976931348623157e308, -1e308, 1e-400]");
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->size(), 3u);
}
