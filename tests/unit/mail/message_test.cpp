/*
 * Checks the text side of sending mail: subject encoding, line ends, dot stuffing, dates, the
 * whole message, and the checks on the configuration. Nothing here opens a connection; the tests
 * compare returned strings, and build is checked as one complete text that brings the encoded
 * subject, the date and the normalised body together. For long subjects, splitWords and decodeQ
 * undo the encoding, so the test can compare the result with the input.
 */
#include <gtest/gtest.h>

#include "core/utf8.hpp"
#include "mail/mail.hpp"

using namespace uploader;
using namespace uploader::mail;

namespace {

// Reverses the Q encoding of one encoded word's text.
std::string decodeQ(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            out += ' ';
        } else if (text[i] == '=') {
            // The two hex digits give one byte, so "=C3" becomes 0xC3. Skipping 2 here and 1 in
            // the loop header passes the whole escape.
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Works because a space inside an encoded word is written as "_", so a real space can only
// separate words. Two in a row would yield an empty word, which fails the caller's prefix check.
std::vector<std::string> splitWords(const std::string& encoded) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sp = encoded.find(' ', start);
        words.push_back(encoded.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
        if (sp == std::string::npos) return words;
        start = sp + 1;
    }
}

// offset is in seconds east of UTC, so -7 * 3600 stands for -0700. It changes only how the moment
// is shown.
core::Time at(std::int64_t unixSeconds, int offset) {
    return core::Time{core::TimePoint(std::chrono::seconds(unixSeconds)), offset};
}

}  // namespace

// A tab shows both modes: it stays as it is in a plain subject but becomes "=09" once another
// character forces encoding.
TEST(EncodeSubject, PrintableAsciiStaysOtherwiseQWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"Uploader: 2 Dateien am 04.03.2026", "Uploader: 2 Dateien am 04.03.2026"},
        {"mit\tTab", "mit\tTab"},
        {"", ""},
        {"Uploader — Testnachricht", "=?utf-8?q?Uploader_=E2=80=94_Testnachricht?="},
        {"Grüße", "=?utf-8?q?Gr=C3=BC=C3=9Fe?="},
        // Once encoding is needed, "=", "?", "_" and the tab are encoded too.
        {"ä=?_\tx", "=?utf-8?q?=C3=A4=3D=3F=5F=09x?="},
        // A line break can never reach the header as such.
        {"a\r\nBcc: b@example.org", "=?utf-8?q?a=0D=0ABcc:_b@example.org?="},
    };
    for (const auto& [subject, want] : cases) EXPECT_EQ(encodeSubject(subject), want) << subject;
}

// The frame "=?utf-8?q?" and "?=" takes 12 of the 75 characters, which leaves 63 for text. One "€"
// needs 9 of them, as "=E2=82=AC", so it no longer fits behind 61 letters.
TEST(EncodeSubject, LongSubjectsSplitIntoWordsOfAtMost75WithoutCuttingACharacter) {
    const std::string subjects[] = {
        std::string(200, 'x') + "ü",
        "Tagesbericht — " + std::string(30, 'a') + "€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€",
        std::string(61, 'a') + "€",  // the 3-byte character does not fit behind 61 characters
        "\xF0\x9F\x93\x81 Ordner mit Emoji \xF0\x9F\x93\x81\xF0\x9F\x93\x81\xF0\x9F\x93\x81\xF0\x9F\x93\x81",
    };
    for (const std::string& subject : subjects) {
        const std::string encoded = encodeSubject(subject);
        std::string decoded;
        for (const std::string& word : splitWords(encoded)) {
            EXPECT_LE(word.size(), 75u) << word;
            ASSERT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?=")) << word;
            // Cuts off the 10 characters in front and the 2 behind.
            const std::string text = decodeQ(word.substr(10, word.size() - 12));
            // Each word is checked alone, because a character split across two words would look
            // whole again once the parts are joined.
            EXPECT_TRUE(core::ValidUTF8(text)) << "character cut in " << word;
            decoded += text;
        }
        EXPECT_EQ(decoded, subject);
    }
    // Pins the exact break: the whole "€" moves to the second word, although the first is only 73
    // characters long.
    EXPECT_EQ(splitWords(encodeSubject(std::string(61, 'a') + "€")),
              (std::vector<std::string>{"=?utf-8?q?" + std::string(61, 'a') + "?=", "=?utf-8?q?=E2=82=AC?="}));
}

