/*
 * Checks who the two guards let in, and with which status and message they turn others away.
 * signIn runs first and turns the X-As header into a principal; the guards read it, and the
 * handlers behind them run only when it is sufficient. Refusals pass through
 * api::jsonErrorHandler, which produces the error bodies compared here.
 */
#include <gtest/gtest.h>

#include "../http/call.hpp"
#include "api/errors.hpp"
#include "api/middlewares/auth.hpp"

using namespace uploader;
using uploader::testing::Call;

namespace {

std::shared_ptr<const domain::User> userWith(std::string name, std::vector<std::string> codes) {
    auto user = std::make_shared<domain::User>();
    user->ID = 7;
    user->Username = std::move(name);
    domain::Role role;
    role.Name = "r";
    // The list must exist before the loop reaches into it with ->, and with no codes the role
    // still has an empty list.
    role.Permissions.emplace();
    for (auto& code : codes) role.Permissions->push_back(domain::Permission{.Code = std::move(code)});
    user->Roles = std::vector<domain::Role>{std::move(role)};
    return user;
}

// Stores a principal from the test header X-As ("-" for none, "junk" for a foreign type).
http::Handler signIn() {
    return [](http::Context& ctx) -> Status {
        const std::string_view as = ctx.req.Header("X-As");
        // A value of the wrong type has to count as nobody signed in: the guard answers 401, as it
        // does when nothing is stored.
        if (as == "junk") ctx.SetLocal(api::UserLocalKey, std::string("not a principal"));
        if (as == "reader") api::SetCurrentUser(ctx, userWith("r", {"users:read"}));
        if (as == "manager") {
            api::SetCurrentUser(ctx, userWith("m", {"uploads:manage"}));
        }
        // Goes on whatever the header says; refusing is left to the guards.
        return ctx.Next();
    };
}

}  // namespace

TEST(Guards, RequireAuthAndRequirePermission) {
    http::Settings settings;
    settings.errorHandler = api::jsonErrorHandler;
    http::Application app(settings);
    app.Use(signIn());
    app.Get("/me", api::RequireAuth(), [](http::Context& ctx) -> Status {
        // CurrentUser is dereferenced without a check because RequireAuth has run before this
        // handler.
        return ctx.JSON(core::Json{{"user", api::CurrentUser(ctx)->Username}});
    });
    auto links = app.MakeGroup("/api/v1/links", api::RequirePermission("uploads:manage"));
    links.Get("", [](http::Context& ctx) -> Status { return ctx.JSON(core::Json::array()); });
    // "/api/v1/linksx" only shares its first letters with the group, so it meets no guard and gets
    // this 404 even without a principal.
    app.Use("/api/v1", {[](http::Context&) -> Status { return fail(Error::Status(404, "unbekannter API-Endpunkt")); }});

    const struct {
        std::string path, as, language;
        int status;
        std::string body;
    } cases[] = {
        {"/me", "", "", 401, R"({"error":"Anmeldung erforderlich"})"},
        {"/me", "junk", "en", 401, R"({"error":"Sign-in required"})"},
        {"/me", "reader", "", 200, R"({"user":"r"})"},
        {"/api/v1/links", "", "", 401, R"({"error":"Anmeldung erforderlich"})"},
        {"/api/v1/links", "reader", "", 403, R"({"error":"fehlende Berechtigung: uploads:manage"})"},
        {"/api/v1/links", "reader", "en", 403, R"({"error":"Missing permission: uploads:manage"})"},
        {"/api/v1/links/", "manager", "", 200, "[]"},
        // Unknown paths below a guarded group meet the guard first, then the catch-all.
        {"/api/v1/links/1/unknown", "", "", 401, R"({"error":"Anmeldung erforderlich"})"},
        {"/api/v1/links/1/unknown", "manager", "", 404, R"({"error":"unbekannter API-Endpunkt"})"},
        {"/api/v1/linksx", "", "", 404, R"({"error":"unbekannter API-Endpunkt"})"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers = {{"X-As", c.as}};
        // Left out for an empty language, which selects the German messages.
        if (!c.language.empty()) headers.emplace_back("Accept-Language", c.language);
        const auto res = Call(app, "GET", c.path, headers);
        EXPECT_EQ(res.status, c.status) << c.path << " as " << c.as;
        EXPECT_EQ(res.body, c.body) << c.path << " as " << c.as;
    }
}
