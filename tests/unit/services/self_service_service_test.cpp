/*
 * Checks how a visitor's name and password become an upload link through a self-service code, and
 * how such codes are created, changed and deleted. Start() looks for a usable code with that
 * password, then hands back the visitor's link of the day or mints a new one in a folder below the
 * code's base directory. Codes and links are also written directly through codes_ and links_,
 * which allows states that the service would not produce. The link fixture supplies the database,
 * the upload service, the link repository and the base directory.
 */
#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "core/password_hash.hpp"
#include "core/sentinels.hpp"
#include "link_fixture.hpp"
#include "services/self_service_service.hpp"
#include "storage/repositories/self_service_repository.hpp"

using namespace uploader;
using namespace std::chrono_literals;

namespace {

class SelfServiceTest : public uploader::testing::LinkFixture {
protected:
    void SetUp() override {
        // Must come first: it sets up db_ and uploads_, which the next lines hand on.
        LinkFixture::SetUp();
        codes_ = std::make_shared<storage::SelfServiceRepository>(*db_);
        auto svc = services::SelfServiceService::Create(codes_, uploads_);
        ASSERT_TRUE(svc);
        service_ = *svc;
    }

    // A code stored directly, so that states the service refuses to create can be set up.
    domain::SelfServiceCode addCode(const std::string& label, const std::string& password, bool active,
                                    std::optional<core::Time> expires, std::int64_t ttl = 24) {
        // Skips the service's rules: neither the length of the password nor the lifetime is
        // checked, and an expiry in the past is accepted.
        domain::SelfServiceCode c;
        c.Label = label;
        // The code holds just a hash. Start() has to check the typed password against it and
        // cannot look the code up by its text.
        c.PasswordHash = core::HashPassword(password).value();
        // Each label gets a folder of its own below base_, so the target of a link shows which
        // code it came from.
        c.BaseTargetDir = base_ + "/" + label;
        c.LinkTTLHours = ttl;
        c.Active = active;
        c.ExpiresAt = expires;
        // EXPECT and not ASSERT, because ASSERT may only be used in functions that return void.
        EXPECT_TRUE(codes_->Create(c));
        return c;
    }

    std::shared_ptr<storage::SelfServiceRepository> codes_;
    std::shared_ptr<services::SelfServiceService> service_;
};

}  // namespace

TEST_F(SelfServiceTest, StartMintsALinkIntoADatedFolder) {
    // A lifetime of 0 hours cannot come from the service, which stores 24 instead; here it is in
    // the row itself.
    const auto code = addCode("Messe", "geheim-123", true, std::nullopt, 0);
    // Taken before the call, so it is the lower bound for the expiry and the moment from which the
    // expected folder name is built.
    const auto before = core::Now();
    auto started = service_->Start("  Anna Müller ", "geheim-123");
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_FALSE(started->reused);
    // Points into started, which has to live as long as the checks.
    const auto* link = &started->link;
    // The name is trimmed first and then joined with the code's label in brackets.
    EXPECT_EQ(link->Label, "Anna Müller (Messe)");
    EXPECT_EQ(link->UploaderName, "Anna Müller");
    EXPECT_EQ(link->Source, "self_service");
    EXPECT_EQ(link->SelfServiceCodeID, code.ID);
    // No member of staff stands behind this link; the code is recorded as its origin instead.
    EXPECT_EQ(link->CreatedByID, std::nullopt);
    EXPECT_EQ(link->TargetDir, base_ + "/Messe/" + services::mintedFolderName("Anna Müller", before));
    // Fixes the form of the name on its own, since the line above uses the same function as the
    // service: lower case, a dash for the blank, and the umlaut kept.
    EXPECT_TRUE(link->TargetDir.find("/anna-müller-2") != std::string::npos) << link->TargetDir;
    EXPECT_TRUE(std::filesystem::is_directory(link->TargetDir));
    const std::chrono::nanoseconds ttl = link->ExpiresAt.at - before.at;
    // The stored lifetime of 0 falls back to 24 hours. The minute on top allows for the time
    // between the two clock readings.
    EXPECT_GE(ttl, 24h);
    EXPECT_LT(ttl, 24h + 1min);
}

