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

TEST(RedactPasswordIn, MasksTheURLsPasswordsInAMessage) {
    const struct {
        const char* text;
        const char* url;
        const char* want;
    } cases[] = {
        {R"(invalid percent-encoded token: "g%zzheim")", "postgres://app:g%zzheim@db/x",
         R"(invalid percent-encoded token: "xxxxx")"},
        {"geheim and geheim again, c too", "postgres://a:geheim@db/x?password=c",
         "xxxxx and xxxxx again, xxxxx too"},
        {"nothing secret: app@db", "postgres://app@db/x", "nothing secret: app@db"},
        {"empty password stays out: a:@db", "postgres://a:@db/x", "empty password stays out: a:@db"},
    };
    for (const auto& c : cases) EXPECT_EQ(uploader::core::RedactPasswordIn(c.text, c.url), c.want) << c.text;
}
