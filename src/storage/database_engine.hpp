#pragma once

// What Database needs of a database engine: connections that run one statement at a time and report
// their transaction state. The pool, transactions, snapshots and the statement log are shared by
// every engine and live in database.cpp.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.hpp"

namespace uploader::storage {

enum class Mode { Exec, Insert, Query, One };

struct Outcome {
    std::vector<Row> rows;
    std::int64_t changes = 0;
    std::int64_t lastID = 0;
};

class Connection {
public:
    virtual ~Connection() = default;

    // Runs one statement to completion (or to its first row in Mode::One).
    virtual Result<Outcome> Execute(std::string_view sql, const Params& params, Mode mode) = 0;
    // A transaction is open on the connection (the engine may have ended one by itself after an error).
    virtual bool InTransaction() const = 0;
    // Rows changed by this connection so far; a difference tells that a statement wrote.
    virtual std::int64_t TotalChanges() const = 0;
    // The connection can no longer be used (the server went away) and must not go back to the pool.
    virtual bool Broken() const { return false; }

    int txDepth = 0;
    // Rows were changed by a transaction that has not ended yet.
    bool changedUncommitted = false;
};

class Engine {
public:
    virtual ~Engine() = default;

    virtual Result<std::unique_ptr<Connection>> Connect() = 0;
    virtual Dialect Kind() const = 0;
    // Starts a write transaction; writers of the whole database take turns, on every engine.
    virtual std::string_view BeginWrite() const = 0;
    // Starts a read transaction that sees one state of the database.
    virtual std::string_view BeginRead() const = 0;
    // What Path() reports: the file, or the server address without its password.
    virtual const std::string& Name() const = 0;
    // One connection shared by all threads (":memory:"), so every thread sees the same data.
    virtual bool Shared() const { return false; }
};

std::unique_ptr<Engine> NewSQLiteEngine(const std::string& path);
std::unique_ptr<Engine> NewPostgresEngine(const std::string& url);

}  // namespace uploader::storage