TEST_F(SelfServiceTest, StartRefusalsAndCodeSelection) {
    // Two codes share a password. This one is active but ended an hour ago, so it must be passed
    // over and the search must go on to the next.
    addCode("alt", "gleich-pw", true, core::InLocal(core::Now().at - 1h));
    const auto current = addCode("neu", "gleich-pw", true, std::nullopt);
    addCode("aus", "anderes-pw", false, std::nullopt);

    auto started = service_->Start("Max", "gleich-pw");
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(started->link.SelfServiceCodeID, current.ID);

    struct Case {
        std::string name, password;
        const Sentinel* want;
    };
    // A wrong password, an empty one and that of an inactive code all give the same error, so the
    // visitor does not learn which it was. The name is trimmed before it is judged, the password
    // is not.
    const Case cases[] = {
        {"  ", "gleich-pw", &ErrNameRequired},
        {"Max", "", &ErrStartDenied},
        {"Max", "falsch-falsch", &ErrStartDenied},
        {"Max", "anderes-pw", &ErrStartDenied},  // inactive code
        {"Max", " gleich-pw", &ErrStartDenied},  // compared untrimmed
    };
    for (const auto& c : cases) {
        auto r = service_->Start(c.name, c.password);
        ASSERT_FALSE(r) << c.password;
        EXPECT_TRUE(is(r.error(), *c.want)) << c.password << ": " << r.error().text();
    }
}

TEST_F(SelfServiceTest, StartReusesOnlyTheVisitorsUsableLinkOfToday) {
    const auto code = addCode("Messe", "geheim-123", true, std::nullopt);
    const auto other = addCode("Empfang", "anderes-pw", true, std::nullopt);
    // The folder name stands for visitor and day. A link into exactly this folder is what Start()
    // may hand out again.
    const std::string today = base_ + "/Messe/" + services::mintedFolderName("Anna", core::Now());
    // Two days back, so that the folder belongs to an earlier day at whatever hour the test runs.
    const std::string earlierDay = base_ + "/Messe/" + services::mintedFolderName("Anna", core::InLocal(core::Now().at - 48h));

    // Links that differ from Anna's link of today in one respect each.
    struct Lookalike {
        std::string why, source, name, target;
        std::int64_t codeID;
        bool active;
        core::Time expires;
    };
    // Each entry breaks one condition for reuse and meets the others, so a condition dropped from
    // the lookup makes exactly that entry eligible.
    const Lookalike lookalikes[] = {
        {"made by staff", "manual", "Anna", today, code.ID, true, after(1h)},
        {"other code", "self_service", "Anna", today, other.ID, true, after(1h)},
        {"other spelling of the name", "self_service", "anna", today, code.ID, true, after(1h)},
        {"an earlier day's folder", "self_service", "Anna", earlierDay, code.ID, true, after(1h)},
        {"switched off", "self_service", "Anna", today, code.ID, false, after(1h)},
        {"expired", "self_service", "Anna", today, code.ID, true, after(-1s)},
    };
    std::vector<std::string> lookalikeTokens;
    for (const auto& l : lookalikes) {
        // Written directly into the table, with the running number in the token to keep the tokens
        // apart: lookalike-0 to lookalike-5.
        domain::UploadLink link{.Token = "lookalike-" + std::to_string(lookalikeTokens.size()), .Label = l.why,
                                .TargetDir = l.target, .ExpiresAt = l.expires, .Source = l.source,
                                .UploaderName = l.name, .SelfServiceCodeID = l.codeID, .Active = l.active};
        ASSERT_TRUE(links_->Create(link)) << l.why;
        lookalikeTokens.push_back(link.Token);
    }

    auto first = service_->Start(" Anna ", "geheim-123");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_FALSE(first->reused);
    // The lookalikes were there before the first start, so a lookup that is too lax would have
    // returned one. Its label then names the broken condition.
    EXPECT_EQ(std::ranges::count(lookalikeTokens, first->link.Token), 0) << first->link.Label;

    // The first call had blanks around the name and this one has none; both mean the same visitor.
    auto again = service_->Start("Anna", "geheim-123");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->reused);
    EXPECT_EQ(again->link.Token, first->link.Token);

    // A second link minted by a start at the same moment: every later start gets the older one, and the
    // newer one once the older is switched off.
    domain::UploadLink duplicate = first->link;
    // Equal to the first link in all but the token, so both qualify and only their age can decide.
    duplicate.Token = "duplicate-of-a-race";
    ASSERT_TRUE(links_->Create(duplicate));
    EXPECT_EQ(service_->Start("Anna", "geheim-123")->link.Token, first->link.Token);
    // A link that is switched off is skipped, not revived, and the remaining one is reused instead
    // of a third being minted.
    ASSERT_TRUE(uploads_->SetActive(first->link.ID, false));
    auto afterSwitchOff = service_->Start("Anna", "geheim-123");
    ASSERT_TRUE(afterSwitchOff) << afterSwitchOff.error().text();
    EXPECT_TRUE(afterSwitchOff->reused);
    EXPECT_EQ(afterSwitchOff->link.Token, duplicate.Token);
}

