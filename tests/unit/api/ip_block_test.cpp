/*
 * Checks the address block middleware against a real in-memory database. A block written through
 * the repository is found by the security service, which the middleware consults before the route
 * handler runs. The same requests go once through a middleware with a service and once through one
 * without.
 */
#include <gtest/gtest.h>

#include "../http/call.hpp"
#include "../storage/test_support.hpp"
#include "api/errors.hpp"
#include "api/middlewares/ip_block.hpp"
#include "services/settings_service.hpp"
#include "storage/repositories/security_repository.hpp"
#include "storage/repositories/settings_repository.hpp"
#include "storage/schema.hpp"

using namespace uploader;
using uploader::testing::Call;

TEST(IPBlock, RefusesBlockedAddressesWith403) {
    auto db = uploader::testing::MustOpen(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(storage::Migrate(*db));
    auto settings =
        std::make_shared<services::SettingsService>(std::make_shared<storage::SettingsRepository>(*db));
    auto repo = std::make_shared<storage::SecurityRepository>(*db);
    auto security = std::make_shared<services::SecurityService>(repo, settings, nullptr, nullptr);
    core::Time until = core::Now();
    // The block needs an end in the future; one hour keeps it active for the whole test.
    until.at += std::chrono::hours(1);
    ASSERT_TRUE(repo->Block("10.0.0.66", "r", until));

    // Without a service the middleware lets requests through, so the blocked address gets 200 in
    // the second round.
    for (const bool wired : {true, false}) {
        http::Settings s;
        s.errorHandler = api::jsonErrorHandler;
        http::Application app(s);
        app.Post("/login", api::IPBlock(wired ? security : nullptr),
                 [](http::Context& ctx) { return ctx.JSON(core::Json{{"ok", true}}); });

        auto res = Call(app, "POST", "/login", {}, "", "10.0.0.66");
        EXPECT_EQ(res.status, wired ? 403 : 200);
        if (wired) {
            EXPECT_EQ(res.Body(), R"({"error":"Zugriff von dieser Adresse ist vorübergehend gesperrt."})");
            res = Call(app, "POST", "/login", {{"Accept-Language", "en"}}, "", "10.0.0.66");
            EXPECT_EQ(res.Body(), R"({"error":"Access from this address is temporarily blocked."})");
        }
        EXPECT_EQ(Call(app, "POST", "/login", {}, "", "10.0.0.67").status, 200);
    }
}
