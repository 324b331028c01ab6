/*
 * Tests how completed files become mail and webhook notifications: checking the settings of a
 * link, collecting files into batches, sending, retrying and giving up. FileCompleted puts a file
 * into a batch, and DeliverDue sends what is due at the time it is given, so hours pass without
 * waiting. Mail and HTTP are replaced by functions that record the call and return a result chosen
 * by the test. The state of a batch is kept in the database, which lets a second service object
 * carry on where the first one stopped.
 */
#include <gtest/gtest.h>

#include "core/secret_box.hpp"
#include "link_fixture.hpp"
#include "notify/webhook.hpp"
#include "services/notification_service.hpp"
#include "storage/repositories/notification_repository.hpp"
#include "storage/repositories/user_repository.hpp"

using namespace uploader;
using namespace std::chrono_literals;

namespace {

// One recorded webhook call, with the arguments the service passed to the sender.
struct Posted {
    std::string url, body, secret;
    std::int64_t id = 0;
};

// Provides two links, one whose creator has a mail address and one without a creator, and a
// service with short, round timings that the tests calculate with.
class NotificationServiceTest : public uploader::testing::LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        users_ = std::make_shared<storage::UserRepository>(*db_);
        domain::User u;
        u.Username = "erika";
        u.Email = "erika@example.org";
        u.PasswordHash = "x";
        u.Active = true;
        ASSERT_TRUE(users_->Create(u));
        withMail_ = link("Mit Ersteller", u.ID);
        anonymous_ = link("Ohne Ersteller", std::nullopt);
        repo_ = std::make_shared<storage::NotificationRepository>(*db_, core::SecretBox::WithKey(std::string(32, 'k')));
        // A batch waits for 300 s without a new file. Failed attempts pause 60 s at first, and a
        // batch is given up when the next attempt would come more than 1000 s after its first
        // file.
        options_.quiet = 300s;
        options_.maxWait = 3600s;
        options_.retryBase = 60s;
        options_.giveUpAfter = 1000s;
        // The addresses under which the service itself is reached. A webhook to one of them is
        // refused, or the service would be calling itself.
        options_.self = {{"127.0.0.1", 8080}, {"uploads.example.org", 443}};
        service_ = make();
    }

    // Builds a service on the current options_ and the same repositories. Tests call it again to
    // apply changed options or to act as a restarted process; the recorders belong to the fixture,
    // so calls from both services land in the same lists.
    std::shared_ptr<services::NotificationService> make() {
        return std::make_shared<services::NotificationService>(
            repo_, links_, users_, settings_, nullptr, options_,
            [this](const mail::Context&, const mail::Message& m, const mail::Config&) -> Status {
                // Recorded before the result is returned, so failed attempts are counted as well.
                mails_.push_back(m);
                return mailResult_;
            },
            [this](const std::string& url, const std::string& body, const std::string& secret, std::int64_t id,
                   std::stop_token) -> Status {
                posts_.push_back({url, body, secret, id});
                return postResult_;
            });
    }

    std::int64_t link(std::string label, std::optional<std::int64_t> creator) {
        services::CreateLinkInput in;
        in.Label = std::move(label);
        in.TargetDir = "eingang";
        in.ExpiresAt = after(24h);
        in.CreatedByID = creator;
        in.Source = "manual";
        auto l = uploads_->CreateLink(std::move(in));
        EXPECT_TRUE(l) << l.error().text();
        return l ? l->ID : 0;
    }

    // Mail counts as set up once both server and sender are saved. No test undoes this, so within
    // a test it holds from the first call on.
    void configureMail() {
        domain::Settings s = *settings_->Get();
        s.SMTPHost = "mail.example.org";
        s.SMTPFrom = "uploader@example.org";
        ASSERT_TRUE(uploader::test::UpdateSettings(*settings_, s, "", ""));
    }

    // Reports a finished file directly to the service without an upload. No checksum is set, which
    // is why the mail text below says "ohne Prüfsumme".
    void complete(std::int64_t linkID, std::string path, std::int64_t size) {
        domain::UploadedFile f;
        f.UploadLinkID = linkID;
        f.RelativePath = std::move(path);
        f.Size = size;
        f.Status = domain::StatusComplete;
        f.CompletedAt = core::Now();
        service_->FileCompleted(f);
    }

    std::vector<domain::NotificationDelivery> deliveries(std::int64_t linkID) {
        auto view = service_->Get(linkID);
        EXPECT_TRUE(view);
        return view ? view->deliveries : std::vector<domain::NotificationDelivery>{};
    }

    // A moment ahead of the real clock, handed to DeliverDue as its idea of now. Files are
    // completed at the real time, so 301 s is just past the quiet period.
    static core::Time later(std::chrono::seconds d) { return core::InLocal(core::Now().at + d); }

    std::shared_ptr<storage::UserRepository> users_;
    std::shared_ptr<storage::NotificationRepository> repo_;
    services::NotificationOptions options_;
    std::shared_ptr<services::NotificationService> service_;
    std::int64_t withMail_ = 0, anonymous_ = 0;
    std::vector<mail::Message> mails_;
    std::vector<Posted> posts_;
    // Left as constructed, both results mean success; a test assigns an error to make sending
    // fail.
    Status mailResult_;
    Status postResult_;
};