TEST_F(SelfServiceTest, CreateRules) {
    // Seven characters, one short of the minimum. The same input is then corrected step by step,
    // so each refusal has its own cause.
    services::CodeInput in{.Label = "Messe", .Password = "1234567", .BaseTargetDir = "messe", .LinkTTLHours = 0};
    auto shortPw = service_->Create(in);
    ASSERT_FALSE(shortPw);
    EXPECT_EQ(shortPw.error().text(), "Das Passwort muss mindestens 8 Zeichen lang sein.");
    // The password is still too short here, yet the label is what gets reported: its rule comes
    // first.
    in.Label = " ";
    EXPECT_EQ(service_->Create(in).error().text(), "Bitte eine Bezeichnung angeben.");
    in.Label = "Messe";
    in.Password = "12345678";
    // Relative paths are taken from the base directory, and this one would climb out of it.
    in.BaseTargetDir = "../x";
    EXPECT_EQ(service_->Create(in).error().text(), "Der Pfad darf das Basisverzeichnis " + base_ + " nicht verlassen.");
    in.BaseTargetDir = "messe";
    auto code = service_->Create(in);
    ASSERT_TRUE(code) << code.error().text();
    // A lifetime of 0 is replaced by 24 hours when the code is stored.
    EXPECT_EQ(code->LinkTTLHours, 24);
    // The input left Active alone; a new code stays off unless it is switched on explicitly.
    EXPECT_FALSE(code->Active);
    EXPECT_EQ(code->BaseTargetDir, base_ + "/messe");
    // Creating a code also creates its directory.
    EXPECT_TRUE(std::filesystem::is_directory(code->BaseTargetDir));
}

TEST_F(SelfServiceTest, UpdateKeepsWhatIsLeftEmpty) {
    services::CodeInput in{.Label = "Messe", .Password = "12345678", .BaseTargetDir = "messe", .LinkTTLHours = 5,
                           .Active = true, .ExpiresAt = core::InLocal(core::Now().at + 48h)};
    auto code = service_->Create(in);
    ASSERT_TRUE(code);
    // Blank label, password and directory and a lifetime of 0 mean "keep". Active and ExpiresAt
    // have no such value and are taken as sent, so leaving out the expiry removes it.
    services::CodeInput change{.Label = " ", .Password = "", .BaseTargetDir = "", .LinkTTLHours = 0, .Active = false};
    auto saved = service_->Update(code->ID, change);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->Label, "Messe");
    // The very same hash: the password was left alone, not hashed again.
    EXPECT_EQ(saved->PasswordHash, code->PasswordHash);
    EXPECT_EQ(saved->BaseTargetDir, code->BaseTargetDir);
    EXPECT_EQ(saved->LinkTTLHours, 5);
    EXPECT_FALSE(saved->Active);
    EXPECT_EQ(saved->ExpiresAt, std::nullopt);

    // A password that is given has to meet the same minimum as for a new code.
    change.Password = "short";
    EXPECT_EQ(service_->Update(code->ID, change).error().text(), "Das Passwort muss mindestens 8 Zeichen lang sein.");
    // The input still has the short password, so an unknown id is noticed before the password is
    // checked.
    EXPECT_TRUE(is(service_->Update(999, change).error(), ErrCodeNotFound));
    EXPECT_TRUE(is(service_->Delete(999).error(), ErrCodeNotFound));
    EXPECT_TRUE(service_->Delete(code->ID));
}
