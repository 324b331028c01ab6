/*
 * Tests the Database class: opening, sharing between threads, transactions, snapshots, the write
 * count and the conversion of values. Much of it rests on which connection a thread gets: in
 * memory a transaction keeps other threads out until it ends, while a file database gives them
 * connections of their own from a pool. Threads inside a callback may therefore be joined there
 * only if they do not need what the callback holds. The transaction tests run on SQLite in a file,
 * SQLite in memory and PostgreSQL.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/database.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using uploader::Status;
using uploader::storage::Database;
using uploader::testing::CountRows;
using uploader::testing::Discard;
using uploader::testing::MustOpen;
using uploader::testing::TempDir;

namespace {

std::string pragma(Database& db, const std::string& name) {
    auto row = db.Get("PRAGMA " + name);
    return row ? row->Text(0) : "<" + row.error().text() + ">";
}

}  // namespace

TEST(DatabaseOpen, FileConnectionsUseWalBusyTimeoutAndForeignKeys) {
    TempDir dir;
    auto db = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(db);
    EXPECT_EQ(pragma(*db, "journal_mode"), "wal");
    EXPECT_EQ(pragma(*db, "busy_timeout"), "5000");
    EXPECT_EQ(pragma(*db, "foreign_keys"), "1");
    EXPECT_FALSE(db->InMemory());

    // A second connection of the pool (taken while the first is held) has the same settings.
    ASSERT_TRUE(db->Transaction([&]() -> Status {
        std::string journal, timeout, keys;
        std::thread other([&] {
            journal = pragma(*db, "journal_mode");
            timeout = pragma(*db, "busy_timeout");
            keys = pragma(*db, "foreign_keys");
        });
        // Joining inside the transaction works because a file database has a second connection to
        // give. The same code on :memory: would hang, as the other thread would wait for a
        // transaction that waits for it. The join also makes the three strings ready to read.
        other.join();
        EXPECT_EQ(journal, "wal");
        EXPECT_EQ(timeout, "5000");
        EXPECT_EQ(keys, "1");
        return {};
    }));
    // SQLite removes the -wal file when the last connection closes, so this has to be checked
    // while db is still open.
    EXPECT_TRUE(std::filesystem::exists(dir.File("app.db-wal")));
}

TEST(DatabaseOpen, MemoryHasForeignKeysOn) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->InMemory());
    EXPECT_EQ(pragma(*db, "foreign_keys"), "1");
}

TEST(DatabaseOpen, MissingDirectoryFails) {
    TempDir dir;
    // Calls Open directly because the failure is what is wanted. SQLite creates a missing file but
    // not a missing directory.
    auto db = uploader::storage::Open(dir.File("missing/app.db"));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), "datenbank öffnen: unable to open database file");
}

TEST(DatabaseMemory, EveryThreadSeesTheSameDatabase) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    // The table is made on a thread other than the one that opened the database, and joined before
    // the writers start, since they need the table.
    std::thread([&] { ASSERT_TRUE(db->Exec("CREATE TABLE t (v integer)")); }).join();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            // Each thread writes its own range, 0 to 24, 100 to 124 and so on, which gives 4 * 25
            // = 100 rows. The ASSERT ends only this thread's function.
            for (int j = 0; j < 25; ++j) ASSERT_TRUE(db->Exec("INSERT INTO t (v) VALUES (?)", {i * 100 + j}));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(CountRows(*db, "t"), 100);
}

TEST(DatabaseMemory, TransactionExcludesOtherThreadsUntilCommit) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (v integer)"));
    // -1 means that the reader has no count yet; a real count is 0 or more.
    std::atomic<std::int64_t> seen{-1};
    // Declared outside the transaction because it can only be joined after the commit. A join
    // inside would wait for a reader that waits for the connection.
    std::thread reader;
    ASSERT_TRUE(db->Transaction([&]() -> Status {
        if (auto r = db->Exec("INSERT INTO t (v) VALUES (1)"); !r) return uploader::fail(r.error());
        reader = std::thread([&] { seen = CountRows(*db, "t"); });
        // Gives the reader time to reach the database. A slow start cannot make the check below
        // fail, since seen is still -1 then.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(seen.load(), -1);  // still waiting for the connection
        return Discard(db->Exec("INSERT INTO t (v) VALUES (2)"));
    }));
    reader.join();
    // 2 and not 1: the reader got in after the commit and saw both inserts, not the state between
    // them.
    EXPECT_EQ(seen.load(), 2);
}

TEST(DatabaseFile, ConcurrentWritersAllSucceed) {
    TempDir dir;
    auto db = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (id integer PRIMARY KEY AUTOINCREMENT, v integer)"));
    constexpr int kThreads = 4, kRows = 40;
    // Failures are counted across the threads and checked once after the join, so one failed write
    // does not stop the others.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int j = 0; j < kRows; ++j) {
                // Alternate plain inserts and read-then-write transactions.
                Status r = j % 2 == 0 ? Discard(db->Exec("INSERT INTO t (v) VALUES (?)", {i}))
                                      : db->Transaction([&]() -> Status {
                                            // Reading before writing is the hard case in WAL mode:
                                            // SQLite can refuse the later write at once, without
                                            // using the busy timeout, if another connection has
                                            // committed since the read. Such a transaction must
                                            // still succeed here.
                                            auto n = db->Get("SELECT count(*) FROM t");
                                            if (!n) return uploader::fail(n.error());
                                            return Discard(db->Exec("INSERT INTO t (v) VALUES (?)", {n->Int(0)}));
                                        });
                if (!r) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(CountRows(*db, "t"), kThreads * kRows);
}

TEST(DatabaseFile, DedicatedConnectionReadsWhileEveryPooledConnectionIsTaken) {
    TempDir dir;
    auto db = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (v integer)"));
    ASSERT_TRUE(db->Exec("INSERT INTO t (v) VALUES (1)"));
    // Shared by all holders. The one with the write lock stays in its callback until this is set,
    // so it must be set before the joins at the end.
    std::atomic<bool> release{false};
    std::vector<std::thread> holders;
    // One writer holds the write lock; the others wait for it, each holding a pooled connection.
    for (int i = 0; i < 16; ++i) {
        holders.emplace_back([&] {
            (void)db->Transaction([&]() -> Status {
                while (!release.load()) std::this_thread::sleep_for(5ms);
                return {};
            });
        });
    }
    // Ping needs a connection, so when it fails within 20 ms none was free. The 16 holders must be
    // enough to use up the pool.
    const auto exhausted = [&] { return !db->Ping(20ms); };
    // Waits for the holders to start, with up to 200 pauses of 10 ms, instead of trusting one
    // fixed delay.
    for (int i = 0; i < 200 && !exhausted(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(exhausted()) << "the pool never ran out; the test shows nothing";

    auto dedicated = db->Dedicate();
    ASSERT_TRUE(dedicated);
    // These three are written by the thread below and read only after its join, so they need no
    // atomics. Their start values make the checks fail if the thread never gets that far.
    std::int64_t count = -1;
    bool snapshotRead = false;
    bool waitedOutside = false;
    std::thread([&] {
        (*dedicated)->Enter();
        auto row = db->Get("SELECT count(*) FROM t");
        if (row) count = row->Int(0);
        // Nested use keeps the same connection; leaving it leaves no transaction behind.
        snapshotRead = static_cast<bool>(db->Snapshot([&]() -> Status {
            auto one = db->Get("SELECT 1");
            if (!one) return fail(one.error());
            return {};
        }));
        (*dedicated)->Leave();
        // Outside Enter and Leave the thread is back in line for the pool.
        waitedOutside = !db->Ping(20ms);
    }).join();
    // The row is readable although a writer is active: in WAL mode readers do not wait for the
    // write lock.
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(snapshotRead);
    EXPECT_TRUE(waitedOutside);
    // The pool is still used up, so the read did not get through merely because a connection had
    // become free.
    EXPECT_TRUE(exhausted());
    release = true;
    for (auto& t : holders) t.join();
}

TEST(DatabaseFile, SnapshotReadsOneStateWhileAnotherThreadCommits) {
    TempDir dir;
    auto db = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (v integer)"));
    ASSERT_TRUE(db->Exec("INSERT INTO t (v) VALUES (1)"));
    std::int64_t before = -1, after = -1;
    ASSERT_TRUE(db->Snapshot([&]() -> Status {
        // This read has to come before the other thread's insert, because SQLite fixes what a
        // transaction sees at its first read, not at its start.
        before = CountRows(*db, "t");
        // Joined inside the snapshot, so the insert is committed before the second count. On a
        // file in WAL mode a reader does not block the writer.
        std::thread([&] { EXPECT_TRUE(db->Exec("INSERT INTO t (v) VALUES (2)")); }).join();
        after = CountRows(*db, "t");
        return {};
    }));
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(CountRows(*db, "t"), 2);  // the next read sees the commit

    // A failing read ends the snapshot too; the connection is free for a write afterwards.
    EXPECT_FALSE(db->Snapshot([&]() -> Status { return uploader::fail("read failed"); }));
    // This write would not go through if the failed snapshot had left its read transaction open on
    // the connection.
    EXPECT_TRUE(db->Transaction([&]() -> Status { return Discard(db->Exec("INSERT INTO t (v) VALUES (3)")); }));
    // Inside a transaction it reads what the transaction wrote.
    ASSERT_TRUE(db->Transaction([&]() -> Status {
        if (auto r = db->Exec("INSERT INTO t (v) VALUES (4)"); !r) return uploader::fail(r.error());
        // The snapshot joins the running transaction instead of opening its own view, so it counts
        // the uncommitted row 4 along with 1, 2 and 3.
        return db->Snapshot([&]() -> Status {
            EXPECT_EQ(CountRows(*db, "t"), 4);
            return {};
        });
    }));
    EXPECT_EQ(CountRows(*db, "t"), 4);
}

// The count moves only once a change is visible to other connections, never for reads.
TEST(DatabaseFile, WriteCountMovesAfterEachEndedChange) {
    TempDir dir;
    auto db = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (v integer)"));
    // Taken after CREATE TABLE, so the checks work with differences and do not depend on whether
    // creating a table counts.
    const auto start = db->WriteCount();
    ASSERT_TRUE(db->Exec("INSERT INTO t (v) VALUES (1)"));
    EXPECT_EQ(db->WriteCount(), start + 1);
    ASSERT_TRUE(db->Query("SELECT v FROM t"));
    ASSERT_TRUE(db->Exec("UPDATE t SET v = 2 WHERE v = 99"));  // changes no row
    EXPECT_EQ(db->WriteCount(), start + 1);
    ASSERT_TRUE(db->Transaction([&]() -> Status {
        if (auto r = db->Exec("INSERT INTO t (v) VALUES (2)"); !r) return uploader::fail(r.error());
        if (auto r = db->Exec("INSERT INTO t (v) VALUES (3)"); !r) return uploader::fail(r.error());
        EXPECT_EQ(db->WriteCount(), start + 1);  // not committed yet
        return {};
    }));
    // Two inserts but one commit, so the count moves by one. A caller can use it to see that
    // something changed, not how many rows did.
    EXPECT_EQ(db->WriteCount(), start + 2);
    ASSERT_TRUE(db->Snapshot([&]() -> Status { return Discard(db->Query("SELECT v FROM t")); }));
    EXPECT_EQ(db->WriteCount(), start + 2);
    // Another Database on the same file (as another process would) is not counted here.
    auto other = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Exec("INSERT INTO t (v) VALUES (4)"));
    // A cache that relies on this count would miss writes made through another Database object.
    EXPECT_EQ(db->WriteCount(), start + 2);
}

class DatabaseTransaction : public ::testing::TestWithParam<std::string> {
protected:
    // The parameter picks the engine. Without a PostgreSQL URL only the postgres variant is
    // skipped, and the file and memory variants still run.
    void SetUp() override {
        std::string target = GetParam() == "file" ? dir_.File("tx.db") : ":memory:";
        if (GetParam() == "postgres") {
            target = uploader::testing::FreshPostgresURL();
            if (target.empty()) GTEST_SKIP() << "UPLOADER_TEST_POSTGRES_URL is not set";
        }
        db_ = MustOpen(target);
        ASSERT_TRUE(db_);
        // UNIQUE is what makes the second insert of the same value fail in
        // FailingStatementRollsBackEarlierOnes.
        ASSERT_TRUE(db_->Exec("CREATE TABLE t (v integer UNIQUE)"));
        db_->SetLogOutput(statementLog_.Fd());  // expected failures stay out of the test output
    }
    TempDir dir_;
    uploader::testing::Capture statementLog_;
    std::shared_ptr<Database> db_;
};

TEST_P(DatabaseTransaction, FailureRollsBackEverything) {
    auto r = db_->Transaction([&]() -> Status {
        EXPECT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (1)"));
        return uploader::fail("kaputt");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "kaputt");
    EXPECT_EQ(CountRows(*db_, "t"), 0);
}

TEST_P(DatabaseTransaction, FailingStatementRollsBackEarlierOnes) {
    auto r = db_->Transaction([&]() -> Status {
        EXPECT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (1)"));
        // The duplicate must give the same sentinel on each engine, although SQLite and PostgreSQL
        // report it differently. Returning the error is what makes Transaction roll back the first
        // insert too.
        auto dup = db_->Exec("INSERT INTO t (v) VALUES (1)");
        if (!dup) return uploader::fail(dup.error());
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(uploader::is(r.error(), uploader::storage::ErrUniqueViolation));
    EXPECT_EQ(CountRows(*db_, "t"), 0);
}

TEST_P(DatabaseTransaction, ExceptionRollsBackAndPropagates) {
    // The exception has to pass through Transaction unchanged, but only after the rollback, so
    // that the count below finds no row.
    EXPECT_THROW((void)db_->Transaction([&]() -> Status {
        EXPECT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (1)"));
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    EXPECT_EQ(CountRows(*db_, "t"), 0);
    EXPECT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (2)"));  // the connection is usable again
}

TEST_P(DatabaseTransaction, NestedFailureUndoesOnlyTheInnerPart) {
    ASSERT_TRUE(db_->Transaction([&]() -> Status {
        EXPECT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (1)"));
        // The inner call undoes its own insert only. The outer callback sees the failure and still
        // returns success, so the 1 is committed and the 2 is gone.
        auto inner = db_->Transaction([&]() -> Status {
            EXPECT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (2)"));
            return uploader::fail("inner");
        });
        EXPECT_FALSE(inner);
        return {};
    }));
    auto rows = db_->Query("SELECT v FROM t");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Int(0), 1);
}

TEST_P(DatabaseTransaction, CommitIsVisibleToOtherThreads) {
    ASSERT_TRUE(db_->Transaction([&]() -> Status { return Discard(db_->Exec("INSERT INTO t (v) VALUES (7)")); }));
    std::int64_t seen = -1;
    // A new thread has no open transaction of its own, so it sees the row only if the commit
    // really took place.
    std::thread([&] { seen = CountRows(*db_, "t"); }).join();
    EXPECT_EQ(seen, 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseTransaction, ::testing::Values("file", "memory", "postgres"));

TEST(DatabasePing, AnswersAndTimesOutWhileTheConnectionIsHeld) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->Ping(1s));
    ASSERT_TRUE(db->Transaction([&]() -> Status {
        EXPECT_TRUE(db->Ping(1s));  // same thread: reuses its connection
        // A default Status means success, so the check below fails unless Ping ran on the other
        // thread and reported the timeout.
        Status other;
        std::thread([&] { other = db->Ping(50ms); }).join();
        EXPECT_FALSE(other);
        return {};
    }));
    EXPECT_TRUE(db->Ping(1s));
}

TEST(DatabaseRows, ValuesRoundTrip) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (i integer, s text, b numeric, d datetime, n text)"));
    // The seconds stand for 2026-03-04 09:20:30 UTC. With the offset of 3600 seconds the text
    // below reads 10:20:30.123456+01:00.
    const uploader::core::Time at{uploader::core::TimePoint(std::chrono::seconds(1772616030) + 123456us), 3600};
    // An empty optional is bound as NULL, which IsNull and OptTime have to report further down.
    const std::optional<std::int64_t> none;
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)", {42, "grüß", true, at, none}));
    auto row = db->Get("SELECT i, s, b, d, n FROM t");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Int("i"), 42);
    EXPECT_EQ(row->Text("s"), "grüß");
    EXPECT_TRUE(row->Bool("b"));
    EXPECT_EQ(row->Text("d"), "2026-03-04 10:20:30.123456+01:00");
    EXPECT_EQ(row->Time("d"), at);
    // Compared separately, so that a lost offset shows up even if == on Time looks at the instant
    // alone.
    EXPECT_EQ(row->Time("d").offset, 3600);
    EXPECT_TRUE(row->IsNull("n"));
    EXPECT_FALSE(row->OptTime("n"));

    auto missing = db->Get("SELECT i FROM t WHERE i = ?", {0});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(uploader::is(missing.error(), uploader::ErrNotFound));
    // The same missing row in two forms: Get turns it into ErrNotFound, while QueryRow succeeds
    // with an empty result. Callers of QueryRow have to check both levels.
    auto none2 = db->QueryRow("SELECT i FROM t WHERE i = ?", {0});
    ASSERT_TRUE(none2);
    EXPECT_FALSE(*none2);
}

TEST(DatabaseRows, WrongParameterCountIsAnError) {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    uploader::testing::Capture statementLog;
    db->SetLogOutput(statementLog.Fd());
    // SQLite itself would treat the unbound second placeholder as NULL and run the statement, so
    // the count has to be checked before that.
    auto r = db->Exec("SELECT ?, ?", {1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "falsche Anzahl an Parametern: erwartet 2, erhalten 1");
}
