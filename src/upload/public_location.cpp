/*
 * Splits the configured public address into scheme, authority and path, and rebuilds absolute
 * Location values on top of these parts, keeping their own path, query and fragment.
 */
#include "upload/public_location.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace uploader::upload {

Result<std::optional<PublicBaseURL>> ParsePublicBaseURL(std::string_view value) {
    const std::string trimmed(core::TrimSpace(value));
    if (trimmed.empty()) return std::optional<PublicBaseURL>();
    auto parsed = boost::urls::parse_uri_reference(trimmed);
    if (!parsed || !parsed->has_scheme() || parsed->encoded_host().empty()) {
        return fail("upload: public_base_url ist keine vollständige URL (erwartet z.B. https://upload.example.org): " +
                    core::Quote(trimmed));
    }
    PublicBaseURL out;
    out.scheme = std::string(parsed->scheme());
    out.authority = std::string(parsed->encoded_host_and_port());
    out.path = std::string(parsed->encoded_path());
    // A path "/up/" is kept as "/up" and "/" as empty, so putting it before a path that starts
    // with a slash gives no double slash.
    if (!out.path.empty() && out.path.back() == '/') out.path.pop_back();
    return std::optional<PublicBaseURL>(std::move(out));
}

std::string RewriteLocation(std::string_view location, const PublicBaseURL& base) {
    if (location.empty()) return std::string(location);
    auto parsed = boost::urls::parse_uri_reference(location);
    if (!parsed || !parsed->has_scheme()) return std::string(location);
    boost::urls::url url(*parsed);
    std::string path(url.encoded_path());
    // The prefix goes on only where it is missing: with "/up", "/files/1" becomes "/up/files/1",
    // which itself would stay. The slash in the test keeps "/upload/1" from passing as already
    // prefixed.
    if (!base.path.empty() && !path.starts_with(base.path + "/")) path = base.path + path;
    std::string out = base.scheme + "://" + base.authority + path;
    if (url.has_query()) out += "?" + std::string(url.encoded_query());
    if (url.has_fragment()) out += "#" + std::string(url.encoded_fragment());
    return out;
}

}  // namespace uploader::upload
