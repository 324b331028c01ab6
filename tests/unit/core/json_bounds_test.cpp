/*
 * Tests the JSON parser at its edges: nesting depth, repeated keys, very wide documents and the
 * texts of its errors. Small builders generate the documents, and a strict tree comparison sets
 * the parser's result against the library's own parse. A last test checks the keyed hash against
 * known vectors.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "core/keyed_hash.hpp"

using uploader::core::Json;
using uploader::core::ParseJSON;

namespace {

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// inner wrapped in `levels` containers: "[" ... "]" or {"a": ... }, or the two alternating.
std::string nest(std::size_t levels, std::string_view inner, char kind) {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
        // Kind 'm' starts with an array at the outermost level and then alternates: two levels
        // around "1" give [{"a":1}].
        const bool array = kind == '[' || (kind == 'm' && i % 2 == 0);
        open += array ? "[" : "{\"a\":";
        // Closing marks go in at the front, so they mirror the opening ones. This moves the whole
        // string each time, which is fine for the few levels asked for here; the documents with
        // 100000 levels are built without this function.
        close.insert(0, array ? "]" : "}");
    }
    return open + std::string(inner) + close;
}

// Every numbered pair ends with a comma, so tail must hold at least one member, or the document
// would end in a stray comma. For n = 2 the result is {"k0":0,"k1":1, then the tail and the
// closing brace.
std::string manyKeys(std::size_t n, std::string_view tail) {
    std::string out = "{";
    for (std::size_t i = 0; i < n; ++i) out += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return out + std::string(tail) + "}";
}

// Same value, same kinds of number, same key order.
bool sameTree(const Json& a, const Json& b) {
    // The library's == takes 1 and 1.0 as equal, so the types are compared first. Equal sizes also
    // let the loops below walk both trees in step without running past the end of one.
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        auto i = a.items().begin();
        for (const auto& [key, value] : b.items()) {
            if (i.key() != key || !sameTree(i.value(), value)) return false;
            ++i;
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameTree(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace

TEST(ParseJSONBounds, RefusesNestingBeyond64Levels) {
    const std::string deepTail = "{\"username\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"password\":\"x\"}";
    // The objects need one wrapper fewer than the arrays for the same depth: the innermost wrapper
    // must have a value, and the "{}" put there is itself a level, so 63 wrappers make 64. The
    // rows with siblings show that closing a container gives its level back, since three runs down
    // to level 64 still pass.
    const struct {
        std::string name, doc;
        bool ok;
    } cases[] = {
        {"64 arrays", nest(64, "", '['), true},
        {"65 arrays", nest(65, "", '['), false},
        {"64 objects", nest(63, "{}", '{'), true},
        {"65 objects", nest(64, "{}", '{'), false},
        {"64 mixed around a scalar", nest(64, "1", 'm'), true},
        {"65 mixed around a scalar", nest(65, "1", 'm'), false},
        {"64 levels three times in a row", "[" + repeat(nest(63, "", '[') + ",", 3) + "0]", true},
        {"65th level after closed siblings", "[" + repeat(nest(63, "", '[') + ",", 3) + nest(64, "", '[') + "]", false},
        {"100000 levels, then another key", deepTail, false},
        {"100000 levels, never closed", std::string(100000, '['), false},
        {"100000 objects, never closed", repeat("{\"a\":", 100000), false},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseJSON(c.doc);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
        // EXPECT does not stop the test, so the error is read only if there is one; a document
        // wrongly accepted has none.
        if (!c.ok && !parsed) {
            EXPECT_EQ(parsed.error().text(), "exceeded max depth") << c.name;
        }
    }
}

TEST(ParseJSONBounds, BuildsWhatTheLibraryParseBuilds) {
    // The library's own parse is the reference for values, number kinds, key order and repeated keys.
    const std::string cases[] = {
        "null", "true", "0", "-1", "18446744073709551615", "-9223372036854775808", "1.5e300", "\"\\u00e9\\n\"",
        "[]", "{}", "[[],{},[[]],{\"a\":{}}]",
        R"({"b":1,"a":[1,-2,3.5,"x",null,false],"c":{"d":{"e":[{"f":[]}]}}})",
        R"({"a":1,"b":2,"a":3})",
        R"({"a":1,"a":2,"a":3,"b":{"a":1,"a":[2]},"a":4})",
        R"([{"x":1,"x":2},{"x":3},{"y":[{"x":4,"x":5}],"y":6}])",
        R"({"":1,"":2,"k":{"":3}})",
        manyKeys(40, R"("k3":"again","k39":"last","k0":[1],"k3":"third")"),
        "[" + manyKeys(20, R"("k1":{"k1":1,"k1":2})") + "," + manyKeys(17, R"("k16":0)") + "]",
    };
    for (const auto& doc : cases) {
        const auto parsed = ParseJSON(doc);
        ASSERT_TRUE(parsed.has_value()) << doc;
        // For {"a":1,"b":2,"a":3} both parses must give a = 3 before b = 2: a repeated key keeps
        // its first place and takes the last value.
        EXPECT_TRUE(sameTree(*parsed, Json::parse(doc))) << doc << "\n got " << parsed->dump();
    }
}

TEST(ParseJSONBounds, ManyKeysKeepOrderAndTheLastOfRepeatedKeys) {
    constexpr std::size_t n = 200000;
    const auto parsed = ParseJSON(manyKeys(n, R"("k7":"seven","username":"a","k199999":"end","password":"b","k7":7.5)"));
    ASSERT_TRUE(parsed.has_value());
    // The tail has five members, but k7 (twice) and k199999 already exist, so only username and
    // password add to the count.
    ASSERT_EQ(parsed->size(), n + 2);
    // The members are read by position, which shows their order and avoids a lookup by key, a
    // linear search in the library's ordered map.
    const auto* members = parsed->get_ref<const Json::object_t&>().data();
    // The positions 7 and n - 1 are left out here because the tail overwrites their values; they
    // are checked separately below.
    for (const std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{12345}, n - 2}) {
        EXPECT_EQ(members[i].first, "k" + std::to_string(i));
        EXPECT_EQ(members[i].second, i);
    }
    EXPECT_EQ(members[7].first, "k7");
    EXPECT_EQ(members[7].second, 7.5);
    EXPECT_EQ(members[n - 1].first, "k199999");
    EXPECT_EQ(members[n - 1].second, "end");
    EXPECT_EQ(members[n].first, "username");
    EXPECT_EQ(members[n + 1].first, "password");
}

TEST(ParseJSONBounds, WideShapesParse) {
    const struct {
        std::string name, doc;
        std::size_t size;
    } cases[] = {
        {"a million items", "[" + repeat("1,", 999999) + "1]", 1000000},
        {"a million empty arrays", "[" + repeat("[],", 999999) + "[]]", 1000000},
        {"objects with one key twice", "[" + repeat(R"({"a":1,"a":[2]},)", 99999) + "{}]", 100000},
        {"one key 100000 times", "{" + repeat(R"("a":[1],)", 99999) + R"("a":2})", 1},
        {"a long string", "\"" + std::string(8 << 20, 'x') + "\"", 8u << 20},
        {"wide object at depth 64", nest(63, manyKeys(50000, "\"z\":0"), '['), 1},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseJSON(c.doc);
        ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().text();
        // The library reports size 1 for a string value, so its length is taken from the string
        // itself.
        const std::size_t size = parsed->is_string() ? parsed->get_ref<const std::string&>().size() : parsed->size();
        EXPECT_EQ(size, c.size) << c.name;
    }
}

// Offsets count from 1 and include the offending byte: in "{broken" the 'b' is the second byte,
// hence offset 2. The first fault met wins: 1e999 is reported although its document also breaks
// off, and 70 open arrays fail for depth before the 'x' inside is reached.
TEST(ParseJSONBounds, ErrorTextsNameTheOffendingByte) {
    const struct {
        std::string doc, error;
    } cases[] = {
        {"", "unexpected end of JSON input"},
        {"   ", "unexpected end of JSON input"},
        {R"({"a":[1,2)", "unexpected end of JSON input"},
        {"{broken", "invalid character 'b' at offset 2"},
        {R"({"a":1} x)", "invalid character 'x' at offset 9"},
        {"[1,]", "invalid character ']' at offset 4"},
        {"{\"a\":\x01}", "invalid character '\\x01' at offset 6"},
        {R"({"a":1e999,"b":[)", "json: cannot unmarshal number 1e999 into Go value of type float64"},
        {nest(10, "1e999", 'm'), "json: cannot unmarshal number 1e999 into Go value of type float64"},
        {nest(70, "x", '['), "exceeded max depth"},
        {nest(5, "x", '['), "invalid character 'x' at offset 6"},
        // nlohmann reads a NUL byte as the end of the text; after a whole value it is trailing data.
        {std::string("{\"a\":1} \0x", 10), "invalid character '\\x00' at offset 9"},
        {std::string("[\0]", 3), "invalid character '\\x00' at offset 2"},
        {std::string("\0", 1), "invalid character '\\x00' at offset 1"},
    };
    // Documents with a NUL carry an explicit length in the table, since a plain literal would be
    // cut at that byte.
    for (const auto& c : cases) {
        const auto parsed = ParseJSON(c.doc);
        ASSERT_FALSE(parsed.has_value()) << c.doc;
        EXPECT_EQ(parsed.error().text(), c.error) << c.doc;
    }
}

TEST(SipHash24, MatchesTheReferenceVectors) {
    // Key 00 01 .. 0f; messages 00 01 .. of length 0 and 15 (from the SipHash paper and its code).
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    std::string fifteen;
    for (char c = 0; c < 15; ++c) fifteen += c;
    // SipHash works on words of eight bytes: the empty message has just the final block, while
    // fifteen bytes give one full word and seven left over, the longest remainder.
    EXPECT_EQ(uploader::core::SipHash24(k0, k1, ""), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(uploader::core::SipHash24(k0, k1, fifteen), 0xa129ca6149be45e5ULL);
}
