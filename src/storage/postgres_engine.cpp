// PostgreSQL connections through libpq. Statements keep the SQLite spelling: `?` placeholders become
// $1, $2, ... here, an Insert gets `RETURNING id`, and cells are typed by their column's type so that
// rows read the same on both engines. Every connection works in UTC and waits at most 5 s for a lock,
// like SQLite's busy timeout.
#include <charconv>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "core/redact.hpp"
#include "storage/database_engine.hpp"
#include "storage/postgres_connect.hpp"

namespace uploader::storage {

namespace {

constexpr std::size_t kMaxCachedStatements = 256;  // per connection; dynamic SQL must not grow it forever

// Column types as PostgreSQL numbers them (pg_type.oid); stable across versions.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

// Writers take turns through this transaction-level advisory lock, as SQLite's BEGIN IMMEDIATE makes
// them do, so read-then-write transactions behave alike on both engines and on every instance.
constexpr std::string_view kBeginWrite = "BEGIN; SELECT pg_advisory_xact_lock(1970302308, 1)";  // kWriteTurnLock

// Prefers the server's primary message and falls back to the connection's text when there is no
// result or no such field. SQLSTATE 23505 (unique violation) and 23503 (foreign key violation) get
// an identity, so callers can tell them apart without reading the message.
Error resultError(const PGresult* res, PGconn* conn) {
    const char* primary = res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string text = primary != nullptr ? std::string(primary) : PostgresErrorText(conn);
    const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    const std::string_view code = state != nullptr ? state : "";
    if (code == "23505") return Error::WithIdentity(ErrUniqueViolation, std::move(text));
    if (code == "23503") return Error::WithIdentity(ErrForeignKeyViolation, std::move(text));
    return Error(std::move(text));
}

// Frees the result on every return path; PQclear accepts null. Whatever is still needed after the
// scope ends must have been copied out, as readCell does with its strings.
struct ResultGuard {
    PGresult* res;
    ~ResultGuard() { PQclear(res); }
};

// `?` outside literals, quoted names and comments becomes $n; returns how many there were.
std::size_t numberPlaceholders(std::string_view sql, std::string& out) {
    out.clear();
    out.reserve(sql.size() + 16);
    std::size_t n = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            // A doubled quote needs no special case: 'it''s' is copied as two neighbouring
            // literals, 'it' and 's', which gives the same text. An unterminated literal is copied
            // up to the end.
            const std::size_t end = sql.find(c, i + 1);
            const std::size_t stop = end == std::string_view::npos ? sql.size() : end + 1;
            out.append(sql.substr(i, stop - i));
            // The loop's ++i then lands on the first character after the copied part.
            i = stop - 1;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            const std::size_t end = sql.find('\n', i);
            const std::size_t stop = end == std::string_view::npos ? sql.size() : end;
            out.append(sql.substr(i, stop - i));
            i = stop - 1;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            const std::size_t end = sql.find("*/", i + 2);
            const std::size_t stop = end == std::string_view::npos ? sql.size() : end + 2;
            out.append(sql.substr(i, stop - i));
            i = stop - 1;
        } else if (c == '?') {
            // Numbers start at 1: "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c
            // = $2", and the function returns 2.
            out += fmt::format("${}", ++n);
        } else {
            out += c;
        }
    }
    return n;
}

Row::Cell readCell(const PGresult* res, int row, int col) {
    // Must come first, because PQgetvalue returns an empty string for NULL and the two would look
    // the same.
    if (PQgetisnull(res, row, col) != 0) return std::monostate{};
    const char* v = PQgetvalue(res, row, col);
    const std::string_view text(v, static_cast<std::size_t>(PQgetlength(res, row, col)));
    switch (PQftype(res, col)) {
        case kBool: return std::int64_t{text == "t" ? 1 : 0};
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid: {
            std::int64_t n = 0;
            std::from_chars(text.data(), text.data() + text.size(), n);
            return n;
        }
        case kNumeric:
            // sum() and avg() of integers come back as numeric; a whole number reads as an integer.
            if (text.find_first_of(".eEN") == std::string_view::npos) {
                std::int64_t n = 0;
                // "42" becomes the integer 42, while "2.5" skips this branch and is read as a
                // double. A whole number too large for 64 bits makes from_chars report an error
                // and falls through to the double as well.
                if (std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc()) return n;
            }
            return std::strtod(std::string(text).c_str(), nullptr);
        case kFloat4:
        case kFloat8: return std::strtod(std::string(text).c_str(), nullptr);
        default: return std::string(text);
    }
}