TEST_F(NotificationServiceTest, ChangesAreCheckedBeforeAnythingIsStored) {
    const struct {
        const char* name;
        bool anonymous;  // the link without a creator
        services::NotificationChange change;
        bool mailConfigured;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"not http", false, {.webhookURL = "ftp://hooks.example.org/x"}, false,
         "Die Webhook-Adresse muss eine vollständige http- oder https-Adresse sein."},
        {"no scheme", false, {.webhookURL = "hooks.example.org/x"}, false,
         "Die Webhook-Adresse muss eine vollständige http- oder https-Adresse sein."},
        {"credentials", false, {.webhookURL = "https://a:b@hooks.example.org/x"}, false,
         "Die Webhook-Adresse darf keinen Benutzernamen und kein Passwort enthalten."},
        {"listen address", false, {.webhookURL = "http://127.0.0.1:8080/api/v1/health"},
         false, "Die Webhook-Adresse zeigt auf diesen Dienst selbst."},
        {"loopback alias", false, {.webhookURL = "http://LOCALHOST:8080/"}, false,
         "Die Webhook-Adresse zeigt auf diesen Dienst selbst."},
        {"public address", false, {.webhookURL = "https://uploads.example.org/x"}, false,
         "Die Webhook-Adresse zeigt auf diesen Dienst selbst."},
        {"mail without SMTP", false, {.notifyEmail = true}, false,
         "Der Mailversand ist noch nicht eingerichtet (SMTP-Server und Absender in den Einstellungen)."},
        {"no address known", true, {.notifyEmail = true}, true,
         "Für den Ersteller dieses Links ist keine E-Mail-Adresse bekannt — bitte Empfänger angeben."},
        {"bad address", true, {.notifyEmail = true, .notifyAddresses = "a@b.org, kaputt"},
         true, "Empfänger: \"kaputt\" ist keine gültige E-Mail-Adresse"},
        {"other port on loopback", false, {.webhookURL = "http://127.0.0.1:9000/hook"},
         false, nullptr},
        {"creator's address", false, {.notifyEmail = true}, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mailConfigured) configureMail();
        const std::int64_t id = c.anonymous ? anonymous_ : withMail_;
        auto view = service_->Update(id, c.change);
        if (c.error == nullptr) {
            EXPECT_TRUE(view) << view.error().text();
            continue;
        }
        ASSERT_FALSE(view);
        EXPECT_TRUE(is(view.error(), ErrValidation));
        EXPECT_EQ(view.error().text(), c.error);
        // A refused change must leave nothing behind, so the settings are loaded anew and must
        // still be empty.
        auto stored = service_->Get(id);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->settings.WebhookURL.empty());
        EXPECT_FALSE(stored->settings.NotifyEmail);
    }
}