// A CR counts as part of a line end only directly before an LF. In "\r\r\n" the first one is
// therefore kept as text and the pair behind it is left alone.
TEST(NormalizeLines, EveryLineEndBecomesCRLFLoneCRStays) {
    const std::pair<const char*, const char*> cases[] = {
        {"a\nb\n", "a\r\nb\r\n"},
        {"a\r\nb", "a\r\nb"},
        {"a\r\n\nb", "a\r\n\r\nb"},
        {"a\rb", "a\rb"},
        {"\r\r\n", "\r\r\n"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalizeLines(in), want) << in;
}

// The receiving server removes one leading dot per line and takes a line with a single dot as the
// end of the message. Unlike normalizeLines, dotStuff also turns a lone CR into CRLF, so the dot
// in "a\r.\r\nb" starts a line and is doubled.
TEST(DotStuff, OneExtraDotPerLeadingDotAndOnlyCRLFOnTheWire) {
    const std::pair<const char*, const char*> cases[] = {
        {".\r\n", "..\r\n"},
        {"a\r\n.\r\nb", "a\r\n..\r\nb"},
        {"..x\r\n", "...x\r\n"},
        {"a.b\r\n", "a.b\r\n"},
        // A bare CR or LF would let a lenient server see ".\r\n" where another sees text.
        {"a\r.\r\nb", "a\r\n..\r\nb"},
        {"a\n.\nb", "a\r\n..\r\nb"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(dotStuff(in), want) << in;
}

TEST(FormatDate, NumericZoneAndTwoDigitDay) {
    EXPECT_EQ(formatDate(at(1136239445, -7 * 3600)), "Mon, 02 Jan 2006 15:04:05 -0700");
    EXPECT_EQ(formatDate(at(1772616030, 3600)), "Wed, 04 Mar 2026 10:20:30 +0100");
    EXPECT_EQ(formatDate(at(1772616030, 0)), "Wed, 04 Mar 2026 09:20:30 +0000");
    // An offset with half an hour: 19800 seconds must come out as +0530, not as a fraction of an
    // hour.
    EXPECT_EQ(formatDate(at(1772616030, 5 * 3600 + 1800)), "Wed, 04 Mar 2026 14:50:30 +0530");
}

// The body's line with a single dot leaves build undoubled, so dot stuffing remains a separate
// step. Recipient names keep their raw UTF-8; only the subject is encoded.
TEST(MessageBuild, HeaderLinesInOrderThenTheNormalisedBody) {
    const Message m{{"a@example.org", "Max Müller <max@example.org>"}, "Grüße", "Zeile 1\nZeile 2\n.\n"};
    EXPECT_EQ(m.build("Uploader <uploader@example.org>", at(1772616030, 3600)),
              "From: Uploader <uploader@example.org>\r\n"
              "To: a@example.org, Max Müller <max@example.org>\r\n"
              "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
              "Date: Wed, 04 Mar 2026 10:20:30 +0100\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "Auto-Submitted: auto-generated\r\n"
              "X-Auto-Response-Suppress: All\r\n"
              "\r\n"
              "Zeile 1\r\nZeile 2\r\n.\r\n");
}

// The order is host, port, sender: the first case breaks all three and reports the host, the
// second reports the port although the sender is empty too. Line breaks in a rejected address
// appear escaped, so the error text stays on one line.
TEST(ConfigValidate, FirstFailureWins) {
    const auto cfg = [](std::string host, std::int64_t port, std::string from) {
        return Config{std::move(host), port, "", "", std::move(from), "none"};
    };
    const std::pair<Config, const char*> cases[] = {
        {cfg(" ", 0, ""), "kein SMTP-Server angegeben"},
        {cfg("mail", 0, ""), "unbrauchbarer SMTP-Port 0"},
        {cfg("mail", 65536, "a@example.org"), "unbrauchbarer SMTP-Port 65536"},
        {cfg("mail", 25, " "), "keine Absenderadresse angegeben"},
        {cfg("mail", 25, "kein-at"), "Absenderadresse \"kein-at\" ist unbrauchbar"},
        {cfg("mail", 25, "a@example.org\r\nBcc: b@example.org"),
         "Absenderadresse \"a@example.org\\r\\nBcc: b@example.org\" ist unbrauchbar"},
    };
    for (const auto& [c, want] : cases) {
        const Status r = c.validate();
        ASSERT_FALSE(r) << want;
        EXPECT_EQ(r.error().text(), want);
    }
    // The two ends of the port range, 1 and 65535, are both accepted.
    EXPECT_TRUE(cfg("mail", 1, "Uploader <u@example.org>").validate());
    EXPECT_TRUE(cfg("mail", 65535, "u@example.org").validate());
}

// Without brackets "::1" and port 25 would join to "::1:25", which is itself an IPv6 address. A
// zone such as "%eth0" stays inside the brackets.
TEST(DialAddress, BracketsForIPv6Literals) {
    EXPECT_EQ(dialAddress("::1", 25), "[::1]:25");
    EXPECT_EQ(dialAddress("fe80::1%eth0", 587), "[fe80::1%eth0]:587");
    EXPECT_EQ(dialAddress("127.0.0.1", 465), "127.0.0.1:465");
    EXPECT_EQ(dialAddress("mail.example.org", 587), "mail.example.org:587");
}
