// The SMTP client against Debian's aiosmtpd, started here on loopback addresses in the three modes,
// with certificates of a test CA that the client trusts through SSL_CERT_FILE for one test at a time.
#include <optional>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "mail/mail.hpp"
#include "mail/smtp_peers.hpp"

using namespace uploader;
using uploader::testing::SmtpPeer;
using uploader::testing::TestCA;

namespace {

// Trusts the test CA for the lifetime of this object only.
class TrustRoot {
public:
    // OpenSSL consults this variable when it loads the default trust store, so the object must
    // exist before Send is called.
    explicit TrustRoot(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
    ~TrustRoot() { ::unsetenv("SSL_CERT_FILE"); }
};

// gtest builds a new fixture object for each test, so client_ is fresh, while the static CA is
// made once and shared because it takes several openssl runs.
class SmtpRealServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves ca_ null, which SetUp turns into a skip of each test.
        if (!uploader::testing::HaveSmtpPeerTools()) return;
        ca_ = new TestCA();
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override {
        if (ca_ == nullptr) GTEST_SKIP() << "python3-aiosmtpd or openssl missing";
        // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
        // ca_ freely.
        ASSERT_TRUE(ca_->Ok()) << "test CA could not be made";
    }

    // User and default password are the pair that the peer accepts. An empty password makes the
    // client leave out AUTH.
    static mail::Config config(const std::string& host, int port, const std::string& security,
                               const std::string& password = "secret") {
        return mail::Config{host, port, "user", password, "Uploader <uploader@example.org>", security};
    }

    static inline TestCA* ca_ = nullptr;
    mail::Client client_;
};

// Chosen to be awkward: non-ASCII text in name, subject and body, a lone dot, a line that starts
// with two dots, and no line end after the last line.
const mail::Message kReport{{"Max Müller <max@example.org>", "b@example.org"},
                            "Uploader — 2 Dateien, Größe ≈ 3 MB",
                            "Zeile eins\n.\n..zwei Punkte\nEnde"};

}  // namespace

TEST_F(SmtpRealServer, PlainToLocalhostDeliversWithAuthAndAnUntouchedMessage) {
    SmtpPeer peer(*ca_, "127.0.0.1", "plain");
    // Port 0 means that the peer did not start, so the test stops here instead of reporting a
    // misleading connection error.
    ASSERT_GT(peer.Port(), 0);
    const Status r = client_.Send({}, kReport, config("localhost", peer.Port(), "none"));
    ASSERT_TRUE(r) << r.error().text();

    const auto auth = peer.Events("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["mechanism"], "PLAIN");
    EXPECT_EQ(auth[0]["login"], "user");
    EXPECT_EQ(auth[0]["password"], "secret");

    const auto data = peer.Events("data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["from"], "uploader@example.org");
    // The extra parentheses are needed because the preprocessor would take the comma inside the
    // braces as a separator of macro arguments.
    EXPECT_EQ(data[0]["to"], (core::Json{"max@example.org", "b@example.org"}));
    EXPECT_EQ(data[0]["options"], (core::Json{"BODY=8BITMIME", "SMTPUTF8"}));
    EXPECT_EQ(data[0]["tls"], false);

    const auto decoded = core::DecodeBase64(data[0]["content"].get<std::string>(), core::Base64Decoding{});
    ASSERT_TRUE(decoded) << decoded.error().text();
    const std::string& content = *decoded;
    const std::size_t split = content.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    // Adding 2 keeps the line end of the last header, so header searches can rely on it; the body
    // starts at split + 4.
    const std::string head = content.substr(0, split + 2);
    // The subject is Q-encoded: a space becomes _ and ö becomes =C3=B6. The name in To stays raw
    // UTF-8, which SMTPUTF8 permits. The comparison stops at "Date: " because the time changes
    // with each run.
    EXPECT_TRUE(head.starts_with("From: Uploader <uploader@example.org>\r\n"
                                 "To: Max Müller <max@example.org>, b@example.org\r\n"
                                 "Subject: =?utf-8?q?Uploader_=E2=80=94_2_Dateien,_Gr=C3=B6=C3=9Fe_=E2=89=88_3_MB?=\r\n"
                                 "Date: "))
        << head;
    // The leading line break anchors the match to the start of a header line, and the single
    // string also fixes the order of the headers.
    EXPECT_NE(head.find("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Content-Transfer-Encoding: 8bit\r\nAuto-Submitted: auto-generated\r\n"
                        "X-Auto-Response-Suppress: All\r\n"),
              std::string::npos)
        << head;
    // The dots arrive as written: the transparency dot lives on the wire only.
    EXPECT_EQ(content.substr(split + 4), "Zeile eins\r\n.\r\n..zwei Punkte\r\nEnde\r\n");
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\n') {
            ASSERT_TRUE(i > 0 && content[i - 1] == '\r') << "bare LF at " << i;
        }
    }
}

