/*
 * Writes the status line and header fields of a response and compares whole heads as text. A
 * handler's fields are merged with those the server owns: Date, Content-Length and Connection.
 * Fixed fields are a shared block that goes out ahead of a response's own fields until one of them
 * is changed. Since the date varies, headOf masks it before comparing.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/response_head.hpp"

using uploader::http::AppendResponseHead;
using uploader::http::FixedFields;
using uploader::http::Response;

namespace {

// The head with its Date line replaced by a fixed one, so whole heads can be compared.
std::string headOf(const Response& res, unsigned version, bool close) {
    std::string out;
    AppendResponseHead(out, res, version, close);
    // A date set by the handler is left as it is, so the test for that case can check it.
    if (const auto at = out.find("Date: "); at != std::string::npos && !res.headers.Has("Date")) {
        // Replaces up to but not including the line break, so the head's structure stays intact.
        out.replace(at, out.find("\r\n", at) - at, "Date: X");
    }
    return out;
}

Response withBody(int status, std::string body) {
    Response res;
    res.status = status;
    res.SetBody(std::move(body));
    return res;
}

TEST(ResponseHead, FramingFollowsVersionStatusAndClose) {
    struct Case {
        const char* name;
        Response res;
        // Major and minor digit together: 11 is HTTP/1.1 and 10 is HTTP/1.0.
        unsigned version;
        bool close;
        std::string want;
    };
    // Connection is written only where it departs from the version's default: 1.1 stays open
    // unless told close, 1.0 closes unless told keep-alive. Statuses 204 and 304 carry no
    // Content-Length, while an empty 200 states 0. A status without a known phrase gets "status
    // code 460" as its reason.
    const Case cases[] = {
        {"1.1 kept open", withBody(200, "ok"), 11, false, "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 2\r\n\r\n"},
        {"1.1 closed", withBody(200, "ok"), 11, true,
         "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
        {"1.0 kept open", withBody(200, ""), 10, false,
         "HTTP/1.0 200 OK\r\nDate: X\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
        {"1.0 closed", withBody(404, "no"), 10, true, "HTTP/1.0 404 Not Found\r\nDate: X\r\nContent-Length: 2\r\n\r\n"},
        {"204 has no length", withBody(204, ""), 11, false, "HTTP/1.1 204 No Content\r\nDate: X\r\n\r\n"},
        {"304 has no length", withBody(304, ""), 11, false, "HTTP/1.1 304 Not Modified\r\nDate: X\r\n\r\n"},
        {"unknown status", withBody(460, "x"), 11, false,
         "HTTP/1.1 460 status code 460\r\nDate: X\r\nContent-Length: 1\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(headOf(c.res, c.version, c.close), c.want) << c.name;
}

TEST(ResponseHead, HandlerFieldsKeepTheirOrderAndFramingFieldsAreTheServers) {
    Response res = withBody(201, "abc");
    res.headers.Add("Location", "/x");
    // The next three fields are dropped. The length is taken from the body, 3 for "abc", and the
    // close argument overrules the handler's keep-alive. Sending the handler's values would leave
    // the client misjudging where the body ends.
    res.headers.Add("Content-Length", "999");
    res.headers.Add("Connection", "keep-alive");
    res.headers.Add("Transfer-Encoding", "chunked");
    res.headers.Add("Tus-Resumable", "1.0.0");
    EXPECT_EQ(headOf(res, 11, true),
              "HTTP/1.1 201 Created\r\nLocation: /x\r\nTus-Resumable: 1.0.0\r\nDate: X\r\nContent-Length: 3\r\n"
              "Connection: close\r\n\r\n");
}

// The fixed fields go out first as one block; once one of them is changed the others keep their place.
TEST(ResponseHead, FixedFieldsComeFirstAndStayInPlaceWhenOneIsChanged) {
    static const FixedFields fixed({{"X-Frame-Options", "DENY"}, {"Referrer-Policy", "no-referrer"}});
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture anything.
        void (*change)(Response&);
        std::string fields;
    };
    // Set on a fixed name removes the old field and appends the new one at the end, in the
    // caller's spelling: Referrer-Policy, Tus-Resumable, x-frame-options. Add leaves the fixed
    // field alone, so X-Frame-Options then appears twice.
    const Case cases[] = {
        {"unchanged", [](Response&) {}, "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\nTus-Resumable: 1.0.0\r\n"},
        {"other field set", [](Response& r) { r.headers.Set("Tus-Resumable", "2"); },
         "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\nTus-Resumable: 2\r\n"},
        {"fixed field set", [](Response& r) { r.headers.Set("x-frame-options", "SAMEORIGIN"); },
         "Referrer-Policy: no-referrer\r\nTus-Resumable: 1.0.0\r\nx-frame-options: SAMEORIGIN\r\n"},
        {"fixed field removed", [](Response& r) { r.headers.Del("Referrer-Policy"); },
         "X-Frame-Options: DENY\r\nTus-Resumable: 1.0.0\r\n"},
        {"fixed field added again", [](Response& r) { r.headers.Add("X-Frame-Options", "DENY"); },
         "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\nTus-Resumable: 1.0.0\r\nX-Frame-Options: DENY\r\n"},
    };
    for (const auto& c : cases) {
        // A 204 is used so that no Content-Length line mixes with the fields under test.
        Response res = withBody(204, "");
        res.headers.UseFixed(fixed);
        res.headers.Add("Tus-Resumable", "1.0.0");
        c.change(res);
        EXPECT_EQ(headOf(res, 11, false), "HTTP/1.1 204 No Content\r\n" + c.fields + "Date: X\r\n\r\n") << c.name;
    }
}

TEST(ResponseHead, FixedFieldsAreReadLikeOthers) {
    static const FixedFields fixed({{"X-Frame-Options", "DENY"}, {"Referrer-Policy", "no-referrer"}});
    Response res;
    EXPECT_TRUE(res.headers.Empty());
    res.headers.UseFixed(fixed);
    EXPECT_FALSE(res.headers.Empty());
    // All lists only the response's own fields, so it stays empty although Empty, Get and Has take
    // the fixed block into account. Code that walks All alone would miss the fixed ones.
    EXPECT_TRUE(res.headers.All().empty());
    EXPECT_EQ(res.headers.Get("x-frame-options"), "DENY");
    EXPECT_TRUE(res.headers.Has("X-FRAME-OPTIONS"));
    EXPECT_FALSE(res.headers.Has("Tus-Resumable"));
    res.headers.Set("X-Frame-Options", "SAMEORIGIN");
    // Changing one fixed field detaches the block; the remaining ones must still be found
    // afterwards, as the Referrer-Policy check shows.
    EXPECT_EQ(res.headers.Fixed(), nullptr);
    EXPECT_EQ(res.headers.Get("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(res.headers.Get("Referrer-Policy"), "no-referrer");
}

TEST(ResponseHead, KeepsAHandlersDateAndCannotBeSplitByAValue) {
    Response res = withBody(200, "");
    res.headers.Add("Date", "Mon, 02 Jan 2006 15:04:05 GMT");
    // CR and LF each become one space, so "a\r\nSet-Cookie" turns into "a  Set-Cookie" with two
    // spaces and the value stays on a single line.
    res.headers.Add("X-Name", "a\r\nSet-Cookie: evil\nb");
    EXPECT_EQ(headOf(res, 11, false),
              "HTTP/1.1 200 OK\r\nDate: Mon, 02 Jan 2006 15:04:05 GMT\r\nX-Name: a  Set-Cookie: evil b\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST(ResponseHead, DateIsTheCurrentHTTPDate) {
    std::string out;
    AppendResponseHead(out, withBody(200, ""), 11, false);
    const auto at = out.find("Date: ");
    ASSERT_NE(at, std::string::npos);
    // The 6 skips "Date: " itself, leaving only the value.
    const std::string date = out.substr(at + 6, out.find("\r\n", at) - at - 6);
    // The value depends on the clock, so only its shape is checked: "Mon, 02 Jan 2006 15:04:05
    // GMT" has 29 characters, and the day and month keep a fixed width.
    EXPECT_EQ(date.size(), 29U) << date;
    EXPECT_TRUE(date.ends_with(" GMT")) << date;
}

}  // namespace
