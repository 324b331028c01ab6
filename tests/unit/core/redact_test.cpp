#include <gtest/gtest.h>

#include "core/redact.hpp"

TEST(RedactURLPassword, HidesThePasswordWhereverItIsGiven) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"postgres://app:geheim@db.example:5432/uploads", "postgres://app:xxxxx@db.example:5432/uploads"},
        {"postgresql://app:p%40ss@db/x?sslmode=require", "postgresql://app:xxxxx@db/x?sslmode=require"},
        {"postgres://app@db/x", "postgres://app@db/x"},
        {"postgres://db/x?user=app&password=geheim&sslmode=verify-full",
         "postgres://db/x?user=app&password=xxxxx&sslmode=verify-full"},
        {"postgres://a:b@db/x?password=c", "postgres://a:xxxxx@db/x?password=xxxxx"},
        {"postgres://db/x?note=a@b:c", "postgres://db/x?note=a@b:c"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(uploader::core::RedactURLPassword(c.in), c.want) << c.in;
}
