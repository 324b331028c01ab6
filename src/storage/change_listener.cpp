/*
 * Keeps one background thread listening on PostgreSQL channels and hands each notification to a
 * callback. The thread connects, issues LISTEN, asks for a resync and then polls the socket until
 * the connection fails or a stop is requested; after a failure it starts over. Callbacks run on
 * that thread, so a slow one delays later notifications and the destructor. Notify is the sending
 * side and uses the ordinary database connection.
 */
#include "storage/change_listener.hpp"

#include <poll.h>

#include "logging/language.hpp"
#include "storage/postgres_connect.hpp"

namespace uploader::storage {

namespace {

constexpr int kPollMillis = 250;  // how quickly a stop request is seen
constexpr auto kReconnectPause = std::chrono::seconds(1);

// Connects and listens on every channel.
Result<PGconnPtr> listen(const std::string& url, const std::vector<std::string>& channels) {
    auto conn = ConnectPostgres(url);
    if (!conn) return conn;
    for (const auto& channel : channels) {
        // LISTEN takes an identifier, not a parameter, so the name has to be quoted into the
        // statement; quoting also keeps its case.
        char* quoted = PQescapeIdentifier(conn->get(), channel.c_str(), channel.size());
        if (quoted == nullptr) return fail(PostgresErrorText(conn->get()));
        PGresult* res = PQexec(conn->get(), ("LISTEN " + std::string(quoted)).c_str());
        PQfreemem(quoted);
        const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
        if (!ok) return fail(PostgresErrorText(conn->get()));
    }
    return conn;
}

}  // namespace

// thread_ is declared last, so it starts once the other members are ready. Callbacks can run
// before this constructor returns, so what they use must already exist.
ChangeListener::ChangeListener(std::string url, std::vector<std::string> channels, OnNotify onNotify,
                               std::function<void()> onResync, std::shared_ptr<const logging::Logger> logger)
    : url_(std::move(url)),
      channels_(std::move(channels)),
      onNotify_(std::move(onNotify)),
      onResync_(std::move(onResync)),
      logger_(std::move(logger)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// Waits for a running callback or connection attempt to finish, so it must not be called from a
// callback.
ChangeListener::~ChangeListener() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void ChangeListener::run(std::stop_token stop) {
    // Limits an outage to one warning, however many attempts fail, and one message when it ends.
    bool lostBefore = false;
    while (!stop.stop_requested()) {
        auto conn = listen(url_, channels_);
        if (!conn) {
            if (!lostBefore) {
                logger_->Warn(logging::T("change notifications unavailable, retrying",
                                         "Aenderungsmeldungen nicht verfuegbar, neuer Versuch"),
                              {{"error", conn.error()}});
            }
            lostBefore = true;
            std::this_thread::sleep_for(kReconnectPause);
            continue;
        }
        if (lostBefore) logger_->Info(logging::T("change notifications back", "Aenderungsmeldungen wieder verfuegbar"));
        lostBefore = false;
        // Runs after LISTEN has succeeded: a change made during the resync still arrives as a
        // notification, which the reverse order could miss.
        onResync_();
        PGconn* c = conn->get();
        while (!stop.stop_requested()) {
            pollfd fd{PQsocket(c), POLLIN, 0};
            if (::poll(&fd, 1, kPollMillis) < 0 && errno != EINTR) break;
            if (PQconsumeInput(c) == 0) break;
            // Empties the queue because one read can bring several notifications, and poll does
            // not report those libpq has already buffered.
            while (PGnotify* n = PQnotifies(c)) {
                onNotify_(n->relname, n->extra != nullptr ? n->extra : "");
                PQfreemem(n);
            }
        }
        if (stop.stop_requested()) return;
        logger_->Warn(logging::T("change notifications lost, reconnecting", "Aenderungsmeldungen unterbrochen, verbinde neu"),
                      {{"error", PostgresErrorText(c)}});
        lostBefore = true;
    }
}

// Uses the function pg_notify because the NOTIFY statement takes no parameters. PostgreSQL may
// deliver identical messages of one transaction only once.
Status Notify(Database& db, const std::string& channel, const std::string& payload) {
    auto r = db.Exec("SELECT pg_notify(?, ?)", {channel, payload});
    if (!r) return fail(r.error());
    return {};
}

}  // namespace uploader::storage
