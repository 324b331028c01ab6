#include <gtest/gtest.h>

#include "core/json.hpp"

using uploader::core::EncodeJSON;
using uploader::core::Json;
using uploader::core::JsonFields;
using uploader::core::ParseJSON;

TEST(EncodeJSON, EscapesLikeGo) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
        {std::string("\x01", 1), R"("\u0001")"},
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"bad\xff" "byte", R"("bad\ufffdbyte")"},
        {"grüß—", "\"grüß—\""},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeJSON(Json(c.in)), c.want) << c.in;
}

TEST(EncodeJSON, IndentsWithTwoBlanksAndKeepsOrder) {
    Json j = Json::object();
    j["b"] = 1;
    j["a"] = Json::array();
    j["c"] = Json::object();
    j["d"] = {"x", true};
    EXPECT_EQ(EncodeJSON(j), R"({"b":1,"a":[],"c":{},"d":["x",true]})");
    EXPECT_EQ(EncodeJSON(j, 2), "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {},\n  \"d\": [\n    \"x\",\n    true\n  ]\n}");
}

TEST(ParseJSON, RejectsMalformedInputAndTrailingData) {
    EXPECT_TRUE(ParseJSON(R"({"a":1})"));
    EXPECT_EQ(ParseJSON("").error().text(), "unexpected end of JSON input");
    EXPECT_EQ(ParseJSON("{\"a\":").error().text(), "unexpected end of JSON input");
    EXPECT_FALSE(ParseJSON("{} x"));
    EXPECT_FALSE(ParseJSON("{broken"));
}

TEST(JsonFields, DecodesLikeGo) {
    const auto j = *ParseJSON(R"({"PORT": 9090, "Host": null, "name": "x", "unknown": 1, "flag": true, "list": ["a"]})");
    const JsonFields f(j, "config.Config");
    std::int64_t port = 1;
    std::string host = "keep", name;
    bool flag = false;
    std::vector<std::string> list;
    ASSERT_TRUE(f.Read("port", port));
    ASSERT_TRUE(f.Read("host", host));
    ASSERT_TRUE(f.Read("name", name));
    ASSERT_TRUE(f.Read("flag", flag));
    ASSERT_TRUE(f.Read("list", list));
    EXPECT_EQ(port, 9090);
    EXPECT_EQ(host, "keep") << "null leaves the value";
    EXPECT_EQ(name, "x");
    EXPECT_TRUE(flag);
    EXPECT_EQ(list, std::vector<std::string>{"a"});
}

TEST(JsonFields, TypeErrorsNameTheField) {
    const struct {
        std::string doc, error;
    } cases[] = {
        {R"({"port":"8080"})", "json: cannot unmarshal string into Go struct field config.Config.port of type int64"},
        {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into Go struct field config.Config.port of type int64"},
        {R"({"port":1e3})", "json: cannot unmarshal number 1000.0 into Go struct field config.Config.port of type int64"},
        {R"({"port":18446744073709551615})",
         "json: cannot unmarshal number 18446744073709551615 into Go struct field config.Config.port of type int64"},
    };
    for (const auto& c : cases) {
        const auto j = *ParseJSON(c.doc);
        std::int64_t port = 0;
        const auto r = JsonFields(j, "config.Config").Read("port", port);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().text(), c.error);
    }
    const auto j = *ParseJSON(R"({"host":5,"list":"x"})");
    std::string host;
    std::vector<std::string> list;
    EXPECT_FALSE(JsonFields(j, "config.Config").Read("host", host));
    EXPECT_FALSE(JsonFields(j, "config.Config").Read("list", list));
    EXPECT_FALSE(JsonFields(Json::array(), "config.Config").CheckObject());
}