struct Prepared {
    std::string name;
    int params = 0;
    std::shared_ptr<const std::vector<std::string>> names;  // filled by the first result with columns
};

// is_transparent, together with std::equal_to<> in the map, lets find() take a string_view without
// building a std::string for each lookup. It works because equal string and string_view contents
// hash alike.
struct SQLHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
};

// Runs statements on one libpq connection. Execute sends parameterless Exec statements directly
// through simple(); the others go through prepare(), which looks them up by their original `?`
// text and prepares them on first use. Both ways end in outcome(), which checks the status, counts
// changes and copies the rows out before the result is freed.
class PostgresConnection final : public Connection {
public:
    explicit PostgresConnection(PGconnPtr conn) : owned_(std::move(conn)), conn_(owned_.get()) {}

    Result<Outcome> Execute(std::string_view sql, const Params& params, Mode mode) override {
        // This path is needed for texts such as kBeginWrite, since PostgreSQL cannot prepare
        // several statements as one.
        if (params.empty() && mode == Mode::Exec) return simple(sql);
        auto prepared = prepare(sql, mode, params.size());
        if (!prepared) return fail(prepared.error());
        // texts owns the strings and values points into them. It has its full size from the start,
        // because growing it would move the strings and leave the pointers dangling. A pointer
        // left null is sent as SQL NULL.
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const auto& v = params[i].get();
            if (std::holds_alternative<std::monostate>(v)) continue;
            if (const auto* n = std::get_if<std::int64_t>(&v)) {
                texts[i] = std::to_string(*n);
            } else if (const auto* d = std::get_if<double>(&v)) {
                texts[i] = fmt::format("{}", *d);
            } else {
                texts[i] = std::get<std::string>(v);
            }
            values[i] = texts[i].c_str();
        }
        // No parameter types, lengths or formats are given, so values travel as text. The final 0
        // asks for text results, which readCell relies on.
        PGresult* res = PQexecPrepared(conn_, (*prepared)->name.c_str(), static_cast<int>(params.size()),
                                       values.data(), nullptr, nullptr, 0);
        const ResultGuard guard{res};
        return outcome(res, mode, (*prepared)->names);
    }

    bool InTransaction() const override {
        const auto status = PQtransactionStatus(conn_);
        // A transaction that failed (INERROR) still counts as open, because the server keeps it
        // until it is ended. An idle or lost connection does not.
        return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
    }
    std::int64_t TotalChanges() const override { return totalChanges_; }
    bool Broken() const override { return PQstatus(conn_) != CONNECTION_OK; }

