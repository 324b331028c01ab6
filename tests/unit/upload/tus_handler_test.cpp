/*
 * Drives the upload endpoint through the tus protocol: discovery, creation, appending, deferred
 * length, termination and concatenation, with the refusals belonging to each. Requests go through
 * the fixture's application, so routing and streaming take part. Checks combine status codes,
 * headers and the bytes on disk, because a refused request must leave the stored data and the
 * offset as they were. The last test moves uploads past the point where a flush starts in the
 * background and repeats the same checks there.
 */
#include "upload/tus_handler.hpp"

#include <filesystem>
#include <thread>

#include "test_support/capture.hpp"
#include "upload/tus_fixture.hpp"

namespace uploader::upload::testsupport {

namespace {

class Tus : public TusFixture {
protected:
    // Builds with default options. A test that changes them has to call build() again, as the
    // handler already exists by then.
    void SetUp() override { build(); }
};

TEST_F(Tus, OptionsAdvertisesTheProtocol) {
    // Sent without a version header: a client asks here to learn which versions there are.
    auto res = call("OPTIONS", "/api/v1/upload/tus/");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Tus-Resumable"), "1.0.0");
    EXPECT_EQ(res.headers.Get("Tus-Version"), "1.0.0");
    EXPECT_EQ(res.headers.Get("Tus-Extension"), "creation,creation-with-upload,termination,concatenation,creation-defer-length,checksum,expiration");
    // No limit is configured, and its absence is shown by leaving the header out.
    EXPECT_FALSE(res.headers.Has("Tus-Max-Size"));
}

TEST_F(Tus, MaxSizeIsAdvertisedAndEnforced) {
    options.maxSize = 1000;
    build();
    EXPECT_EQ(call("OPTIONS", "/api/v1/upload/tus").headers.Get("Tus-Max-Size"), "1000");
    // The limit is inclusive: 1000 bytes pass and 1001 do not.
    EXPECT_EQ(call("POST", "/api/v1/upload/tus", tus({{"Upload-Length", "1000"}})).status, 201);
    auto res = call("POST", "/api/v1/upload/tus", tus({{"Upload-Length", "1001"}}));
    EXPECT_EQ(res.status, 413);
    // Refusals carry the version header too.
    EXPECT_EQ(res.headers.Get("Tus-Resumable"), "1.0.0");
}

TEST_F(Tus, UnsupportedVersionIs412WithTusVersion) {
    for (const char* v : {"0.2.2", ""}) {
        HeaderList h{{"Upload-Length", "5"}};
        // The empty entry means the header is left out, so an unknown version and a missing one
        // get the same answer.
        if (*v != '\0') h.push_back({"Tus-Resumable", v});
        auto res = call("POST", "/api/v1/upload/tus/", h);
        EXPECT_EQ(res.status, 412) << v;
        EXPECT_EQ(res.headers.Get("Tus-Version"), "1.0.0");
        EXPECT_EQ(res.headers.Get("Tus-Resumable"), "1.0.0");
    }
}

TEST_F(Tus, CreationHeadersAreChecked) {
    // Exactly one of length and deferral has to be given, and "1" is the only accepted value for
    // deferral. The length has to be plain digits: a sign is refused, and a number beyond 64 bits
    // gives 400 rather than a wrapped size.
    const std::pair<HeaderList, int> cases[] = {
        {{{"Upload-Length", "5"}}, 201},
        {{{"Upload-Defer-Length", "1"}}, 201},
        {{}, 400},
        {{{"Upload-Length", "5"}, {"Upload-Defer-Length", "1"}}, 400},
        {{{"Upload-Defer-Length", "2"}}, 400},
        {{{"Upload-Length", "-1"}}, 400},
        {{{"Upload-Length", "+5"}}, 400},
        {{{"Upload-Length", "abc"}}, 400},
        {{{"Upload-Length", "99999999999999999999"}}, 400},
        {{{"Upload-Length", "5"}, {"Upload-Metadata", "name !!"}}, 400},
        {{{"Upload-Length", "5"}, {"Upload-Concat", "whole"}}, 400},
    };
    for (const auto& [headers, want] : cases) {
        auto res = call("POST", "/api/v1/upload/tus/", tus(headers));
        // One row has no headers, and back() on an empty list would be undefined.
        EXPECT_EQ(res.status, want) << (headers.empty() ? "" : headers.back().first + ": " + headers.back().second);
    }
    EXPECT_EQ(call("POST", "/api/v1/upload/tus", tus({{"Upload-Length", "1"}})).status, 201);  // without the slash
}

TEST_F(Tus, CreateHeadPatchRoundTrip) {
    auto res = call("POST", "/api/v1/upload/tus/", tus({{"Upload-Length", "11"}, {"Upload-Metadata", "filename YS50eHQ=,flag"}}));
    ASSERT_EQ(res.status, 201);
    const std::string loc(res.headers.Get("Location"));
    // Absolute, with the host taken from the request's Host header.
    EXPECT_TRUE(loc.starts_with("http://up.example:8080/api/v1/upload/tus/")) << loc;
    const std::string id = loc.substr(loc.rfind('/') + 1);
    EXPECT_TRUE(IsUploadID(id));

    auto head = call("HEAD", "/api/v1/upload/tus/" + id, tus());
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.Get("Upload-Offset"), "0");
    EXPECT_EQ(head.headers.Get("Upload-Length"), "11");
    // The same text as sent at creation, with the key without a value still bare.
    EXPECT_EQ(head.headers.Get("Upload-Metadata"), "filename YS50eHQ=,flag");
    EXPECT_EQ(head.headers.Get("Cache-Control"), "no-store");

