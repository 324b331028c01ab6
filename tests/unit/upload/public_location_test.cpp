/*
 * Covers the public address that uploads are announced under: parsing the configured base URL,
 * rewriting a Location header onto it, and the header a creation request really gets. The first
 * two run as plain functions; the last goes through the mounted endpoint, with the base URL set in
 * the options.
 */
#include "upload/public_location.hpp"

#include <gtest/gtest.h>

#include "upload/tus_fixture.hpp"

namespace uploader::upload {
namespace {

TEST(ParsePublicBaseURL, AcceptsFullURLsOnly) {
    // Blank input is no error: the outer result succeeds and the optional inside it is empty,
    // meaning no public address is configured.
    EXPECT_FALSE(ParsePublicBaseURL("  ")->has_value());
    // Surrounding spaces and the closing slash are dropped, so the path becomes "/upload" and can
    // be put directly before another path.
    auto ok = ParsePublicBaseURL(" https://files.example.org:8443/upload/ ");
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((*ok)->scheme, "https");
    EXPECT_EQ((*ok)->authority, "files.example.org:8443");
    EXPECT_EQ((*ok)->path, "/upload");
    // No scheme, no host, and an empty host followed by a path.
    for (const char* bad : {"files.example.org", "https://", "https:///x"}) {
        auto res = ParsePublicBaseURL(bad);
        ASSERT_FALSE(res) << bad;
        EXPECT_TRUE(res.error().text().starts_with("upload: public_base_url ist keine vollständige URL (erwartet z.B. ")) << bad;
    }
}

TEST(RewriteLocation, Table) {
    const PublicBaseURL sub{"https", "files.example.org", "/upload"};
    const PublicBaseURL root{"https", "files.example.org", ""};
    const std::string id = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string in;
        // A reference, so sub and root have to outlive the table.
        const PublicBaseURL& base;
        std::string want;
    };
    // The sub path is put in front once: "/upload/api/x" already lies below it and gains no second
    // prefix, while its query and fragment stay.
    const Case cases[] = {
        {"http://10.0.0.5:8080/api/v1/upload/tus/" + id, sub, "https://files.example.org/upload/api/v1/upload/tus/" + id},
        {"http://10.0.0.5:8080/api/v1/upload/tus/" + id, root, "https://files.example.org/api/v1/upload/tus/" + id},
        {"http://10.0.0.5/upload/api/x?a=1#f", sub, "https://files.example.org/upload/api/x?a=1#f"},
        {"/api/v1/upload/tus/" + id, sub, "/api/v1/upload/tus/" + id},  // relative: unchanged
        {"", sub, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(RewriteLocation(c.in, c.base), c.want) << c.in;
}

class TusPublicLocation : public testsupport::TusFixture {};

TEST_F(TusPublicLocation, CreationAnswersWithThePublicAddress) {
    // Has to come before build(), which hands the options to the new handler.
    options.publicBaseURL = *ParsePublicBaseURL("https://files.example.org/upload/");
    build();
    auto res = call("POST", "/api/v1/upload/tus/", tus({{"Upload-Length", "1"}}));
    EXPECT_TRUE(std::string(res.headers.Get("Location")).starts_with("https://files.example.org/upload/api/v1/upload/tus/"))
        << res.headers.Get("Location");
}

}  // namespace
}  // namespace uploader::upload