private:
    // Statements without parameters go as they are; they may be several (the write lock after BEGIN).
    Result<Outcome> simple(std::string_view sql) {
        // For several statements PQexec returns the last result. BEGIN followed by the lock SELECT
        // thus ends in PGRES_TUPLES_OK, which outcome() accepts as well.
        PGresult* res = PQexec(conn_, std::string(sql).c_str());
        const ResultGuard guard{res};
        std::shared_ptr<const std::vector<std::string>> names;
        return outcome(res, Mode::Exec, names);
    }

    Result<Prepared*> prepare(std::string_view sql, Mode mode, std::size_t given) {
        auto it = stmts_.find(sql);
        if (it == stmts_.end()) {
            auto made = prepareNew(sql, mode);
            if (!made) return made;
            it = stmts_.find(sql);
        }
        // Checked on cached statements too, since the same SQL may come back with a different
        // number of values.
        if (it->second.params != static_cast<int>(given)) {
            return fail(fmt::format("falsche Anzahl an Parametern: erwartet {}, erhalten {}", it->second.params, given));
        }
        // The pointer survives later insertions into the map but not the clear() in prepareNew, so
        // it must be used before the next prepare.
        return &it->second;
    }

    Result<Prepared*> prepareNew(std::string_view sql, Mode mode) {
        std::string text;
        const std::size_t count = numberPlaceholders(sql, text);
        if (mode == Mode::Insert) text += " RETURNING id";
        // At the limit the server's statements are dropped along with the map, because a cached
        // name must still exist on the server. This comes before PQprepare, or the new statement
        // would be lost with the old ones.
        if (stmts_.size() >= kMaxCachedStatements) {
            PQclear(PQexec(conn_, "DEALLOCATE ALL"));
            stmts_.clear();
        }
        // The counter is not reset when the cache is cleared, so a name is not used twice on a
        // connection: after s256 comes s257.
        Prepared p{fmt::format("s{}", ++statementCounter_), static_cast<int>(count), nullptr};
        PGresult* res = PQprepare(conn_, p.name.c_str(), text.c_str(), static_cast<int>(count), nullptr);
        const ResultGuard guard{res};
        // A statement that fails to prepare is not cached; the next call tries it again.
        if (PQresultStatus(res) != PGRES_COMMAND_OK) return fail(resultError(res, conn_));
        return &stmts_.emplace(std::string(sql), std::move(p)).first->second;
    }

    Result<Outcome> outcome(const PGresult* res, Mode mode, std::shared_ptr<const std::vector<std::string>>& names) {
        const auto status = PQresultStatus(res);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail(resultError(res, conn_));
        Outcome out;
        const std::string_view command = PQcmdStatus(const_cast<PGresult*>(res));
        // The command tag is checked because PQcmdTuples also gives a count for SELECT, and
        // reading rows must not raise totalChanges_. The tag "UPDATE 3" adds 3.
        if (command.starts_with("INSERT") || command.starts_with("UPDATE") || command.starts_with("DELETE")) {
            out.changes = std::atoll(PQcmdTuples(const_cast<PGresult*>(res)));
            totalChanges_ += out.changes;
        }
        const int rows = PQntuples(res);
        const int cols = PQnfields(res);
        if (mode == Mode::Insert) {
            // Reads the id that prepareNew had returned. std::get requires an integer column here;
            // if no row was inserted, none comes back and lastID stays 0.
            if (rows > 0 && cols > 0) out.lastID = std::get<std::int64_t>(readCell(res, 0, 0));
            return out;
        }
        if (mode != Mode::Query && mode != Mode::One) return out;
        // All rows of a statement share one list of column names, kept with the prepared statement
        // for later calls. If the column count differs, a new list is made; rows handed out
        // earlier keep the old one.
        if (!names || names->size() != static_cast<std::size_t>(cols)) {
            auto list = std::make_shared<std::vector<std::string>>();
            for (int c = 0; c < cols; ++c) list->emplace_back(PQfname(res, c));
            names = std::move(list);
        }
        // Mode::One limits only the conversion. The server has already sent the full result, so a
        // large query still needs its own LIMIT.
        const int wanted = mode == Mode::One ? std::min(rows, 1) : rows;
        out.rows.reserve(static_cast<std::size_t>(wanted));
        for (int r = 0; r < wanted; ++r) {
            std::vector<Row::Cell> cells;
            cells.reserve(static_cast<std::size_t>(cols));
            for (int c = 0; c < cols; ++c) cells.push_back(readCell(res, r, c));
            out.rows.emplace_back(names, std::move(cells));
        }
        return out;
    }

    // Must be declared before conn_, whose initialiser reads the pointer from it.
    PGconnPtr owned_;
    PGconn* conn_;
    std::unordered_map<std::string, Prepared, SQLHash, std::equal_to<>> stmts_;
    std::uint64_t statementCounter_ = 0;
    std::int64_t totalChanges_ = 0;
};

class PostgresEngine final : public Engine {
public:
    // name_ is built from url_ and not from the moved-from parameter, so url_ has to stay the
    // first member. Connect needs the full URL; Name() hands out only the redacted one.
    explicit PostgresEngine(std::string url) : url_(std::move(url)), name_(core::RedactURLPassword(url_)) {}

    Result<std::unique_ptr<Connection>> Connect() override {
        auto conn = ConnectPostgres(url_);
        if (!conn) return fail(conn.error());
        return std::unique_ptr<Connection>(std::make_unique<PostgresConnection>(std::move(*conn)));
    }

    Dialect Kind() const override { return Dialect::Postgres; }
    std::string_view BeginWrite() const override { return kBeginWrite; }
    // REPEATABLE READ keeps one snapshot for all statements of the transaction; the default level
    // would take a new one for each.
    std::string_view BeginRead() const override { return "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"; }
    const std::string& Name() const override { return name_; }

private:
    std::string url_;
    std::string name_;
};

}  // namespace

std::unique_ptr<Engine> NewPostgresEngine(const std::string& url) { return std::make_unique<PostgresEngine>(url); }

}  // namespace uploader::storage