TEST_F(SmtpRealServer, EncryptedModesVerifyTheCertificateAndAuthenticate) {
    // mode sets up the server and security the client. Both host forms work with the good
    // certificate because it lists the name and the IP address.
    const struct {
        const char* mode;
        const char* security;
        const char* host;
    } cases[] = {
        {"starttls", "starttls", "127.0.0.1"},
        {"tls", "tls", "localhost"},
        {"tls", "tls", "127.0.0.1"},
    };
    const TrustRoot trust(ca_->Root());
    for (const auto& c : cases) {
        // A new peer per case starts with an empty event log, so the counts of one below are not
        // mixed up with earlier cases.
        SmtpPeer peer(*ca_, "127.0.0.1", c.mode);
        ASSERT_GT(peer.Port(), 0);
        const Status r = client_.Send({}, kReport, config(c.host, peer.Port(), c.security));
        ASSERT_TRUE(r) << c.mode << " " << c.host << ": " << r.error().text();
        const auto auth = peer.Events("auth");
        ASSERT_EQ(auth.size(), 1u) << c.mode;
        // The peer notes the state at the moment of the login, so this shows that the password was
        // sent after the handshake.
        EXPECT_EQ(auth[0]["tls"], true) << c.mode;
        const auto data = peer.Events("data");
        ASSERT_EQ(data.size(), 1u) << c.mode;
        EXPECT_EQ(data[0]["tls"], true) << c.mode;
    }
}

