// The SMTP client against scripted servers: silent, broken and odd ones, and the time limits.
#include <gtest/gtest.h>

#include "mail/mail.hpp"
#include "mail/smtp_peers.hpp"

using namespace uploader;
using namespace std::chrono_literals;
using uploader::testing::ScriptedServer;

namespace {

// The body holds a line with a lone dot, which would end the message in SMTP, so sending it shows
// whether the client doubles that dot.
const mail::Message kMessage{{"a@example.org"}, "Betreff", "Text\n.\n"};

// The password is empty by default, so the client sends no AUTH and the scripts need no reply for
// it. An extra command would shift each later reply to the wrong step.
mail::Config plainTo(int port, std::string password = "") {
    return mail::Config{"127.0.0.1", port, "user", std::move(password), "Uploader <u@example.org>", "none"};
}

// Short limits let a silent server be given up after 300 ms of dialogue, well inside the 5 s that
// the tests allow.
mail::Client fastClient() {
    mail::Client c;
    c.ConnectTimeout = 2s;
    c.DialogueTimeout = 300ms;
    return c;
}

// A greeting of many continuation lines.
std::string endlessReply() {
    // The lines are short, so the limit on a single line is not what stops the client: 40000 lines
    // of 12 bytes make 480000 bytes in one reply. The last line lacks its line end because
    // ScriptedServer adds it.
    std::string r;
    for (int i = 0; i < 40000; ++i) r += "220-weiter\r\n";
    return r + "220 fertig";
}

// A port on which nothing listens.
int closedPort() {
    // The port is read before s is destroyed. The destructor then closes the listening socket, so
    // the caller gets a number whose listener is gone.
    ScriptedServer s({}, false);
    return s.Port();
}

}  // namespace

TEST(SmtpClient, BrokenServersGiveTheStepsErrorText) {
    // The length of a script decides which step fails. With {"220 hi", "250 ok"} the greeting and
    // EHLO are answered, so the client stalls at MAIL.
    const struct {
        const char* name;
        std::vector<std::string> script;
        // Decides what follows the last reply: true keeps the connection open and silent ("i/o
        // timeout"), false closes it ("EOF"). The oversized replies use true, so that their length
        // and not a closed connection ends the call.
        bool hang;
        std::string want;
    } cases[] = {
        {"silent after accepting", {}, true, "SMTP-Begrüßung: i/o timeout"},
        {"closes at once", {}, false, "SMTP-Begrüßung: EOF"},
        {"garbage greeting", {"HTTP/1.1 400 Bad Request"}, false,
         "SMTP-Begrüßung: unverständliche Antwort des Servers: \"HTTP/1.1 400 Bad Request\""},
        {"refuses the session", {"554 5.3.2 keine Annahme"}, false, "SMTP-Begrüßung: 554 5.3.2 keine Annahme"},
        {"endless line", {std::string(70000, '2')}, true, "SMTP-Begrüßung: Antwortzeile des Servers zu lang"},
        {"endless reply", {endlessReply()}, true, "SMTP-Begrüßung: Antwort des Servers zu lang"},
        {"mixed codes in one reply", {"220-hallo\r\n250 x"}, false,
         "SMTP-Begrüßung: unverständliche Antwort des Servers: \"250 x\""},
        {"silent after MAIL", {"220 hi", "250 ok"}, true, "Absender \"Uploader <u@example.org>\": i/o timeout"},
        {"refuses the sender", {"220 hi", "250 ok", "553 5.7.1 nicht erlaubt"}, false,
         "Absender \"Uploader <u@example.org>\": 553 5.7.1 nicht erlaubt"},
        {"refuses DATA", {"220 hi", "250 ok", "250 ok", "250 ok", "451 4.3.0 später"}, false,
         "Datenkanal: 451 4.3.0 später"},
        {"refuses the message", {"220 hi", "250 ok", "250 ok", "250 ok", "354 go", "552 5.3.4 zu groß"}, false,
         "Nachricht abschließen: 552 5.3.4 zu groß"},
        {"silent after the message", {"220 hi", "250 ok", "250 ok", "250 ok", "354 go"}, true,
         "Nachricht abschließen: i/o timeout"},
        // The answer to QUIT is the result, unwrapped.
        {"refuses QUIT", {"220 hi", "250 ok", "250 ok", "250 ok", "354 go", "250 queued", "421 4.3.2 bye"}, false,
         "421 4.3.2 bye"},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.script, c.hang);
        const auto started = std::chrono::steady_clock::now();
        const Status r = fastClient().Send({}, kMessage, plainTo(server.Port()));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.want) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    }
}

