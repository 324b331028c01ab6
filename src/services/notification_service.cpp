// Batches are written by the upload path (FileCompleted) and read by one background runner
// (DeliverDue). A batch is claimed ("sending") before delivery, so a file completing meanwhile starts
// a new batch instead of joining one that is already on its way; a batch left "sending" by a crash
// is simply delivered again.
#include "services/notification_service.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/net.hpp"
#include "core/random.hpp"
#include "core/sentinels.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "logging/language.hpp"
#include "mail/recipients.hpp"
#include "notify/webhook.hpp"
#include "services/settings_service.hpp"
#include "storage/repositories/notification_repository.hpp"
#include "storage/repositories/upload_link_repository.hpp"
#include "storage/repositories/user_repository.hpp"

namespace uploader::services {

namespace {

using logging::T;

// Batches beyond this number are left for a later run.
constexpr int kDueBatchesPerRun = 50;
// Passed to the repository as the limit for the deliveries shown with a link's settings.
constexpr int kRecentDeliveries = 20;
// Applied in Update after trimming, so surrounding blanks do not count; a size of exactly 1000
// still passes.
constexpr std::size_t kMaxAddresses = 1000;
// Ended batches are kept this long for the links screen.
constexpr std::chrono::hours kKeepEnded{30 * 24};

bool isLocalHost(const std::string& host) {
    if (host == "localhost" || host == "0.0.0.0" || host == "::" || host.empty()) return true;
    const auto ip = core::ParseIP(host);
    if (!ip) return false;
    if (ip->v4) return ip->bytes[0] == 127;
    const auto loopback = core::ParseIP("::1");
    return *ip == *loopback;
}

// The unsigned char parameter matters: tolower is undefined for negative values, which bytes above
// 0x7f can be as plain char.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The place where the file ended up wins; the path it was uploaded under serves when no placement
// is recorded.
std::string shownPath(const domain::UploadedFile& f) { return f.PlacedPath.empty() ? f.RelativePath : f.PlacedPath; }

std::int64_t totalBytes(const std::vector<domain::NotifiedFile>& files) {
    std::int64_t total = 0;
    for (const auto& f : files) total += f.Size;
    return total;
}

}  // namespace

// The stored secret is never written here, only whether there is one. webhook_secret appears just
// when newSecret is set, which Update does after making one; a view from Get leaves it out.
core::Json ToJson(const NotificationView& v) {
    core::Json j = core::Json::object();
    j["link_id"] = v.settings.LinkID;
    j["notify_email"] = v.settings.NotifyEmail;
    j["notify_addresses"] = v.settings.NotifyAddresses;
    j["default_address"] = v.defaultAddress;
    j["webhook_url"] = v.settings.WebhookURL;
    j["webhook_secret_set"] = !v.settings.WebhookSecret.empty();
    if (!v.newSecret.empty()) j["webhook_secret"] = v.newSecret;
    core::Json list = core::Json::array();
    for (const auto& d : v.deliveries) list.push_back(domain::ToJson(d));
    j["deliveries"] = std::move(list);
    return j;
}

// A null logger and empty mail or webhook functions are replaced by the real ones. The other four
// pointers are used without a check and must not be null.
NotificationService::NotificationService(std::shared_ptr<storage::NotificationRepository> repo,
                                         std::shared_ptr<storage::UploadLinkRepository> links,
                                         std::shared_ptr<storage::UserRepository> users,
                                         std::shared_ptr<SettingsService> settings,
                                         std::shared_ptr<const logging::Logger> logger, NotificationOptions options,
                                         MailSender mail, WebhookPoster webhook)
    : repo_(std::move(repo)),
      links_(std::move(links)),
      users_(std::move(users)),
      settings_(std::move(settings)),
      logger_(logger ? std::move(logger) : logging::DefaultShared()),
      options_(std::move(options)),
      mail_(mail ? std::move(mail) : MailSender(&mail::Send)),
      webhook_(webhook ? std::move(webhook)
                       : WebhookPoster([](const std::string& url, const std::string& body, const std::string& secret,
                                          std::int64_t id, std::stop_token stop) {
                             // A client is made for each call, so its default limit of 10 s
                             // applies to every request sent this way.
                             return notify::WebhookClient{}.Post(url, body, secret, id, std::move(stop));
                         })) {}

// An empty string is a success and means that no address is known: the link has no creator, the
// creator no longer exists, or the account has no address. Other lookup errors are passed on, so
// that a database failure is not taken for a missing address.
Result<std::string> NotificationService::creatorAddress(const domain::UploadLink& link) {
    if (!link.CreatedByID) return std::string();
    auto user = users_->FindByID(*link.CreatedByID);
    if (!user) return is(user.error(), ErrNotFound) ? Result<std::string>(std::string()) : fail(user.error());
    return user->Email;
}

// Gathers the settings, the creator's address and the recent deliveries, and fails as a whole when
// one of them cannot be read. Update starts from this view.
Result<NotificationView> NotificationService::Get(std::int64_t linkID) {
    auto link = links_->FindByID(linkID);
    if (!link) return fail(is(link.error(), ErrNotFound) ? Error(ErrLinkInvalid) : link.error());
    NotificationView v;
    auto settings = repo_->Find(linkID);
    if (!settings) return fail(settings.error());
    v.settings = std::move(*settings);
    auto address = creatorAddress(*link);
    if (!address) return fail(address.error());
    v.defaultAddress = std::move(*address);
    auto recent = repo_->Recent(linkID, kRecentDeliveries);
    if (!recent) return fail(recent.error());
    v.deliveries = std::move(*recent);
    return v;
}

Status NotificationService::checkWebhookURL(const std::string& url) const {
    auto target = notify::ParseWebhookURL(url);
    if (!target) return fail(target.error());
    for (const auto& [host, port] : options_.self) {
        const std::string self = lower(host);
        if (port == target->port && (self == target->host || (isLocalHost(self) && isLocalHost(target->host)))) {
            return fail(ValidationError("Die Webhook-Adresse zeigt auf diesen Dienst selbst."));
        }
    }
    return {};
}

// Applies the given fields on top of the stored settings; a field absent from change keeps its
// value. All checks work on the copy in view and come before Save, so a refused change leaves the
// stored settings as they were.
Result<NotificationView> NotificationService::Update(std::int64_t linkID, const NotificationChange& change) {
    auto view = Get(linkID);
    if (!view) return view;
    domain::LinkNotification& n = view->settings;
    if (change.notifyEmail) n.NotifyEmail = *change.notifyEmail;
    if (change.notifyAddresses) n.NotifyAddresses = std::string(core::TrimSpace(*change.notifyAddresses));
    if (n.NotifyAddresses.size() > kMaxAddresses) {
        return fail(ValidationError("Die Empfängerliste ist länger als 1000 Zeichen."));
    }
    if (!n.NotifyAddresses.empty()) {
        if (auto to = mail::ParseRecipients(n.NotifyAddresses); !to) {
            return fail(ValidationError("Empfänger: " + to.error().text()));
        }
    }
    // Looks at the resulting state and not at the change: while mail is on, an update that touches
    // only the webhook also needs a recipient and a configured mail server.
    if (n.NotifyEmail) {
        if (n.NotifyAddresses.empty() && view->defaultAddress.empty()) {
            return fail(ValidationError(
                "Für den Ersteller dieses Links ist keine E-Mail-Adresse bekannt — bitte Empfänger angeben."));
        }
        auto s = settings_->Get();
        if (!s) return fail(s.error());
        if (core::TrimSpace(s->SMTPHost).empty() || core::TrimSpace(s->SMTPFrom).empty()) {
            return fail(ValidationError("Der Mailversand ist noch nicht eingerichtet (SMTP-Server und Absender in den Einstellungen)."));
        }
    }
    // A URL is checked only when the change carries one. Blank text passes unchecked and switches
    // the webhook off.
    if (change.webhookURL) {
        const std::string url(core::TrimSpace(*change.webhookURL));
        if (!url.empty()) {
            if (auto r = checkWebhookURL(url); !r) return fail(r.error());
        }
        n.WebhookURL = url;
    }
    // Keeps secret and URL together: no URL means no secret, even if rotateSecret is set. The
    // first URL gets a new secret, and a later change of the URL keeps it unless rotateSecret asks
    // for another.
    if (n.WebhookURL.empty()) {
        n.WebhookSecret.clear();
    } else if (n.WebhookSecret.empty() || change.rotateSecret) {
        n.WebhookSecret = core::RandomSecret(32);
        // The caller's chance to see the secret in the JSON form; later views only report that one
        // is set.
        view->newSecret = n.WebhookSecret;
    }
    if (auto r = repo_->Save(n); !r) return fail(r.error());
    logger_->Info(T("link notifications changed", "Benachrichtigungen des Links geaendert"),
                  {{"link", linkID}, {"mail", n.NotifyEmail}, {"webhook", !n.WebhookURL.empty()},
                   {"new_secret", !view->newSecret.empty()}});
    return view;
}

// Queues a completed file for each enabled kind. Failures are logged and not returned, so a
// problem with notifications does not reach the caller finishing the upload.
void NotificationService::FileCompleted(const domain::UploadedFile& file) {
    auto n = repo_->Find(file.UploadLinkID);
    if (!n) {
        logger_->Error(T("could not read link notifications", "Benachrichtigungen des Links nicht lesbar"),
                       {{"link", file.UploadLinkID}, {"error", n.error()}});
        return;
    }
    if (!n->NotifyEmail && n->WebhookURL.empty()) return;
    const core::Time now = core::Now();
    // The file's data is copied into the batch, so a notification sent later describes it as it
    // was at completion.
    domain::NotifiedFile item{shownPath(file), file.Size, file.IsVerified(), file.CompletedAt.value_or(now)};
    const storage::BatchRules rules{options_.quiet, options_.maxWait};
    // Mail and webhook get batches of their own, which are claimed, retried and given up
    // independently. If queuing one fails, the other is still tried.
    for (const char* kind : {domain::NotifyMail, domain::NotifyWebhook}) {
        const bool on = std::string_view(kind) == domain::NotifyMail ? n->NotifyEmail : !n->WebhookURL.empty();
        if (!on) continue;
        if (auto r = repo_->AddFile(file.UploadLinkID, kind, item, now, rules); !r) {
            logger_->Error(T("could not queue notification", "Benachrichtigung nicht vormerkbar"),
                           {{"link", file.UploadLinkID}, {"kind", kind}, {"error", r.error()}});
        }
    }
}

// One run of the background runner: for each due batch it claims, delivers, then stores the
// outcome, one after the other. Old ended batches are removed last; a stop between batches or a
// failed read of the due list skips that step.
void NotificationService::DeliverDue(std::stop_token stop, const core::Time& now) {
    auto due = repo_->FindDue(now, kDueBatchesPerRun);
    if (!due) {
        logger_->Error(T("could not read due notifications", "Faellige Benachrichtigungen nicht lesbar"),
                       {{"error", due.error()}});
        return;
    }
    for (domain::NotificationDelivery& d : *due) {
        // Checked before the claim, so batches not reached keep their state and stay due for a
        // later run.
        if (stop.stop_requested()) return;
        auto claimed = repo_->Claim(d);
        // Without a successful claim the batch is passed over, because sending it anyway could
        // deliver it twice.
        if (!claimed || !*claimed) continue;
        // Counted before delivery so that NextAttemptAt below sees the attempt just made: a batch
        // read with 0 is judged with 1.
        ++d.Attempts;
        // A webhook cut short by stop returns an error as well, so it is booked as a failed
        // attempt and follows the retry path below.
        const Status sent = deliver(stop, d);
        // Tests run the schedule ahead of the clock; in service both are the same moment.
        const core::Time at = std::max(now, core::Now());
        if (sent) {
            d.State = domain::DeliverySent;
            d.SentAt = at;
            d.LastError.clear();
            logger_->Info(T("notification delivered", "Benachrichtigung zugestellt"),
                          {{"link", d.LinkID}, {"delivery", d.ID}, {"kind", d.Kind}, {"files", d.Files.size()},
                           {"attempt", d.Attempts}});
        } else {
            d.LastError = sent.error().text();
            // Yields the next time to try, or nothing when the batch is to be given up. FirstAt
            // goes in beside the current moment because the limit for giving up covers the batch's
            // whole history and not the last attempt.
            const auto next = domain::NextAttemptAt(d.FirstAt, at, d.Attempts, options_.retryBase, options_.giveUpAfter);
            if (next) {
                d.State = domain::DeliveryPending;
                d.DueAt = *next;
                logger_->Warn(T("notification failed, will retry", "Benachrichtigung fehlgeschlagen, neuer Versuch geplant"),
                              {{"link", d.LinkID}, {"delivery", d.ID}, {"kind", d.Kind}, {"attempt", d.Attempts},
                               {"next", core::FormatRFC3339(*next)}, {"error", sent.error()}});
            } else {
                d.State = domain::DeliveryFailed;
                logger_->Error(T("notification given up", "Benachrichtigung aufgegeben"),
                               {{"link", d.LinkID}, {"delivery", d.ID}, {"kind", d.Kind}, {"attempt", d.Attempts},
                                {"files", d.Files.size()}, {"error", sent.error()}});
            }
        }
        // Reached for all three outcomes, since the changes to d so far exist only in memory. A
        // failure here is logged and the loop goes on with the next batch.
        if (auto r = repo_->SaveOutcome(d); !r) {
            logger_->Error(T("could not store notification outcome", "Ergebnis der Benachrichtigung nicht speicherbar"),
                           {{"delivery", d.ID}, {"error", r.error()}});
        }
    }
    // The cutoff lies 720 hours before the run's own time and keeps its offset.
    if (auto r = repo_->DeleteEndedBefore(core::Time{now.at - kKeepEnded, now.offset}); !r) {
        logger_->Error(T("could not remove old notifications", "Alte Benachrichtigungen nicht loeschbar"),
                       {{"error", r.error()}});
    }
}

// Reads link and settings at the moment of sending, so a changed URL or recipient list also
// applies to batches already waiting. A kind switched off meanwhile returns an error and is
// retried like any other failure; switched on again in time, the batch still goes out.
Status NotificationService::deliver(std::stop_token stop, const domain::NotificationDelivery& d) {
    auto link = links_->FindByID(d.LinkID);
    if (!link) return fail(link.error());
    auto n = repo_->Find(d.LinkID);
    if (!n) return fail(n.error());
    if (d.Kind == domain::NotifyMail) {
        if (!n->NotifyEmail) return fail(Error("die Benachrichtigung per E-Mail ist abgeschaltet"));
        return sendMail(stop, d, *link, *n);
    }
    if (n->WebhookURL.empty()) return fail(Error("der Webhook ist abgeschaltet"));
    // The delivery id stays the same over all attempts, so a receiver can recognise a batch it has
    // already handled.
    return webhook_(n->WebhookURL, WebhookBody(d.ID, *link, d.Files), n->WebhookSecret, d.ID, std::move(stop));
}

// Addresses set on the link replace the creator's address; they are not added to it. The mail
// settings are read anew for each mail, so a change made after queuing takes effect.
Status NotificationService::sendMail(std::stop_token stop, const domain::NotificationDelivery& d,
                                     const domain::UploadLink& link, const domain::LinkNotification& n) {
    std::string recipients = n.NotifyAddresses;
    if (recipients.empty()) {
        auto address = creatorAddress(link);
        if (!address) return fail(address.error());
        recipients = std::move(*address);
    }
    auto to = mail::ParseRecipients(recipients);
    if (!to) return fail(wrap("Empfänger", to.error()));
    auto s = settings_->Get();
    if (!s) return fail(s.error());
    const mail::Config cfg = SMTPConfigOf(*s);
    // Update checked this when mail was switched on, but the settings may have been emptied since.
    if (cfg.Host.empty() || cfg.From.empty()) return fail(Error("der Mailversand ist nicht eingerichtet"));
    auto [subject, body] = NotificationMail(link, d.Files);
    const mail::Context ctx{{}, std::move(stop)};
    // Batches are sent one at a time, so a mail server that hangs would hold up the rest; the
    // limit of 60 s and the stop token bound the wait.
    return mail_(ctx.WithTimeout(std::chrono::seconds(60)), mail::Message{std::move(*to), std::move(subject), std::move(body)},
                 cfg);
}

// Returns subject and body and depends on its arguments alone. One file gives "1 neue Datei" in
// the subject, three give "3 neue Dateien".
std::pair<std::string, std::string> NotificationMail(const domain::UploadLink& link,
                                                     const std::vector<domain::NotifiedFile>& files) {
    const std::string count = files.size() == 1 ? "1 neue Datei" : fmt::format("{} neue Dateien", files.size());
    std::string subject = fmt::format("Uploader: {} für „{}“", count, link.Label);
    std::string body = fmt::format("Über den Upload-Link „{}“", link.Label);
    if (!link.UploaderName.empty()) body += " (" + link.UploaderName + ")";
    body += " sind neue Dateien angekommen.\n\n";
    body += "Ablage: " + link.TargetDir + "\n\n";
    for (const auto& f : files) {
        // Sizes are padded on the left to nine columns so that the paths line up; a size of six
        // characters gets three extra blanks. The mark at the end appears only for files that were
        // not verified.
        body += fmt::format("  {:>9}  {}{}\n", humanSize(f.Size), f.Path, f.Verified ? "" : "  [ohne Prüfsumme]");
    }
    body += fmt::format("\n{}, zusammen {}.\n\n", files.size() == 1 ? "1 Datei" : fmt::format("{} Dateien", files.size()),
                        humanSize(totalBytes(files)));
    body += std::string(40, '-') +
            "\nAutomatisch erzeugt vom Uploader. Die Benachrichtigung lässt sich\n"
            "in der Linkübersicht unter „Benachrichtigungen“ abschalten.\n";
    return {std::move(subject), std::move(body)};
}

// Builds the JSON that is signed and posted, so a change to its fields is a change for every
// receiver. Two files of 100 and 250 bytes give a file_count of 2 and a total_bytes of 350.
std::string WebhookBody(std::int64_t deliveryID, const domain::UploadLink& link,
                        const std::vector<domain::NotifiedFile>& files) {
    core::Json j = core::Json::object();
    j["event"] = "files.completed";
    j["delivery_id"] = deliveryID;
    core::Json l = core::Json::object();
    l["id"] = link.ID;
    l["label"] = link.Label;
    l["target_dir"] = link.TargetDir;
    l["uploader_name"] = link.UploaderName;
    j["link"] = std::move(l);
    core::Json list = core::Json::array();
    for (const auto& f : files) list.push_back(domain::ToJson(f));
    j["files"] = std::move(list);
    j["file_count"] = files.size();
    j["total_bytes"] = totalBytes(files);
    return core::EncodeJSON(j);
}

}  // namespace uploader::services