TEST_F(SmtpRealServer, UntrustedOrMisnamedCertificatesAreRefusedBeforeAnyCredential) {
    // The rows vary one thing at a time: a trusted CA with the wrong name tests the name check,
    // and the right name without the CA tests the chain. With implicit TLS the handshake belongs
    // to connecting, so its error starts with "Verbindung zu"; STARTTLS has a step of its own.
    const struct {
        const char* mode;
        const char* security;
        const char* cert;
        const char* host;
        bool trusted;
        const char* step;
        const char* cause;
    } cases[] = {
        {"tls", "tls", "wrong", "localhost", true, "Verbindung zu localhost:", "hostname mismatch"},
        {"starttls", "starttls", "wrong", "localhost", true, "STARTTLS: ", "hostname mismatch"},
        {"tls", "tls", "wrong", "127.0.0.1", true, "Verbindung zu 127.0.0.1:", "IP address mismatch"},
        {"tls", "tls", "good", "127.0.0.1", false, "Verbindung zu 127.0.0.1:", "unable to get local issuer certificate"},
        {"starttls", "starttls", "good", "localhost", false, "STARTTLS: ", "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SmtpPeer peer(*ca_, "127.0.0.1", c.mode, c.cert);
        ASSERT_GT(peer.Port(), 0);
        // Lives for one iteration, so the trust set for one row is gone before the rows that must
        // fail without it.
        std::optional<TrustRoot> trust;
        if (c.trusted) trust.emplace(ca_->Root());
        const Status r = client_.Send({}, kReport, config(c.host, peer.Port(), c.security));
        ASSERT_FALSE(r) << c.mode << " " << c.cert << " " << c.host;
        EXPECT_TRUE(r.error().text().starts_with(c.step)) << r.error().text();
        EXPECT_NE(r.error().text().find(c.cause), std::string::npos) << r.error().text();
        EXPECT_TRUE(peer.Events("auth").empty());
        EXPECT_TRUE(peer.Events("data").empty());
    }
}

TEST_F(SmtpRealServer, StartTLSRequiredButNotOffered) {
    // In plain mode the peer has no TLS context, so its EHLO answer does not list STARTTLS.
    SmtpPeer peer(*ca_, "127.0.0.1", "plain");
    ASSERT_GT(peer.Port(), 0);
    const Status r = client_.Send({}, kReport, config("127.0.0.1", peer.Port(), "starttls"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "der Server bietet kein STARTTLS an — bitte \"Ohne Verschlüsselung\" oder Port 465 (TLS) wählen");
    // The client must give up rather than go on unencrypted, so neither the password nor the
    // message may have arrived.
    EXPECT_TRUE(peer.Events("auth").empty());
    EXPECT_TRUE(peer.Events("data").empty());
}

TEST_F(SmtpRealServer, NoEncryptionStaysPlainEvenWhenStartTLSIsOffered) {
    SmtpPeer peer(*ca_, "127.0.0.1", "starttls");
    ASSERT_GT(peer.Port(), 0);
    ASSERT_TRUE(client_.Send({}, kReport, config("127.0.0.1", peer.Port(), "none", "")));
    const auto data = peer.Events("data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["tls"], false);
    EXPECT_TRUE(peer.Events("auth").empty());  // no password, no AUTH, although a user name is set
}

TEST_F(SmtpRealServer, PasswordOverPlainTextOnlyToTheLoopbackNames) {
    // 127.0.0.2 reaches this machine but is not one of "localhost", "127.0.0.1", "::1".
    SmtpPeer peer(*ca_, "127.0.0.2", "plain");
    ASSERT_GT(peer.Port(), 0);
    // The peer itself would take AUTH without TLS, so the refusal has to come from the client, and
    // the empty event lists below confirm that nothing was sent.
    Status r = client_.Send({}, kReport, config("127.0.0.2", peer.Port(), "none"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), mail::ErrPlaintextPassword)) << r.error().text();
    EXPECT_EQ(r.error().text(), "SMTP-Passwort über eine unverschlüsselte Verbindung — bitte STARTTLS oder TLS wählen");
    EXPECT_TRUE(peer.Events("auth").empty());
    EXPECT_TRUE(peer.Events("data").empty());

    // Without a password the same server is fine.
    r = client_.Send({}, kReport, config("127.0.0.2", peer.Port(), "none", ""));
    EXPECT_TRUE(r) << r.error().text();
}

TEST_F(SmtpRealServer, RefusalsEndTheCallWithNothingDelivered) {
    SmtpPeer peer(*ca_, "127.0.0.1", "plain", "good", "b@example.org");
    ASSERT_GT(peer.Port(), 0);
    Status r = client_.Send({}, kReport, config("127.0.0.1", peer.Port(), "none"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Empfänger \"b@example.org\": 550 5.1.1 Empfaenger unbekannt");
    EXPECT_TRUE(peer.Events("data").empty());

    // The same peer serves a second call. The recipient is acceptable this time, so the wrong
    // password alone must cause the failure.
    r = client_.Send({}, mail::Message{{"a@example.org"}, "s", "b"}, config("127.0.0.1", peer.Port(), "none", "falsch"));
    ASSERT_FALSE(r);
    // Compares just the start, since the words after the code come from the server.
    EXPECT_TRUE(r.error().text().starts_with("Anmeldung am Mailserver: 535 ")) << r.error().text();
    EXPECT_TRUE(peer.Events("data").empty());
}
