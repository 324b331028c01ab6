// libcurl follows no redirect here: a receiver that moved must be changed on the link, and following
// would let any receiver point the service at another address.
#include "notify/webhook.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>

#include "core/hmac.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "metrics/registry.hpp"
#include "version/build_info.hpp"

namespace uploader::notify {

namespace {

// Inclusive: a URL of exactly 2048 bytes passes the size check in ParseWebhookURL, one of 2049 is
// refused.
constexpr std::size_t kMaxURL = 2048;
// 65536 bytes, counted by discard over all chunks of one answer.
constexpr std::size_t kMaxAnswer = 64 * 1024;

// Shared by Post and discard for one request. cut tells Post that a write error came from the size
// bound and not from a failed transfer.
struct Answer {
    std::size_t read = 0;
    bool cut = false;
};

// Counts the answer's bytes and drops them, since Post judges by the status alone. libcurl takes a
// return value other than size * n as a failed write, so the 0 ends the transfer with
// CURLE_WRITE_ERROR. After 60000 bytes, a chunk of 10000 makes 70000, which is above 65536, and
// cut is set.
std::size_t discard(char*, std::size_t size, std::size_t n, void* user) {
    auto* answer = static_cast<Answer*>(user);
    answer->read += size * n;
    if (answer->read > kMaxAnswer) {
        answer->cut = true;
        return 0;
    }
    return size * n;
}

// libcurl calls this repeatedly during the transfer; a nonzero return ends it with
// CURLE_ABORTED_BY_CALLBACK.
int stopRequested(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// A part that is absent and one that cannot be read both come back empty. libcurl allocates out,
// so the text is copied before curl_free releases it.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace

// Covers the raw bytes of body, so a receiver has to check it before parsing or reformatting the
// JSON.
std::string Signature(std::string_view secret, std::string_view body) {
    return "sha256=" + core::Hex(core::HMACSHA256(secret, body));
}

Result<WebhookTarget> ParseWebhookURL(std::string_view url) {
    const Error invalid = ValidationError("Die Webhook-Adresse muss eine vollständige http- oder https-Adresse sein.");
    if (url.size() > kMaxURL) return fail(ValidationError("Die Webhook-Adresse ist länger als 2048 Zeichen."));
    // Runs before libcurl sees the text. It also keeps out an embedded NUL, at which c_str() below
    // would end the URL early.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return fail(invalid);
    URLHandle u(curl_url(), curl_url_cleanup);
    if (!u) return fail(Error("curl_url: out of memory"));
    // The flag lets libcurl parse schemes it cannot transfer; the comparison below then decides
    // which ones are accepted.
    if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return fail(invalid);
    }
    WebhookTarget t;
    t.scheme = part(u.get(), CURLUPART_SCHEME);
    std::transform(t.scheme.begin(), t.scheme.end(), t.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t.scheme != "http" && t.scheme != "https") return fail(invalid);
    if (!part(u.get(), CURLUPART_USER).empty() || !part(u.get(), CURLUPART_PASSWORD).empty()) {
        return fail(ValidationError("Die Webhook-Adresse darf keinen Benutzernamen und kein Passwort enthalten."));
    }
    t.host = part(u.get(), CURLUPART_HOST);
    // "[::1]" has five characters and becomes "::1", the form the self check in
    // NotificationService compares with.
    if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
    std::transform(t.host.begin(), t.host.end(), t.host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t.host.empty()) return fail(invalid);
    const std::string port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    t.port = port.empty() ? 0 : std::stoi(port);
    return t;
}

Status WebhookClient::Post(const std::string& url, const std::string& body, const std::string& secret,
                           std::int64_t deliveryID, std::stop_token stop) const {
    const std::string prefix = "Post " + core::Quote(url) + ": ";
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return fail(prefix + "curl_easy_init failed");
    curl_slist* raw = nullptr;
    raw = curl_slist_append(raw, "Content-Type: application/json");
    // A header name with nothing after the colon removes the one libcurl would add, so a larger
    // body is sent without first waiting for "100 Continue".
    raw = curl_slist_append(raw, "Expect:");
    raw = curl_slist_append(raw, (std::string(SignatureHeader) + ": " + Signature(secret, body)).c_str());
    raw = curl_slist_append(raw, ("X-Uploader-Delivery: " + std::to_string(deliveryID)).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, curl_slist_free_all);
    const std::string agent = std::string("uploader/") + version::Version;
    Answer answer;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so body must stay unchanged until curl_easy_perform returns.
    // The explicit size below means the length is not taken from a terminating NUL.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h.get(), CURLOPT_USERAGENT, agent.c_str());
    // libcurl reads 0 as no limit at all, hence the minimum of 1 ms.
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(Timeout.count(), 1)));
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
    // The progress callback is off by default; without this line stopRequested would not be called
    // and a stop would wait for the timeout.
    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, stopRequested);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(h.get());
    // Stays 0 when no response arrived, which is how a cut answer with a usable status is told
    // from a plain failure.
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    // An answer longer than the bound was cut off on purpose; its status still counts.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && answer.cut && status != 0)) {
        metrics::Global().webhooksFailed.Inc();
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            return fail(prefix + "Client.Timeout exceeded (" + core::FormatDuration(Timeout) + ")");
        }
        if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(prefix + "abgebrochen, der Dienst wird beendet");
        // errbuf holds the more specific text when libcurl filled it; otherwise the general text
        // for the code is used.
        return fail(prefix + (errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
    }
    // From the finished transfer on, each path raises exactly one of the two webhook counters, so
    // retries count as separate attempts.
    if (status >= 200 && status < 300) {
        metrics::Global().webhooksSent.Inc();
        return {};
    }
    metrics::Global().webhooksFailed.Inc();
    if (status >= 300 && status < 400) {
        return fail(prefix + "Antwort " + std::to_string(status) + ", einer Weiterleitung wird nicht gefolgt");
    }
    return fail(prefix + "Antwort " + std::to_string(status));
}

}  // namespace uploader::notify
