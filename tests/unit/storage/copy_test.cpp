// Copying a SQLite database into PostgreSQL page by page, against a real server: these run when
// UPLOADER_TEST_POSTGRES_URL names one, and are skipped otherwise.
#include <cstdlib>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "storage/copy.hpp"
#include "storage/schema.hpp"
#include "storage/seed.hpp"
#include "test_support.hpp"

using uploader::storage::Database;
using uploader::storage::Row;
using uploader::storage::TableDef;
using uploader::testing::Capture;
using uploader::testing::CountRows;
using uploader::testing::FreshPostgresURL;
using uploader::testing::MustOpen;
using uploader::testing::TempDir;

namespace {

// Keeps pointers into what EntityTables() and UpdateMigrationsTable() hand out, so both must refer
// to objects that outlive the test. The order counts: the first test compares entry i of the copy
// result with entry i of this list.
std::vector<const TableDef*> allTables() {
    std::vector<const TableDef*> tables;
    for (const auto& t : uploader::storage::EntityTables()) tables.push_back(&t);
    tables.push_back(&uploader::storage::UpdateMigrationsTable());
    return tables;
}

// Every row of the table in key order, each cell spelled with its type, so both engines compare alike.
std::vector<std::string> dump(Database& db, const TableDef& t) {
    std::vector<std::string> columns, key;
    for (const auto& c : t.columns) columns.push_back("\"" + c.name + "\"");
    // A table without a composite key is ordered by id. The order has to be spelled out because
    // neither engine promises one for a plain SELECT, and the dumps are compared line by line.
    for (const auto& k : t.compositeKey.empty() ? std::vector<std::string>{"id"} : t.compositeKey) key.push_back("\"" + k + "\"");
    auto rows = db.Query(fmt::format("SELECT {} FROM \"{}\" ORDER BY {}", fmt::join(columns, ","), t.name, fmt::join(key, ",")));
    EXPECT_TRUE(rows) << t.name;
    std::vector<std::string> out;
    // A failed query has been recorded above and is treated as an empty table, so the comparison
    // can go on.
    for (const Row& row : rows ? *rows : std::vector<Row>{}) {
        std::string line;
        for (std::size_t i = 0; i < row.Size(); ++i) {
            line += std::visit(
                [](const auto& v) -> std::string {
                    using V = std::remove_cvref_t<decltype(v)>;
                    // Only text gets quotes, so a NULL gives NULL| and the text NULL gives
                    // 'NULL'|, just as the number 1 stays apart from the text '1'.
                    if constexpr (std::is_same_v<V, std::monostate>) return "NULL|";
                    else if constexpr (std::is_same_v<V, std::string>) return "'" + v + "'|";
                    else return fmt::format("{}|", v);
                },
                row.At(i));
        }
        out.push_back(line);
    }
    return out;
}

class Copy : public ::testing::Test {
protected:
    void SetUp() override {
        const char* server = std::getenv("UPLOADER_TEST_POSTGRES_URL");
        // An empty variable counts as unset. GTEST_SKIP returns from SetUp and the test body does
        // not run, so from_ may stay null here.
        if (server == nullptr || *server == '\0') GTEST_SKIP() << "UPLOADER_TEST_POSTGRES_URL is not set";
        from_ = MustOpen(dir_.File("app.db"));
        ASSERT_TRUE(from_);
        ASSERT_TRUE(uploader::storage::Migrate(*from_));
        ASSERT_TRUE(uploader::storage::Seed(*from_, {"admin-password-123", true}, out_.Fd()));
        // More rows than a page in the id tables and in a link table, and ids with gaps: blocked_ips
        // 3 and 7 are deleted, so the highest id ever given (7) is above the highest left (6).
        for (int i = 1; i <= 6; ++i) {
            auto user = from_->Insert("INSERT INTO users (created_at, updated_at, username, password_hash, active) "
                                      "VALUES ('2026-01-01 00:00:00+00:00', '2026-01-02 10:00:00+02:00', ?, 'h', ?)",
                                      {fmt::format("user{}", i), i % 2});
            ASSERT_TRUE(user);
            // Gives the new user every role there is, which makes user_roles grow to several pages
            // at the small page sizes.
            ASSERT_TRUE(from_->Exec("INSERT INTO user_roles (user_id, role_id) SELECT ?, id FROM roles", {*user}));
        }
        for (int i = 1; i <= 7; ++i) {
            ASSERT_TRUE(from_->Insert("INSERT INTO blocked_ips (ip, reason) VALUES (?, ?)",
                                      {fmt::format("192.0.2.{}", i), i == 5 ? uploader::storage::Value() : "rate"}));
        }
        ASSERT_TRUE(from_->Exec("DELETE FROM blocked_ips WHERE id IN (3, 7)"));
        from_->SetLogOutput(log_.Fd());
    }