    auto p1 = patch(id, 0, "hello ");
    EXPECT_EQ(p1.status, 204);
    // The answer names the new offset, which the next piece has to start at: "hello " is 6 bytes,
    // and "world" then ends at 11.
    EXPECT_EQ(p1.headers.Get("Upload-Offset"), "6");
    auto p2 = patch(id + "/", 6, "world");  // a trailing slash passes the guard
    EXPECT_EQ(p2.status, 204);
    EXPECT_EQ(p2.headers.Get("Upload-Offset"), "11");
    EXPECT_EQ(data(id), "hello world");
    EXPECT_EQ(call("HEAD", "/api/v1/upload/tus/" + id, tus()).headers.Get("Upload-Offset"), "11");
}

TEST_F(Tus, PatchRefusals) {
    const std::string id = create({{"Upload-Length", "4"}});
    // Two of four bytes are stored, so 2 is the one offset the rows below could continue from.
    EXPECT_EQ(patch(id, 0, "ab").status, 204);
    struct Case {
        HeaderList headers;
        std::string body;
        int want;
    };
    // The rows run against the same upload and rely on each refusal leaving it at offset 2. "cde"
    // would end at 2 + 3 = 5, above the declared 4. The last row tries to declare a length for an
    // upload that already has one.
    const Case cases[] = {
        {tus({{"Content-Type", "text/plain"}, {"Upload-Offset", "2"}}), "cd", 415},
        {octets({{"Upload-Offset", "0"}}), "cd", 409},
        {octets({{"Upload-Offset", "3"}}), "cd", 409},
        {octets({{"Upload-Offset", "-2"}}), "cd", 400},
        {octets({{"Upload-Offset", "x"}}), "cd", 400},
        {octets(), "cd", 400},
        {octets({{"Upload-Offset", "2"}}), "cde", 413},  // longer than declared
        {octets({{"Upload-Offset", "2"}, {"Upload-Length", "9"}}), "cd", 400},
    };
    for (const auto& c : cases) {
        auto res = call("PATCH", "/api/v1/upload/tus/" + id, c.headers, c.body);
        EXPECT_EQ(res.status, c.want) << c.headers.back().first << "=" << c.headers.back().second;
    }
    EXPECT_EQ(data(id), "ab");  // nothing written past a refusal
    // A well-formed ID that no upload has passes the ID check and is refused for not being found.
    EXPECT_EQ(call("PATCH", "/api/v1/upload/tus/" + *randomID(), octets({{"Upload-Offset", "0"}}), "x").status, 404);
}

TEST_F(Tus, EmptyPatchKeepsTheOffset) {
    const std::string id = create({{"Upload-Length", "4"}});
    auto res = patch(id, 0, "");
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.headers.Get("Upload-Offset"), "0");
}

TEST_F(Tus, DeferredLengthIsSetOnce) {
    const std::string id = create({{"Upload-Defer-Length", "1"}});
    auto head = call("HEAD", "/api/v1/upload/tus/" + id, tus());
    EXPECT_EQ(head.headers.Get("Upload-Defer-Length"), "1");
    EXPECT_FALSE(head.headers.Has("Upload-Length"));
    EXPECT_EQ(patch(id, 0, "abc").status, 204);
    // Three bytes are stored, so a length of 2 is impossible. The refusal must store neither the
    // length nor the "d", since the next request continues at 3 and declares 5.
    EXPECT_EQ(patch(id, 3, "d", {{"Upload-Length", "2"}}).status, 400);  // below what is stored
    EXPECT_EQ(patch(id, 3, "de", {{"Upload-Length", "5"}}).status, 204);
    head = call("HEAD", "/api/v1/upload/tus/" + id, tus());
    EXPECT_EQ(head.headers.Get("Upload-Length"), "5");
    EXPECT_FALSE(head.headers.Has("Upload-Defer-Length"));
    // The length is settled at 5 by now; a different one is refused even though no bytes come with
    // it.
    EXPECT_EQ(patch(id, 5, "", {{"Upload-Length", "6"}}).status, 400);
}