TEST_F(NotificationServiceTest, SecretIsShownOnceStoredSealedAndGoesWithTheURL) {
    // The blanks around the address are trimmed before it is stored, as the comparison below
    // shows.
    auto first = service_->Update(withMail_, {.webhookURL = " https://hooks.example.org/in "});
    ASSERT_TRUE(first) << first.error().text();
    // The first address creates a secret, and this result is the one that hands it out as new.
    const std::string secret = first->newSecret;
    EXPECT_GE(secret.size(), 40u);
    EXPECT_EQ(first->settings.WebhookURL, "https://hooks.example.org/in");
    EXPECT_EQ(services::ToJson(*first).value("webhook_secret", ""), secret);

    // Another address keeps the secret, so the receiver's signature check need not be changed. The
    // JSON now says only that a secret is set.
    auto again = service_->Update(withMail_, {.webhookURL = "https://hooks.example.org/other"});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->newSecret.empty());
    EXPECT_FALSE(services::ToJson(*again).contains("webhook_secret"));
    EXPECT_TRUE(services::ToJson(*again)["webhook_secret_set"].get<bool>());
    EXPECT_EQ(again->settings.WebhookSecret, secret);

    // Reads the column directly, because the repository returns the secret opened and would hide
    // how it is stored.
    auto stored = db_->Get("SELECT webhook_secret FROM link_notifications WHERE upload_link_id = ?", {withMail_});
    ASSERT_TRUE(stored);
    EXPECT_TRUE(core::SecretBox::IsSealed(stored->Text(0)));
    EXPECT_EQ(stored->Text(0).find(secret), std::string::npos);

    // Asks for a new secret without mentioning the address, which is left as it was.
    auto rotated = service_->Update(withMail_, {.rotateSecret = true});
    ASSERT_TRUE(rotated);
    EXPECT_FALSE(rotated->newSecret.empty());
    EXPECT_NE(rotated->newSecret, secret);

    // An empty address switches the webhook off and drops its secret, unlike an omitted one, which
    // changes nothing.
    auto cleared = service_->Update(withMail_, {.webhookURL = ""});
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->settings.WebhookSecret.empty());
    EXPECT_TRUE(cleared->newSecret.empty());
}

