/*
 * Checks how errors and path parameters turn into HTTP answers. mapServiceError gives a service
 * error a status and a message for the client, paramID reads a numeric ID or fails with a 400, and
 * jsonErrorHandler writes the final body in the caller's language. The first is called directly,
 * while the other two run inside a small application because they need a request context.
 */
#include <gtest/gtest.h>

#include "../http/call.hpp"
#include "api/errors.hpp"
#include "core/sentinels.hpp"

using namespace uploader;
using uploader::testing::Call;

// Sentinels are recognised through wrap, but the resulting text differs. A validation error loses
// the context, so "einstellungen" does not reach the message, whereas a wrapped ErrUsernameTaken
// keeps its "anlegen: " in front. Error::WithIdentity brings its own text and still matches
// ErrUnknownRole. An invalid link reads the same as a missing record, so the answer does not tell
// the two apart.
TEST(MapServiceError, MapsSentinelsThroughWrapping) {
    const struct {
        const char* name;
        Error err;
        int status;
        std::string message;
    } cases[] = {
        {"validation", ValidationError("Eigene Meldung"), 422, "Eigene Meldung"},
        {"wrapped validation keeps only Msg", wrap("einstellungen", ValidationError("zu klein")), 422, "zu klein"},
        {"not found", Error(ErrNotFound), 404, "nicht gefunden"},
        {"link invalid hides its text", Error(ErrLinkInvalid), 404, "nicht gefunden"},
        {"code not found", wrap("code", ErrCodeNotFound), 404, "nicht gefunden"},
        {"not blocked", Error(ErrNotBlocked), 404, "nicht gefunden"},
        {"wrapped username taken keeps the whole text", wrap("anlegen", ErrUsernameTaken), 422,
         "anlegen: benutzername ist bereits vergeben"},
        {"unknown role with name", Error::WithIdentity(ErrUnknownRole, "unbekannte Rolle: chef"), 422,
         "unbekannte Rolle: chef"},
        {"title empty", Error(ErrTitleEmpty), 422, "titel darf nicht leer sein"},
        {"target dir", Error(ErrTargetDirNotAbsolute), 422,
         "Das Zielverzeichnis muss ein absoluter Pfad sein, z. B. /daten/uploads/kunde."},
        {"expiry", Error(ErrExpiryInPast), 422, "Das Ablaufdatum muss in der Zukunft liegen."},
        {"name required", Error(ErrNameRequired), 422, "Bitte einen Namen angeben."},
        {"scope", Error(ErrInvalidScope), 422, "ungültiger Scope (erlaubt: read, readwrite)"},
        {"file name", Error(ErrInvalidFileName), 422, "Ungültiger Dateiname."},
        {"password", Error(ErrPasswordTooShort), 422, "passwort muss mindestens 10 Zeichen lang sein"},
        {"username", Error(ErrInvalidUsername), 422, "benutzername muss 3-32 Zeichen lang sein (a-z, 0-9, _, -)"},
        {"system user", Error(ErrSystemUserImmutable), 403, "system-benutzer können nicht verändert oder gelöscht werden"},
        {"escalation", wrap("rollen", ErrPrivilegeEscalation), 403,
         "rollen: eine zugewiesene Rolle enthält Rechte, die der Aufrufer selbst nicht besitzt"},
        {"admin demotion", Error(ErrAdminDemotion), 403, "der Administrator-Zugang kann nicht entmachtet werden"},
        {"link disabled", Error(ErrLinkDisabled), 403, "Dieser Upload-Link wurde deaktiviert."},
        {"link expired", Error(ErrLinkExpired), 410, "Dieser Upload-Link ist abgelaufen."},
    };
    for (const auto& c : cases) {
        const Error mapped = api::mapServiceError(c.err);
        EXPECT_EQ(mapped.status(), c.status) << c.name;
        EXPECT_EQ(mapped.text(), c.message) << c.name;
    }
    // Errors outside the table come back unchanged, without a status.
    const Error db = wrap("datenbank", Error("disk I/O error"));
    // Status 0 stands for an error that carries no status. The text stays whole at this stage,
    // with its context in front.
    EXPECT_EQ(api::mapServiceError(db).status(), 0);
    EXPECT_EQ(api::mapServiceError(db).text(), "datenbank: disk I/O error");
    EXPECT_EQ(api::mapServiceError(Error(ErrInvalidCredentials)).status(), 0);
}