    // CopyDatabase refuses a target that already holds rows, so the loop over page sizes needs a
    // fresh one on each pass. The result may be null, which callers have to check.
    std::shared_ptr<Database> target() {
        auto to = MustOpen(FreshPostgresURL());
        if (to) to->SetLogOutput(log_.Fd());
        return to;
    }

    // Members are destroyed in reverse order: from_ lets go of the database before the log capture
    // it writes to and the directory holding its file disappear.
    TempDir dir_;
    Capture out_, log_;
    std::shared_ptr<Database> from_;
};

}  // namespace

TEST_F(Copy, EveryRowAndColumnArrivesWhateverThePageSize) {
    // Size 1 puts each row on a page of its own, and 500 is far above the rows inserted here. The
    // 5 rows left in blocked_ips fill exactly one page at 5 and end in a half-full page at 2.
    for (const std::size_t batch : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{500}}) {
        SCOPED_TRACE(batch);
        auto to = target();
        ASSERT_TRUE(to);
        ASSERT_TRUE(uploader::storage::PrepareCopy(*from_, *to));
        auto copied = uploader::storage::CopyDatabase(*from_, *to, batch);
        ASSERT_TRUE(copied) << copied.error().text();

        const auto tables = allTables();
        ASSERT_EQ(copied->size(), tables.size());
        for (std::size_t i = 0; i < tables.size(); ++i) {
            EXPECT_EQ((*copied)[i].name, tables[i]->name);
            EXPECT_EQ((*copied)[i].rows, CountRows(*from_, tables[i]->name)) << tables[i]->name;
            EXPECT_EQ(dump(*to, *tables[i]), dump(*from_, *tables[i])) << tables[i]->name;
        }
        // Six users with more than three roles each: this keeps the comparison of dumps from
        // passing on a nearly empty link table.
        EXPECT_GT(CountRows(*to, "user_roles"), 6 * 3);

        // New ids follow the highest one SQLite gave, also where that row is gone; untouched tables start at 1.
        auto ip = to->Insert("INSERT INTO blocked_ips (ip) VALUES ('198.51.100.1')");
        ASSERT_TRUE(ip) << ip.error().text();
        EXPECT_EQ(*ip, 8);
        auto user = to->Insert("INSERT INTO users (username, password_hash) VALUES ('neu', 'h')");
        ASSERT_TRUE(user) << user.error().text();
        // No user was deleted, so the ids have no gaps and the next one is the count plus 1. The
        // inserts go to the target only, so the source counts hold for the next page size.
        EXPECT_EQ(*user, CountRows(*from_, "users") + 1);
        auto event = to->Insert("INSERT INTO security_events (ip, kind) VALUES ('198.51.100.1', 'test')");
        ASSERT_TRUE(event) << event.error().text();
        EXPECT_EQ(*event, 1);
    }
}

TEST_F(Copy, ATargetUsedAfterPreparingIsRefusedInTheTransaction) {
    auto to = target();
    ASSERT_TRUE(to);
    ASSERT_TRUE(uploader::storage::PrepareCopy(*from_, *to));
    // The target was empty when PrepareCopy ran and is not any more, so CopyDatabase has to look
    // again by itself. The row that was in the way must survive the refusal.
    ASSERT_TRUE(to->Exec("INSERT INTO security_events (ip, kind) VALUES ('198.51.100.1', 'test')"));
    auto copied = uploader::storage::CopyDatabase(*from_, *to, 2);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text(), "zieldatenbank ist nicht leer: tabelle security_events enthält bereits daten");
    EXPECT_EQ(CountRows(*to, "users"), 0);
    EXPECT_EQ(CountRows(*to, "security_events"), 1);
}

TEST_F(Copy, AFailureInALateTableLeavesNoRowInTheTarget) {
    // SQLite keeps the text 'ja' whatever type the column was declared with; PostgreSQL refuses it
    // on writing, which makes the copy fail at this table.
    ASSERT_TRUE(from_->Exec("UPDATE settings SET report_enabled = 'ja'"));
    auto to = target();
    ASSERT_TRUE(to);
    ASSERT_TRUE(uploader::storage::PrepareCopy(*from_, *to));
    auto copied = uploader::storage::CopyDatabase(*from_, *to, 2);
    ASSERT_FALSE(copied);
    EXPECT_TRUE(copied.error().text().starts_with("tabelle settings schreiben: ")) << copied.error().text();
    for (const TableDef* t : allTables()) EXPECT_EQ(CountRows(*to, t->name), 0) << t->name;
    // PostgreSQL does not undo nextval or setval on rollback, so empty tables alone would not
    // prove a clean target. Id 1 shows that the failed copy did not move the counter of users.
    auto user = to->Insert("INSERT INTO users (username, password_hash) VALUES ('neu', 'h')");
    ASSERT_TRUE(user) << user.error().text();
    EXPECT_EQ(*user, 1);
}
