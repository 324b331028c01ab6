// The daily upload report by mail. Each day is claimed in the settings before the mail goes out, so
// two checks never both send; a failed send hands the day back for the next check. A day is the local
// calendar day, 23 or 25 hours long across a change of daylight saving time.
#include "services/report_service.hpp"

#include <algorithm>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "mail/recipients.hpp"
#include "services/settings_rules.hpp"
#include "services/settings_service.hpp"
#include "storage/repositories/upload_link_repository.hpp"

namespace uploader::services {

namespace {

using namespace std::chrono;

// Calendar fields of an instant, already shifted into its offset. The day strings, the bounds of a
// day, the report's times and the test message are all built from them.
struct Civil {
    int year;
    unsigned month, day;
    long hour, minute, second;
};

// Adds the offset to the instant and then reads the sum as if it were UTC, so no time zone lookup
// is needed. With an offset of 3600, 23:30 UTC on 4 March becomes 00:30 on 5 March.
Civil civil(const core::Time& t) {
    const auto local = floor<seconds>(t.at) + seconds(t.offset);
    // Rounds down to midnight, not towards zero, so the time of day stays non-negative even for
    // instants before 1970.
    const auto d = floor<days>(local);
    const year_month_day ymd{d};
    const hh_mm_ss<seconds> tod{local - d};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
            tod.hours().count(), tod.minutes().count(), tod.seconds().count()};
}

// The form in which a reported day is stored and compared. CheckAndSend tests it for plain string
// equality, so a change of format would make a day already reported look new.
std::string isoDay(const core::Time& t) {
    const Civil c = civil(t);
    return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string germanDay(const core::Time& t) {
    const Civil c = civil(t);
    return fmt::format("{:02d}.{:02d}.{:04d}", c.day, c.month, c.year);
}

// Local midnight of a civil day in the process's zone (so a DST change makes a 23- or 25-hour day).
core::TimePoint localMidnight(int year, unsigned month, unsigned day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_mday = static_cast<int>(day);
    // A negative value makes mktime work out itself whether daylight saving time applies on that
    // date; a fixed 0 or 1 would shift midnight by an hour for part of the year.
    tm.tm_isdst = -1;
    return time_point_cast<nanoseconds>(core::Clock::from_time_t(std::mktime(&tm)));
}

// One section of the report. The file pointers refer to the elements of the vector given to
// buildReport, so a group must not outlive it.
struct Group {
    std::string name;
    std::string dir;
    std::vector<const domain::DailyUpload*> files;
    std::int64_t bytes = 0;
};

const std::string kFooter =
    "Automatisch erzeugt vom Uploader. Es wird nur berichtet,\n"
    "wenn an dem Tag tatsächlich etwas hochgeladen wurde.\n";

}  // namespace

// An absent logger or sender is replaced here, so the methods can use both without checking;
// calling an empty std::function would throw.
ReportService::ReportService(std::shared_ptr<storage::UploadLinkRepository> links,
                             std::shared_ptr<SettingsService> settings, std::shared_ptr<const logging::Logger> logger,
                             MailSender sender)
    : links_(std::move(links)),
      settings_(std::move(settings)),
      logger_(logger ? std::move(logger) : logging::DefaultShared()),
      sender_(sender ? std::move(sender) : MailSender(&mail::Send)) {}

void ReportService::CheckAndSend(const mail::Context& ctx, const core::Time& now) {
    auto s = settings_->Get();
    if (!s) {
        logger_->Error("Berichtseinstellungen nicht lesbar", {{"error", s.error()}});
        return;
    }
    if (!s->ReportEnabled) return;
    const std::string day = isoDay(now);
    // ReportLastSentOn also holds the day while its mail is still being sent, so a check running
    // meanwhile stops here.
    if (day == s->ReportLastSentOn) return;
    // A lower bound, not an exact match: with a report hour of 18, a check at 17:59 returns, while
    // one at 18:00 or at 21:10 goes on.
    if (civil(now).hour < s->ReportHour) return;

    // The query comes before the claim, so a failure here leaves the day unclaimed and the next
    // check repeats it.
    auto uploads = UploadsOnDay(now);
    if (!uploads) {
        logger_->Error("Uploads des Tages nicht abfragbar", {{"error", uploads.error()}});
        return;
    }
    // The day is claimed before the mail goes out: of two checks that saw the same day unreported, only
    // the one whose claim lands sends.
    const std::string previous = s->ReportLastSentOn;
    // False covers both a lost claim and one that could not be stored; markSent has already logged
    // the latter.
    if (!markSent(day, previous)) return;
    // The day stays claimed although no mail goes out, so later checks of the same day end at the
    // date comparison.
    if (uploads->empty()) {
        logger_->Info("kein Tagesbericht — an diesem Tag wurde nichts hochgeladen");
        return;
    }
    if (auto r = send(ctx, *s, subjectFor(now, *uploads), buildReport(now, *uploads)); !r) {
        logger_->Error("Tagesbericht konnte nicht verschickt werden", {{"error", r.error()}});
        // Handing the day back lets the next check try again.
        markSent(previous, day);
        return;
    }
    logger_->Info("Tagesbericht verschickt", {{"dateien", uploads->size()}, {"empfaenger", s->ReportRecipients}});
}

std::pair<core::Time, core::Time> dayBounds(const core::Time& t) {
    const Civil c = civil(t);
    // Adding a day to the serial day number carries over month and year ends: 31 December gives 1
    // January.
    const auto next = sys_days(year_month_day{year{c.year}, month{c.month}, day{c.day}}) + days(1);
    const year_month_day n{next};
    // When the offset is the one the process's zone has at this instant, both midnights are looked
    // up in that zone, each with its own offset. For Berlin on 29 March 2026 the day starts at
    // +01:00 and ends at +02:00, 23 hours later.
    if (t.offset == core::LocalOffset(t.at)) {
        const core::TimePoint from = localMidnight(c.year, c.month, c.day);
        const core::TimePoint to = localMidnight(static_cast<int>(n.year()), static_cast<unsigned>(n.month()),
                                                 static_cast<unsigned>(n.day()));
        return {core::InLocal(from), core::InLocal(to)};
    }
    // An instant shown in another fixed offset: its day in that offset.
    const auto from = sys_days(year_month_day{year{c.year}, month{c.month}, day{c.day}}) - seconds(t.offset);
    // A fixed offset has no clock changes, so the day is exactly 24 hours long. With an offset of
    // 7200, 4 March runs from 22:00 UTC on 3 March to 22:00 UTC on 4 March.
    return {core::Time{from, t.offset}, core::Time{from + days(1), t.offset}};
}

Result<std::vector<domain::DailyUpload>> ReportService::UploadsOnDay(const core::Time& now) {
    const auto [from, to] = dayBounds(now);
    return links_->FindCompletedBetween(from, to);
}

// Takes the same path through send as the daily report but claims no day, so a test never holds
// back that day's report.
Status ReportService::SendTest(const mail::Context& ctx) {
    auto s = settings_->Get();
    if (!s) return fail(s.error());
    return send(ctx, *s, "Uploader — Testnachricht", testBody(*s, core::Now()));
}

Status ReportService::SendTest(const mail::Context& ctx, const domain::Settings& form) {
    auto s = settings_->Get();
    if (!s) return fail(s.error());
    auto tried = WithFormMailValues(std::move(*s), form);
    if (!tried) return fail(tried.error());
    return send(ctx, *tried, "Uploader — Testnachricht", testBody(*tried, core::Now()));
}

// Works on its own copy of the stored settings and returns it; a bad port or encryption value ends
// it before anything is merged.
Result<domain::Settings> WithFormMailValues(domain::Settings stored, const domain::Settings& form) {
    if (auto r = ValidateSMTPPort(form.SMTPPort); !r) return fail(r.error());
    if (auto r = ValidateSMTPSecurity(form.SMTPSecurity); !r) return fail(r.error());
    const std::string host(core::TrimSpace(form.SMTPHost));
    const std::string user(core::TrimSpace(form.SMTPUser));
    if (!form.SMTPPassword.empty()) {
        stored.SMTPPassword = form.SMTPPassword;
    } else if (host != core::TrimSpace(stored.SMTPHost) || user != core::TrimSpace(stored.SMTPUser)) {
        stored.SMTPPassword.clear();
    }
    stored.ReportRecipients = std::string(core::TrimSpace(form.ReportRecipients));
    stored.SMTPHost = host;
    stored.SMTPPort = form.SMTPPort;
    stored.SMTPUser = user;
    stored.SMTPFrom = std::string(core::TrimSpace(form.SMTPFrom));
    if (!form.SMTPSecurity.empty()) stored.SMTPSecurity = form.SMTPSecurity;
    return stored;
}

// Recipients and sender are checked first, and a fault in either comes back as a ValidationError
// without the sender being called.
Status ReportService::send(const mail::Context& ctx, const domain::Settings& s, std::string subject,
                           std::string body) {
    auto to = mail::ParseRecipients(s.ReportRecipients);
    if (!to) return fail(ValidationError("Empfänger: " + to.error().text()));
    const std::string from(core::TrimSpace(s.SMTPFrom));
    if (from.empty()) return fail(ValidationError("Bitte eine Absenderadresse angeben."));
    mail::Message msg{std::move(*to), std::move(subject), std::move(body)};
    // The limit of 60 seconds is derived from the caller's context and covers this one message.
    return sender_(ctx.WithTimeout(seconds(60)), msg, SMTPConfigOf(s));
}

mail::Config SMTPConfigOf(const domain::Settings& s) {
    return mail::Config{std::string(core::TrimSpace(s.SMTPHost)), s.SMTPPort, s.SMTPUser, s.SMTPPassword,
                        std::string(core::TrimSpace(s.SMTPFrom)), s.SMTPSecurity};
}

// Serves both directions: CheckAndSend claims with (day, previous) and hands back with (previous,
// day). The expected value keeps a call from overwriting a day set by someone else.
bool ReportService::markSent(const std::string& day, const std::string& expected) {
    auto won = settings_->MarkReportSent(day, expected);
    if (!won) {
        logger_->Error("Berichtsdatum nicht speicherbar", {{"error", won.error()}});
        return false;
    }
    return *won;
}

std::string subjectFor(const core::Time& now, const std::vector<domain::DailyUpload>& uploads) {
    return fmt::format("Uploader: {} {} am {}", uploads.size(), uploads.size() == 1 ? "Datei" : "Dateien",
                       germanDay(now));
}

// Collects the uploads into groups in one pass, adding up sizes on the way, then sorts the groups
// by name and writes them out. Within a group the files keep the order of the input.
std::string buildReport(const core::Time& now, const std::vector<domain::DailyUpload>& uploads) {
    std::vector<Group> groups;
    // Maps a key to a position in groups, not to a pointer, because push_back may move the
    // elements. The positions hold only until the sort below.
    std::map<std::string, std::size_t> index;
    std::int64_t total = 0;
    for (const domain::DailyUpload& u : uploads) {
        std::string name = u.LinkLabel;
        if (!u.UploaderName.empty()) name += " (" + u.UploaderName + ")";
        std::string key = name;
        // The NUL byte keeps name and directory apart: without it "ab" with "c" and "a" with "bc"
        // would share a key. The same name with two directories gives two groups.
        key += '\0';
        key += u.TargetDir;
        // groups.size() is read before the push, so a new key gets exactly the position its group
        // is about to take.
        auto [it, added] = index.try_emplace(std::move(key), groups.size());
        if (added) groups.push_back(Group{std::move(name), u.TargetDir, {}, 0});
        Group& g = groups[it->second];
        g.files.push_back(&u);
        g.bytes += u.Size;
        total += u.Size;
    }
    // Groups with equal names but different directories stay in the order in which they first
    // appeared.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.name < b.name; });

    std::string out = fmt::format("Uploads am {}\n{}\n\n", germanDay(now), std::string(40, '='));
    out += fmt::format("{} Dateien von {} Zugängen, zusammen {}.\n\n", uploads.size(), groups.size(), humanSize(total));
    for (const Group& g : groups) {
        out += g.name + "\n";
        out += "  Ablage: " + g.dir + "\n";
        for (const domain::DailyUpload* f : g.files) {
            // Converted to the process's zone first, so the printed time does not depend on the
            // offset the record carries.
            const Civil at = civil(core::InLocal(f->CompletedAt.at));
            // Nine characters fit the widest size humanSize gives for a non-negative count, such
            // as "1023.9 KB", so the paths line up.
            out += fmt::format("  {:02d}:{:02d}  {:>9}  {}{}\n", at.hour, at.minute, humanSize(f->Size),
                               f->RelativePath, f->Verified ? "" : "  [ohne Prüfsumme]");
        }
        out += fmt::format("  ({} Dateien, {})\n\n", g.files.size(), humanSize(g.bytes));
    }
    out += std::string(40, '-') + "\n" + kFooter;
    return out;
}

// Divides by 1024 until the value drops below 1024 or the units run out: 5242880 becomes 5120 KB,
// then "5.0 MB". Rounding comes last, so 1048575 shows as "1024.0 KB".
std::string humanSize(std::int64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    double v = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (v >= 1024 && unit + 1 < std::size(kUnits)) {
        v /= 1024;
        ++unit;
    }
    return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string testBody(const domain::Settings& s, const core::Time& now) {
    const Civil c = civil(now);
    // Any value other than "tls" and "none", an empty one included, is shown as STARTTLS.
    const char* security = s.SMTPSecurity == "tls"    ? "TLS"
                           : s.SMTPSecurity == "none" ? "ohne Verschlüsselung"
                                                      : "STARTTLS";
    return fmt::format(
        "Dies ist eine Testnachricht des Uploaders.\n"
        "\n"
        "Kommt sie an, stimmen SMTP-Zugang und Empfänger — der Tagesbericht\n"
        "wird auf demselben Weg verschickt.\n"
        "\n"
        "Gesendet: {:02d}.{:02d}.{:04d} {:02d}:{:02d}:{:02d}\n"
        "Server:   {}:{} ({})",
        c.day, c.month, c.year, c.hour, c.minute, c.second, s.SMTPHost, s.SMTPPort, security);
}

}  // namespace uploader::services
