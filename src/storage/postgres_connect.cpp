/*
 * Opens a libpq connection, applies the session settings and hands it over as an owning pointer;
 * on an early return that pointer closes the connection.
 */
#include "storage/postgres_connect.hpp"

namespace uploader::storage {

namespace {

void ignoreNotice(void*, const char*) {}

}  // namespace

std::string PostgresErrorText(const PGconn* conn) {
    const char* text = PQerrorMessage(conn);
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

Result<PGconnPtr> ConnectPostgres(const std::string& url) {
    // Values from the URL come later and win over these defaults.
    const char* keys[] = {"connect_timeout", "application_name", "client_encoding", "dbname", nullptr};
    const char* values[] = {"10", "uploader", "UTF8", url.c_str(), nullptr};
    // The final 1 lets libpq expand dbname, so the whole URL can be passed there.
    PGconnPtr conn(PQconnectdbParams(keys, values, 1));
    if (!conn) return fail("keine verbindung zu PostgreSQL möglich");
    if (PQstatus(conn.get()) != CONNECTION_OK) return fail(PostgresErrorText(conn.get()));
    PQsetNoticeProcessor(conn.get(), ignoreNotice, nullptr);
    // PQexec stops at the first failing statement and returns the last result, so one status check
    // covers both settings.
    PGresult* res = PQexec(conn.get(), "SET TimeZone = 'UTC'; SET lock_timeout = '5s'");
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    if (!ok) return fail(PostgresErrorText(conn.get()));
    return conn;
}

}  // namespace uploader::storage
