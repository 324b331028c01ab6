/*
 * Table tests for the two steps that choose the language of an API message: reading a language
 * from the Accept-Language header and translating a German text into it. German is both source
 * language and fallback, so a header without a match yields "de" and a text without a match comes
 * back unchanged. Both run as plain string functions, without a server.
 */
#include <gtest/gtest.h>

#include "api/lang.hpp"

using uploader::api::FromAcceptLanguage;
using uploader::api::Translate;

TEST(FromAcceptLanguage, FirstGermanOrEnglishPieceWins) {
    const struct {
        std::string header, want;
    } cases[] = {
        {"en-US,en;q=0.9", "en"},
        {"fr-FR, en;q=0.5", "en"},
        {"de-CH", "de"},
        {"en_GB", "de"},  // "_" is no region separator
        {"*", "de"},
        {"", "de"},
        {"EN", "en"},
        {"de;q=0.1, en;q=0.9", "de"},  // order decides, not weight
        {"  en  ;q=1", "en"},
        {"fr, it, es", "de"},
        {"fr,,en", "en"},
        {"english", "de"},
        {"\u00a0en-GB", "en"},  // Unicode white space is trimmed
    };
    // Pieces are split at commas and compared by the part before "-" or ";": "fr-FR, en;q=0.5"
    // skips French and gives "en", while "english" is not "en" and ends at "de".
    for (const auto& c : cases) EXPECT_EQ(FromAcceptLanguage(c.header), c.want) << c.header;
}

TEST(Translate, ExactTableThenPermissionPrefix) {
    const struct {
        std::string language, text, want;
    } cases[] = {
        {"en", "Anmeldung erforderlich", "Sign-in required"},
        {"en", "Zu viele Anfragen — bitte kurz warten.", "Too many requests — please wait a moment."},
        {"en", "nicht gefunden", "Not found"},
        {"en", "interner Serverfehler", "Internal server error"},
        {"en", "Dieser Upload-Link ist abgelaufen.", "This upload link has expired."},
        {"en", "titel darf nicht leer sein", "The title must not be empty"},
        {"en", "benutzername muss 3-32 Zeichen lang sein (a-z, 0-9, _, -)",
         "The user name must be 3-32 characters long (a-z, 0-9, _, -)"},
        {"en", "fehlende Berechtigung: users:write", "Missing permission: users:write"},
        {"en", "fehlende Berechtigung: ", "Missing permission: "},
        {"en", "Fehlende Berechtigung: users:write", "Fehlende Berechtigung: users:write"},
        // Whole-string match only: a wrapped sentinel text stays German.
        {"en", "anlegen: benutzername ist bereits vergeben", "anlegen: benutzername ist bereits vergeben"},
        {"en", "nicht gefunden ", "nicht gefunden "},
        {"en", "Eigene Validierungsmeldung", "Eigene Validierungsmeldung"},
        {"en", "Request Entity Too Large", "Request Entity Too Large"},
        {"de", "Anmeldung erforderlich", "Anmeldung erforderlich"},
        {"fr", "nicht gefunden", "nicht gefunden"},
    };
    // The permission prefix is translated and the code behind it kept, even when that is empty; a
    // capital F already breaks the match. With "de" or "fr" the text comes back as it is.
    for (const auto& c : cases) EXPECT_EQ(Translate(c.language, c.text), c.want) << c.language << " " << c.text;
}