TEST_F(Tus, CreationWithUpload) {
    // The creation request brings the first 5 of 10 bytes itself, and its answer reports the
    // offset as a PATCH would.
    auto res = call("POST", "/api/v1/upload/tus/", octets({{"Upload-Length", "10"}}), "12345");
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.headers.Get("Upload-Offset"), "5");
    const std::string loc(res.headers.Get("Location"));
    EXPECT_EQ(data(loc.substr(loc.rfind('/') + 1)), "12345");
}

TEST_F(Tus, TerminationRemovesBothFiles) {
    const std::string id = create({{"Upload-Length", "3"}});
    EXPECT_EQ(call("DELETE", "/api/v1/upload/tus/" + id, tus()).status, 204);
    EXPECT_FALSE(std::filesystem::exists(handler->Store().DataPath(id)));
    EXPECT_FALSE(std::filesystem::exists(handler->Store().InfoPath(id)));
    // Nothing remembers a terminated upload: it answers like an ID that was never given out, also
    // to a second DELETE.
    EXPECT_EQ(call("HEAD", "/api/v1/upload/tus/" + id, tus()).status, 404);
    EXPECT_EQ(call("DELETE", "/api/v1/upload/tus/" + id, tus()).status, 404);
}

TEST_F(Tus, DownloadsAndOtherMethodsAreRefused) {
    const std::string id = create({{"Upload-Length", "3"}});
    EXPECT_EQ(call("GET", "/api/v1/upload/tus/" + id, tus()).status, 405);
    // Creation belongs to the collection path, so POST on an existing upload is refused like a
    // download.
    EXPECT_EQ(call("POST", "/api/v1/upload/tus/" + id, tus()).status, 405);
    EXPECT_EQ(call("PUT", "/api/v1/upload/tus/", tus()).status, 405);
}

TEST_F(Tus, IdGuardRefusesForeignIds) {
    uploader::testing::Capture out;
    // The logger writes to the capture's descriptor, so out has to be declared first and outlive
    // it.
    logging::Logger logger(logging::Level::Info, out.Fd());
    options.logger = &logger;
    build();
    // Has the right length and is wrong in its case alone; shortId has the right letters and is
    // one short of 32.
    const std::string upper = "ABCDEF0123456789ABCDEF0123456789";
    const std::string shortId(31, 'a');
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"PATCH", "/api/v1/upload/tus/x"}, {"HEAD", "/api/v1/upload/tus/" + upper}, {"HEAD", "/api/v1/upload/tus/" + shortId},
             {"GET", "/api/v1/upload/tus/..%2f..%2fetc"}}) {
        // A client's claim of another address has no effect: the address the server saw is logged.
        auto res = call(method, path, tus({{"X-Uploader-Client-IP", "203.0.113.9"}}));
        EXPECT_EQ(res.status, 404) << path;
        EXPECT_EQ(res.body, "not found\n");
        EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
        // The path is logged as the client sent it, with "%2f" still encoded.
        EXPECT_NE(out.Text().find("ip=127.0.0.1 path=" + path), std::string::npos) << out.Text();
        EXPECT_EQ(out.Text().find("203.0.113.9"), std::string::npos) << out.Text();
    }
}

TEST_F(Tus, ConcatenationAssemblesPartials) {
    const std::string a = create({{"Upload-Length", "3"}, {"Upload-Concat", "partial"}});
    const std::string b = create({{"Upload-Length", "2"}, {"Upload-Concat", "partial"}});
    EXPECT_EQ(call("HEAD", "/api/v1/upload/tus/" + a, tus()).headers.Get("Upload-Concat"), "partial");
    ASSERT_EQ(patch(a, 0, "abc").status, 204);
    // A final upload needs complete partials.
    EXPECT_EQ(call("POST", "/api/v1/upload/tus/", tus({{"Upload-Concat", "final;/api/v1/upload/tus/" + a + " /api/v1/upload/tus/" + b}})).status, 400);
    ASSERT_EQ(patch(b, 0, "de").status, 204);
    // Parts may be named by absolute or relative address, and are joined in the order listed: b,
    // then a.
    const std::string f = create({{"Upload-Concat", "final;http://up.example:8080/api/v1/upload/tus/" + b + " /api/v1/upload/tus/" + a}});
    EXPECT_EQ(data(f), "deabc");
    auto head = call("HEAD", "/api/v1/upload/tus/" + f, tus());
    EXPECT_EQ(head.headers.Get("Upload-Length"), "5");
    EXPECT_EQ(head.headers.Get("Upload-Offset"), "5");
    // The parts are reported back in their listed order, with absolute addresses.
    EXPECT_TRUE(head.headers.Get("Upload-Concat").starts_with("final;http://up.example:8080/api/v1/upload/tus/" + b + " "));
    // A final upload takes its content from its parts, so appending is forbidden even at the
    // correct offset.
    EXPECT_EQ(patch(f, 5, "x").status, 403);
    // With length 0 this upload is complete at once, so the refusal below can only be due to its
    // not having been created as partial.
    const std::string plainId = create({{"Upload-Length", "0"}});
    EXPECT_EQ(call("POST", "/api/v1/upload/tus/", tus({{"Upload-Concat", "final;/api/v1/upload/tus/" + plainId}})).status, 400);
    EXPECT_EQ(call("POST", "/api/v1/upload/tus/", tus({{"Upload-Concat", "final;"}})).status, 400);
}