// The border is 2^32 - 1: 4294967295 is accepted and 4294967296 is not. Size counts by value and
// not by length, so leading zeros are fine and a long run of zeros before 42 still gives 42.
// Signs, fractions and encoded blanks are refused, "%201" being a blank followed by 1.
TEST(ParamID, AcceptsUnsigned32BitDecimalsOnly) {
    const struct {
        std::string raw;
        bool ok;
        std::uint32_t want;
    } cases[] = {
        {"12", true, 12},         {"007", true, 7},         {"0", true, 0},
        {"4294967295", true, 4294967295u},                  {"4294967296", false, 0},
        {"-1", false, 0},         {"+1", false, 0},         {"1.5", false, 0},
        {"abc", false, 0},        {"%201", false, 0},       {"1%20", false, 0},
        {"99999999999999999999999", false, 0},
        {"00000000000000000000042", true, 42},
    };
    for (const auto& c : cases) {
        http::Application app({});
        // Starts as an error with another text and no 400, so a case also fails when the route was
        // not reached and the handler never replaced it.
        Result<std::uint32_t> got = fail("not called");
        app.Get("/x/:id", [&](http::Context& ctx) -> Status {
            got = api::paramID(ctx);
            return {};
        });
        Call(app, "GET", "/x/" + c.raw);
        // Stops the test on a mismatch, because reading *got without a value, or error() with one,
        // would not be valid.
        ASSERT_EQ(got.has_value(), c.ok) << c.raw;
        if (c.ok) {
            EXPECT_EQ(*got, c.want) << c.raw;
        } else {
            EXPECT_EQ(got.error().status(), 400) << c.raw;
            EXPECT_EQ(got.error().text(), "ungültige ID") << c.raw;
        }
    }
}

// A status error gives its own status and text, translated when the language asks for it: the
// fixed part changes and the permission code after the colon stays. An error without a status
// gives a general 500 message, so "geheimer interner Text" must not reach the client. A thrown
// exception ends the same way as such an error.
TEST(JsonErrorHandler, WritesTranslatedJsonBodies) {
    http::Settings settings;
    settings.errorHandler = api::jsonErrorHandler;
    http::Application app(settings);
    app.Get("/perm", [](http::Context&) -> Status { return fail(Error::Status(403, "fehlende Berechtigung: users:write")); });
    app.Get("/plain", [](http::Context&) -> Status { return fail(Error("geheimer interner Text")); });
    // A status error wrapped in another error is not recognised as such.
    app.Get("/wrapped", [](http::Context&) -> Status { return fail(wrap("kontext", Error::Status(404, "x"))); });
    app.Get("/panic", [](http::Context&) -> Status { throw std::runtime_error("boom"); });
    app.Get("/html", [](http::Context&) -> Status { return fail(Error::Status(422, "<b>&</b>")); });

    const struct {
        std::string path, language;
        int status;
        std::string body;
    } cases[] = {
        {"/perm", "", 403, R"({"error":"fehlende Berechtigung: users:write"})"},
        {"/perm", "en-US", 403, R"({"error":"Missing permission: users:write"})"},
        {"/plain", "", 500, R"({"error":"interner Serverfehler"})"},
        {"/plain", "en", 500, R"({"error":"Internal server error"})"},
        {"/wrapped", "", 500, R"({"error":"interner Serverfehler"})"},
        {"/panic", "", 500, R"({"error":"interner Serverfehler"})"},
        {"/html", "", 422, R"({"error":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
        {"/nowhere", "en", 404, R"({"error":"Not Found"})"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        // Without a language the header is not sent at all, which covers the German default.
        if (!c.language.empty()) headers.emplace_back("Accept-Language", c.language);
        const auto res = Call(app, "GET", c.path, headers);
        EXPECT_EQ(res.status, c.status) << c.path;
        EXPECT_EQ(res.body, c.body) << c.path;
        // The type is checked for every case, including the unknown path, where no handler
        // returned an error of its own.
        EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8") << c.path;
    }
}