TEST(SmtpClient, RefusedEhloFallsBackToHeloWithoutExtensions) {
    // The replies answer, in order, the connect, EHLO, HELO, MAIL, RCPT, DATA, the message and
    // QUIT.
    ScriptedServer server({"220 hi", "500 unbekannt", "250 hallo", "250 ok", "250 ok", "354 go", "250 queued", "221 bye"},
                          false);
    ASSERT_TRUE(fastClient().Send({}, kMessage, plainTo(server.Port())));
    // The server records a line before it replies to it, so once Send has its answer to QUIT, that
    // line is already in the list.
    const auto got = server.Received();
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0], "EHLO localhost");
    EXPECT_EQ(got[1], "HELO localhost");
    // No 8BITMIME or SMTPUTF8 offered, so none requested; the envelope carries the bare address.
    EXPECT_EQ(got[2], "MAIL FROM:<u@example.org>");
    EXPECT_EQ(got[3], "RCPT TO:<a@example.org>");
    EXPECT_EQ(got[4], "DATA");
    // The body "Text\n.\n" travels with CRLF line ends and its dot doubled. The server drops the
    // closing dot line but keeps the CRLF before it.
    EXPECT_TRUE(got[5].ends_with("\r\nText\r\n..\r\n")) << got[5];
    EXPECT_EQ(got.back(), "QUIT");
}

TEST(SmtpClient, MultiLineEhloAnswerOffersExtensions) {
    ScriptedServer server({"220-mail.test ESMTP\r\n220 welcome", "250-mail.test\r\n250-8BITMIME\r\n250 SMTPUTF8",
                           "250 ok", "250 ok", "354 go", "250 queued", "221 bye"},
                          false);
    ASSERT_TRUE(fastClient().Send({}, kMessage, plainTo(server.Port())));
    const auto got = server.Received();
    ASSERT_GE(got.size(), 2u);
    // kMessage is plain ASCII, yet both parameters are expected: the offer in the EHLO answer is
    // enough.
    EXPECT_EQ(got[1], "MAIL FROM:<u@example.org> BODY=8BITMIME SMTPUTF8");
}

TEST(SmtpClient, DeadlinesOfTheContextAndOfTheConnection) {
    ScriptedServer silent({}, true);
    mail::Client client;  // default limits: only the context may end this call quickly
    auto started = std::chrono::steady_clock::now();
    Status r = client.Send(mail::Context{}.WithTimeout(300ms), kMessage, plainTo(silent.Port()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "SMTP-Begrüßung: i/o timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // A stop request ends a waiting call too.
    ScriptedServer silent2({}, true);
    std::stop_source stop;
    // Declared after stop, so it is joined first and the captured reference stays valid to the end
    // of the thread.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    started = std::chrono::steady_clock::now();
    // Sets the stop token but no deadline; the error text tells a cancellation from a timeout.
    r = client.Send(mail::Context{{}, stop.get_token()}, kMessage, plainTo(silent2.Port()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "SMTP-Begrüßung: context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(SmtpClient, ConnectFailureNamesTheAddress) {
    const int port = closedPort();
    const Status r = fastClient().Send({}, kMessage, plainTo(port));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Verbindung zu 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

TEST(SmtpClient, InputIsCheckedBeforeAnyConnection) {
    // Nothing listens here, so a client that connected before checking would report "connection
    // refused" instead of the expected input error.
    const int port = closedPort();
    const auto withTo = [](std::vector<std::string> to) { return mail::Message{std::move(to), "s", "b"}; };
    // One bad recipient refuses the whole message, even after a valid one. CR and LF appear
    // escaped in the expected texts, which keeps each error on one line.
    const struct {
        mail::Message msg;
        mail::Config cfg;
        const char* want;
    } cases[] = {
        {withTo({"a@example.org"}), mail::Config{"", port, "", "", "u@example.org", "none"}, "kein SMTP-Server angegeben"},
        {withTo({}), plainTo(port), "kein Empfänger angegeben"},
        {withTo({"a@example.org", "b@example.org\r\nRCPT TO:<c@example.org>"}), plainTo(port),
         "\"b@example.org\\r\\nRCPT TO:<c@example.org>\" ist keine gültige E-Mail-Adresse"},
        {withTo({"a@example.org (x\nBcc: c@example.org)"}), plainTo(port),
         "\"a@example.org (x\\nBcc: c@example.org)\" ist keine gültige E-Mail-Adresse"},
        {withTo({"a@example.org"}), mail::Config{"127.0.0.1", port, "", "", "u@example.org\r\nX: y", "none"},
         "Absenderadresse \"u@example.org\\r\\nX: y\" ist unbrauchbar"},
    };
    for (const auto& c : cases) {
        const Status r = fastClient().Send({}, c.msg, c.cfg);
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error().text(), c.want);
    }
}