TEST_F(Tus, FinalAboveMaxSizeIs413) {
    options.maxSize = 4;
    build();
    const std::string a = create({{"Upload-Length", "3"}, {"Upload-Concat", "partial"}});
    const std::string b = create({{"Upload-Length", "3"}, {"Upload-Concat", "partial"}});
    ASSERT_EQ(patch(a, 0, "abc").status, 204);
    ASSERT_EQ(patch(b, 0, "def").status, 204);
    // Each part of 3 bytes is within the limit of 4, but together they make 6. The sum has to be
    // checked here, as no single creation would exceed the limit.
    EXPECT_EQ(call("POST", "/api/v1/upload/tus/", tus({{"Upload-Concat", "final;/x/" + a + " /x/" + b}})).status, 413);
}

// Data is flushed every 64 MiB beside the requests, past their answers: requests after a crossing, a
// termination while a flush may run, and the handler going away must all find the data exact.
TEST_F(Tus, UploadsCrossingTheFlushStretchKeepEveryByte) {
    constexpr std::int64_t stretch = 64 << 20;
    auto bytes = [](std::int64_t n, char seed) {
        std::string s(static_cast<std::size_t>(n), '\0');
        // A period of 251 shares no factor with power-of-two sizes, so a block lost or written at
        // the wrong place shows in the comparison.
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 251));
        return s;
    };
    const std::string whole = bytes(stretch + 3, 'a');
    auto upload = [&](const std::string& id) {
        // Up to the stretch's last byte, across it, then the rest.
        EXPECT_EQ(patch(id, 0, whole.substr(0, stretch - 1)).status, 204);
        // Two bytes: the last of the stretch and the first one beyond it. With three bytes past
        // the stretch in total, two are left for the final piece.
        EXPECT_EQ(patch(id, stretch - 1, whole.substr(stretch - 1, 2)).status, 204);
        EXPECT_EQ(patch(id, stretch + 1, whole.substr(stretch + 1)).status, 204);
    };
    const std::string a = create({{"Upload-Length", std::to_string(whole.size())}});
    const std::string b = create({{"Upload-Length", std::to_string(whole.size())}});
    const std::string dropped = create({{"Upload-Length", std::to_string(stretch + 10)}});
    // Sends a second upload through the same handler while the first is running, so their flushes
    // can overlap.
    std::thread other([&] { upload(b); });
    upload(a);
    // Ends one byte past the stretch, which starts a flush, and the termination follows at once.
    EXPECT_EQ(patch(dropped, 0, whole.substr(0, stretch + 1)).status, 204);
    EXPECT_EQ(call("DELETE", "/api/v1/upload/tus/" + dropped, tus()).status, 204);
    // Has to come before b is read, and before the objects captured by reference go out of scope.
    other.join();
    // A flush still at work must not bring the removed file back.
    EXPECT_FALSE(std::filesystem::exists(handler->Store().DataPath(dropped)));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of more than 64 MiB.
    EXPECT_TRUE(data(a) == whole);
    EXPECT_TRUE(data(b) == whole);

    const std::string last = create({{"Upload-Length", std::to_string(stretch + 10)}});
    EXPECT_EQ(patch(last, 0, whole.substr(0, stretch + 1)).status, 204);
    build();  // a new handler while the old one's flush may still run
    // The new handler knows nothing of the old one's progress and has to find the offset in the
    // staging directory.
    EXPECT_EQ(call("HEAD", "/api/v1/upload/tus/" + last, tus()).headers.Get("Upload-Offset"), std::to_string(stretch + 1));
}

}  // namespace
}  // namespace uploader::upload::testsupport
