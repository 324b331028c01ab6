/*
 * Runs tables of inputs through the recipient functions and compares results and error texts
 * exactly. ParseRecipients cuts a list into pieces at commas and returns them as typed, so display
 * names and comments stay. IsAddress judges one such piece, and EnvelopeAddress reduces it to the
 * bare address that the SMTP commands carry. The tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "mail/recipients.hpp"

using uploader::mail::EnvelopeAddress;
using uploader::mail::IsAddress;
using uploader::mail::ParseRecipients;

TEST(ParseRecipients, SplitsTrimsAndKeepsPiecesAsTyped) {
    const struct {
        const char* list;
        std::vector<std::string> want;
    } cases[] = {
        {"a@example.org", {"a@example.org"}},
        {" a@example.org ,, b@example.org ", {"a@example.org", "b@example.org"}},
        {"Max Müller <max@example.org>, \"Team Büro\" <team@example.org>",
         {"Max Müller <max@example.org>", "\"Team Büro\" <team@example.org>"}},
        {"x.y+tag@sub.example.org,\t<z@example.org>", {"x.y+tag@sub.example.org", "<z@example.org>"}},
        {"a@example.org (Kommentar)", {"a@example.org (Kommentar)"}},
        {"admin@[127.0.0.1]", {"admin@[127.0.0.1]"}},
    };
    for (const auto& c : cases) {
        auto r = ParseRecipients(c.list);
        // r.error() is evaluated only when the assertion fails, because gtest builds the message
        // just then. Past this line r holds a value and may be dereferenced.
        ASSERT_TRUE(r) << c.list << ": " << r.error().text();
        EXPECT_EQ(*r, c.want) << c.list;
    }
}

TEST(ParseRecipients, Errors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "kein Empfänger angegeben"},
        {",", "kein Empfänger angegeben"},
        {"   ,  ", "kein Empfänger angegeben"},
        {"a@example.org; b@example.org", "\"a@example.org; b@example.org\" ist keine gültige E-Mail-Adresse"},
        {"a@example.org, kein-at", "\"kein-at\" ist keine gültige E-Mail-Adresse"},
        {"a@", "\"a@\" ist keine gültige E-Mail-Adresse"},
        {"Name <a@example.org", "\"Name <a@example.org\" ist keine gültige E-Mail-Adresse"},
        {"a\x01@example.org", "\"a\\x01@example.org\" ist keine gültige E-Mail-Adresse"},
        // Every comma separates, also one inside quotes.
        {"\"Team, Büro\" <team@example.org>", "\"\\\"Team\" ist keine gültige E-Mail-Adresse"},
    };
    for (const auto& [list, want] : cases) {
        auto r = ParseRecipients(list);
        ASSERT_FALSE(r) << list;
        EXPECT_EQ(r.error().text(), want);
    }
}

TEST(IsAddress, Forms) {
    // The flag tells whether the text is one usable mailbox. A group passes with one member but
    // not when empty, and two addresses without a comma between them fail.
    const std::pair<const char*, bool> cases[] = {
        {"a@example.org", true},
        {"\"quoted local\"@example.org", true},
        {"Name <a@example.org>", true},
        {"\"Müller, Max\" <a@example.org>", true},
        {"=?utf-8?q?M=C3=BCller?= <a@example.org>", true},
        {"=?koi8-r?q?x?= <a@example.org>", false},
        {"Gruppe: a@example.org;", true},
        {"Gruppe:;", false},
        {"a..b@example.org", false},
        {".a@example.org", false},
        {"a@example..org", false},
        {"a@[not-an-ip]", false},
        {"a@example.org b@example.org", false},
        {"<>", false},
        {"\"\"@example.org", false},
        {"a@example.org (offen", false},
        {"jörg@bücher.example", true},
        {"a@b", true},
        {"Tab\tName <a@example.org>", true},
        // A line break or NUL hidden in a comment would start a new header line or SMTP command.
        {"a@example.org (x\r\nBcc: opfer@example.org)", false},
        {"a@example.org (x\nRCPT TO:<opfer@example.org>)", false},
        {"\"x\r\ny\" <a@example.org>", false},
        {"a@example.org (\x00)", false},
        {"a@example.org (\x7f)", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(IsAddress(text), want) << text;
}

TEST(EnvelopeAddress, BareAddressForTheEnvelope) {
    const std::pair<const char*, const char*> cases[] = {
        {"a@example.org", "a@example.org"},
        {"  a@example.org (Büro)", "a@example.org"},
        {"Max Müller <max@example.org>", "max@example.org"},
        {"\"Team, Büro\" <team@example.org>", "team@example.org"},
        {"\"quoted local\"@example.org", "\"quoted local\"@example.org"},
        {"Gruppe: a@example.org;", "a@example.org"},
    };
    for (const auto& [text, want] : cases) {
        const auto bare = EnvelopeAddress(text);
        // Ends the test before the dereference below if no address was found.
        ASSERT_TRUE(bare) << text;
        EXPECT_EQ(*bare, want) << text;
    }
    // Malformed input yields no address at all, even though a readable one stands at its start or
    // inside the open bracket.
    EXPECT_FALSE(EnvelopeAddress("Max <max@example.org"));
    EXPECT_FALSE(EnvelopeAddress("a@example.org (x\r\nBcc: b@example.org)"));
}