TEST_F(NotificationServiceTest, FilesAreBatchedUntilTheLinkIsQuiet) {
    configureMail();
    auto on = service_->Update(withMail_, {.notifyEmail = true, .webhookURL = "https://hooks.example.org/in"});
    ASSERT_TRUE(on);
    complete(withMail_, "a.txt", 10);
    complete(withMail_, "b/c.bin", 2048);
    // This link has no notification switched on, so its file must not create a delivery.
    complete(anonymous_, "unnoticed.txt", 1);

    // 200 s is inside the quiet period of 300 s: another file could still join, so nothing may go
    // out yet.
    service_->DeliverDue({}, later(200s));
    EXPECT_TRUE(mails_.empty());
    EXPECT_TRUE(posts_.empty());

    // One mail and one call for both files, since they fell into the same quiet period.
    service_->DeliverDue({}, later(301s));
    ASSERT_EQ(mails_.size(), 1u);
    EXPECT_EQ(mails_[0].To, std::vector<std::string>{"erika@example.org"});
    EXPECT_EQ(mails_[0].Subject, "Uploader: 2 neue Dateien für „Mit Ersteller“");
    EXPECT_NE(mails_[0].Body.find("b/c.bin  [ohne Prüfsumme]"), std::string::npos);
    ASSERT_EQ(posts_.size(), 1u);
    // The sender gets the secret in the clear, as it was handed out, although the row holds it
    // sealed.
    EXPECT_EQ(posts_[0].secret, on->newSecret);
    auto body = core::ParseJSON(posts_[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["event"], "files.completed");
    // The id in the body is the one passed to the sender, so both name the same delivery.
    EXPECT_EQ((*body)["delivery_id"], posts_[0].id);
    EXPECT_EQ((*body)["file_count"], 2);
    // 10 + 2048 bytes, the sum of both files.
    EXPECT_EQ((*body)["total_bytes"], 2058);
    EXPECT_EQ((*body)["files"][1]["path"], "b/c.bin");
    EXPECT_EQ((*body)["link"]["label"], "Mit Ersteller");

    // Mail and webhook are separate deliveries with a state of their own, and both must have ended
    // as sent.
    for (const auto& d : deliveries(withMail_)) EXPECT_EQ(d.State, domain::DeliverySent) << d.Kind;
    EXPECT_TRUE(deliveries(anonymous_).empty());

    // Nothing goes twice; a later file starts a new batch.
    service_->DeliverDue({}, later(400s));
    EXPECT_EQ(mails_.size(), 1u);
    complete(withMail_, "d.txt", 1);
    // The new file completed at the real time, not at the 400 s used above, so its own quiet
    // period is over at 301 s.
    service_->DeliverDue({}, later(301s));
    EXPECT_EQ(mails_.size(), 2u);
    EXPECT_EQ(mails_[1].Subject, "Uploader: 1 neue Datei für „Mit Ersteller“");
}

TEST_F(NotificationServiceTest, FailuresAreRetriedWithGrowingPausesThenGivenUp) {
    ASSERT_TRUE(service_->Update(anonymous_, {.webhookURL = "http://127.0.0.1:9/hook"}));
    // From here on each call is recorded and then fails, as with a receiver that answers 500.
    postResult_ = fail(Error("Post \"http://127.0.0.1:9/hook\": Antwort 500"));
    complete(anonymous_, "a.txt", 1);
    // Times are counted from the first file of the batch, as the give-up limit is, so the test
    // does not depend on how long its own steps take.
    const auto first = deliveries(anonymous_).at(0).FirstAt.at;
    const auto at = [&](std::chrono::seconds s) { return core::InLocal(first + s); };

    service_->DeliverDue({}, at(301s));  // attempt 1, next after 60 s
    auto d = deliveries(anonymous_).at(0);
    EXPECT_EQ(d.State, domain::DeliveryPending);
    EXPECT_EQ(d.Attempts, 1);
    // The sender's text is stored unchanged as the reason for the failure.
    EXPECT_EQ(d.LastError, "Post \"http://127.0.0.1:9/hook\": Antwort 500");

    // The attempt at 301 s set the next one for 361 s, so a run at 330 s must leave the batch
    // alone.
    service_->DeliverDue({}, at(330s));  // not due yet
    EXPECT_EQ(posts_.size(), 1u);
    // Just past 361 s. The second pause is 300 s, which puts the next attempt at 662 s and so
    // below the limit of 1000 s.
    service_->DeliverDue({}, at(362s));  // attempt 2, next after 300 s: within 1000 s of the first file
    EXPECT_EQ(posts_.size(), 2u);
    EXPECT_EQ(deliveries(anonymous_).at(0).State, domain::DeliveryPending);

    // Another 900 s would lead to 1563 s, beyond the limit, so this failure is final.
    service_->DeliverDue({}, at(663s));  // attempt 3, the next would be 900 s later: too late
    EXPECT_EQ(posts_.size(), 3u);
    d = deliveries(anonymous_).at(0);
    EXPECT_EQ(d.State, domain::DeliveryFailed);
    EXPECT_EQ(d.Attempts, 3);
    // A failed batch is not taken up again, however late a run comes.
    service_->DeliverDue({}, at(5000s));
    EXPECT_EQ(posts_.size(), 3u);
}

TEST_F(NotificationServiceTest, ABatchLeftSendingIsDeliveredByTheNextRun) {
    ASSERT_TRUE(service_->Update(anonymous_, {.webhookURL = "http://127.0.0.1:9/hook"}));
    complete(anonymous_, "a.txt", 1);
    // Takes the batch the way a delivery run does but stops before sending, so the row stays
    // claimed.
    auto due = repo_->FindDue(later(301s), 10);
    ASSERT_TRUE(due);
    ASSERT_EQ(due->size(), 1u);
    ASSERT_TRUE(*repo_->Claim(due->at(0)));  // as a process killed while sending leaves it

    // A file completing meanwhile does not join the batch on its way.
    complete(anonymous_, "b.txt", 1);
    // The claimed batch is closed to new files. If b.txt had joined it, the file would be missing
    // from a message that may already be on its way.
    EXPECT_EQ(deliveries(anonymous_).size(), 2u);

    // Stands for the restarted process. It knows of the claimed batch only through the database.
    service_ = make();
    service_->DeliverDue({}, later(301s));
    // The batch left behind and the one with b.txt are both sent, each in its own call.
    ASSERT_EQ(posts_.size(), 2u);
    for (const auto& d : deliveries(anonymous_)) EXPECT_EQ(d.State, domain::DeliverySent);
}

TEST_F(NotificationServiceTest, SwitchedOffBeforeDeliveryFailsTheBatchWithAReason) {
    ASSERT_TRUE(service_->Update(anonymous_, {.webhookURL = "http://127.0.0.1:9/hook"}));
    complete(anonymous_, "a.txt", 1);
    // The batch is already waiting when the webhook is switched off, so the settings have to be
    // looked at again on delivery.
    ASSERT_TRUE(service_->Update(anonymous_, {.webhookURL = ""}));
    // With no time left for retries the first failure is final. Under the usual 1000 s the batch
    // would stay pending after this run.
    options_.giveUpAfter = 0s;
    service_ = make();
    service_->DeliverDue({}, later(301s));
    // The sender is not called at all; the reason comes from the service and takes the place of a
    // send error.
    EXPECT_TRUE(posts_.empty());
    auto d = deliveries(anonymous_).at(0);
    EXPECT_EQ(d.State, domain::DeliveryFailed);
    EXPECT_EQ(d.LastError, "der Webhook ist abgeschaltet");
}

// The secret is the key and the body is signed as it stands. The result is lower-case hex behind
// "sha256=".
TEST(WebhookSignature, IsTheHexHMACOfTheBody) {
    // RFC 4231, test case 2.
    EXPECT_EQ(notify::Signature("Jefe", "what do ya want for nothing?"),
              "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The check against the service's own addresses compares host and port, so different spellings of
// one target must give the same pair. The host is put in lower case, IPv6 brackets are removed,
// and a missing port becomes 80 or 443 by the scheme.
TEST(WebhookURL, KeepsHostAndPortForTheSelfCheck) {
    const struct {
        const char* url;
        const char* host;
        int port;
    } cases[] = {
        {"http://Hooks.Example.org/x", "hooks.example.org", 80},
        {"HTTPS://hooks.example.org/x?a=1", "hooks.example.org", 443},
        {"http://[::1]:8080/", "::1", 8080},
        {"http://10.0.0.5:9000", "10.0.0.5", 9000},
    };
    for (const auto& c : cases) {
        auto t = notify::ParseWebhookURL(c.url);
        ASSERT_TRUE(t) << c.url;
        EXPECT_EQ(t->host, c.host) << c.url;
        EXPECT_EQ(t->port, c.port) << c.url;
    }
    // No scheme, another scheme, no host and a blank in the host: none of these yields a target to
    // call.
    for (const char* bad : {"", "mailto:a@b.org", "http://", "http://exa mple.org/", "javascript:alert(1)"}) {
        EXPECT_FALSE(notify::ParseWebhookURL(bad)) << bad;
    }
    // 22 characters before the path and 2048 in it make 2070, so the length is limited somewhere
    // below that.
    EXPECT_FALSE(notify::ParseWebhookURL("https://h.example.org/" + std::string(2048, 'a')));
}

}  // namespace
