/*
 * Checks the tables that Migrate builds by reading them back from SQLite's own catalogue and
 * comparing the result with hand-written lists. The fixture migrates a fresh database file for
 * each test, so the tests share no rows and can run in any order. The first three tests compare
 * columns, indexes and foreign keys; the next ones insert and delete rows to see that the
 * constraints really act. The upgrade test works without the fixture, because it has to create
 * older tables before Migrate runs.
 */
#include <map>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"

using uploader::storage::Database;
using uploader::testing::CountRows;
using uploader::testing::MustOpen;
using uploader::testing::TempDir;

namespace {

// "name type [NOT NULL] [DEFAULT x] [PK]" per column, from PRAGMA table_info.
std::vector<std::string> columns(Database& db, const std::string& table) {
    std::vector<std::string> out;
    auto rows = db.Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table});
    // A failed query becomes a single entry in angle brackets, so the caller's comparison fails
    // and prints the database error instead of an empty list.
    if (!rows) return {"<" + rows.error().text() + ">"};
    for (const auto& r : *rows) {
        // PRAGMA reports the standard type names in upper case; the declaration itself is lower case.
        std::string c = r.Text(0) + " " + uploader::core::AsciiLower(r.Text(1));
        // SQLite does not set this flag for a column that is merely declared PRIMARY KEY, which is
        // why the expected lists say "id integer PK" without NOT NULL.
        if (r.Bool(2)) c += " NOT NULL";
        // dflt_value holds the default as SQL text, so string defaults keep their quotes: DEFAULT
        // 'manual', but DEFAULT 24. NULL means that the column has no default.
        if (!r.IsNull(3)) c += " DEFAULT " + r.Text(3);
        // pk is the 1-based place of the column within the primary key and 0 outside it. In
        // user_roles the two columns report 1 and 2, so both are marked.
        if (r.Int(4) > 0) c += " PK";
        out.push_back(c);
    }
    return out;
}

// Puts the id and the two timestamps in front of the given columns. Tables without this common
// head, such as user_roles or security_events, are written out in full in the expected list.
std::vector<std::string> stamped(std::vector<std::string> rest) {
    std::vector<std::string> cols{"id integer PK", "created_at datetime", "updated_at datetime"};
    cols.insert(cols.end(), rest.begin(), rest.end());
    return cols;
}

// Opens and migrates a database file of its own for every test. A failed ASSERT in SetUp makes
// GoogleTest skip the test body, so the tests may use db_ without checking it.
class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = MustOpen(dir_.File("schema.db"));
        ASSERT_TRUE(db_);
        ASSERT_TRUE(uploader::storage::Migrate(*db_));
        // Set only after Migrate, so the redirection covers the statements of the test body and
        // not the migration.
        db_->SetLogOutput(statementLog_.Fd());  // expected failures stay out of the test output
    }
    // Members are destroyed in reverse order: the database handle goes first, then the capture its
    // log writes to, and the directory holding the file last. Keep db_ below the other two.
    TempDir dir_;
    uploader::testing::Capture statementLog_;
    std::shared_ptr<Database> db_;
};

}  // namespace

TEST_F(SchemaTest, TablesAndColumnsInOrder) {
    // The order of the columns counts, not only their presence. The map sorts its keys by bytes,
    // as SQLite's ORDER BY name does, so both name lists line up: "upload_links" comes before
    // "uploaded_files" because '_' sorts before 'e'.
    const std::map<std::string, std::vector<std::string>> want{
        {"users", stamped({"username text NOT NULL", "email text", "password_hash text NOT NULL", "first_name text",
                           "last_name text", "is_system numeric DEFAULT false", "active numeric DEFAULT true",
                           "last_login_at datetime"})},
        {"roles", stamped({"name text NOT NULL", "description text"})},
        {"permissions", stamped({"code text NOT NULL", "description text"})},
        {"user_roles", {"user_id integer PK", "role_id integer PK"}},
        {"role_permissions", {"role_id integer PK", "permission_id integer PK"}},
        {"api_keys", stamped({"name text NOT NULL", "key_hash text NOT NULL", "prefix text", "user_id integer",
                              "scope text DEFAULT 'readwrite'", "last_used_at datetime", "expires_at datetime",
                              "revoked numeric DEFAULT false", "display_prefix text"})},
        {"tutorial_steps", stamped({"position integer NOT NULL", "slug text NOT NULL", "title text NOT NULL",
                                    "body text", "code_ref text", "interactive numeric DEFAULT false"})},
        {"tutorial_progresses", stamped({"user_id integer NOT NULL", "step_id integer NOT NULL", "completed_at datetime"})},
        {"upload_links", stamped({"token text NOT NULL", "label text NOT NULL", "target_dir text NOT NULL",
                                  "expires_at datetime NOT NULL", "source text NOT NULL DEFAULT 'manual'",
                                  "uploader_name text", "created_by_id integer", "self_service_code_id integer",
                                  "active numeric DEFAULT true", "note text"})},
        {"uploaded_files", stamped({"upload_link_id integer NOT NULL", "relative_path text NOT NULL", "size integer",
                                    "status text NOT NULL DEFAULT 'uploading'", "tus_id text",
                                    "completed_at datetime", "checksum text", "server_checksum text",
                                    "checksum_verified numeric", "tus_metadata text", "tus_parts text",
                                    "placed_path text"})},
        {"link_notifications", stamped({"upload_link_id integer NOT NULL", "notify_email numeric DEFAULT false",
                                        "notify_addresses text", "webhook_url text", "webhook_secret text"})},
        {"notification_deliveries",
         stamped({"upload_link_id integer NOT NULL", "kind text NOT NULL", "state text NOT NULL", "files text",
                  "file_count integer DEFAULT 0", "attempts integer DEFAULT 0", "first_at datetime", "due_at datetime",
                  "sent_at datetime", "last_error text"})},
        {"self_service_codes", stamped({"label text NOT NULL", "password_hash text NOT NULL",
                                        "base_target_dir text NOT NULL", "link_ttl_hours integer NOT NULL DEFAULT 24",
                                        "active numeric DEFAULT true", "expires_at datetime"})},
        {"settings",
         stamped({"crowd_sec_enabled numeric", "crowd_sec_l_api_url text", "crowd_sec_machine_id text",
                  "crowd_sec_machine_password text", "crowd_sec_scenario text", "crowd_sec_ban_minutes integer",
                  "local_block_enabled numeric", "local_block_minutes integer", "max_password_attempts integer",
                  "max_link_guesses integer", "abuse_window_minutes integer", "max_upload_bytes integer",
                  "storage_base_path text", "report_enabled numeric", "report_recipients text", "report_hour integer",
                  "report_last_sent_on text", "smtp_host text", "smtp_port integer", "smtp_user text",
                  "smtp_password text", "smtp_from text", "smtp_security text",
                  "upload_expiry_hours integer"})},
        {"blocked_ips", stamped({"ip text NOT NULL", "reason text", "expires_at datetime"})},
        {"security_events", {"id integer PK", "created_at datetime", "ip text NOT NULL", "kind text NOT NULL", "detail text"}},
    };
    // The filter drops SQLite's internal tables, among them sqlite_sequence, which exists as soon
    // as a table uses AUTOINCREMENT.
    auto tables = db_->Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    ASSERT_TRUE(tables);
    std::vector<std::string> names;
    for (const auto& r : *tables) names.push_back(r.Text(0));
    std::vector<std::string> wantNames;
    for (const auto& [name, cols] : want) wantNames.push_back(name);
    // Comparing the whole name lists also catches a table that Migrate creates but the map does
    // not know; the loop below would never ask for it.
    EXPECT_EQ(names, wantNames);
    for (const auto& [name, cols] : want) EXPECT_EQ(columns(*db_, name), cols) << name;

    // Ids use AUTOINCREMENT, so numbers of deleted rows are never reused.
    auto sql = db_->Get("SELECT sql FROM sqlite_master WHERE name = 'users'");
    ASSERT_TRUE(sql);
    EXPECT_NE(sql->Text(0).find("`id` integer PRIMARY KEY AUTOINCREMENT"), std::string::npos);
    EXPECT_NE(sql->Text(0).find("`username` text NOT NULL"), std::string::npos);
}

TEST_F(SchemaTest, IndexesByNameAndUniqueness) {
    // columns lists the indexed columns in index order, joined by commas. For idx_user_step that
    // is "user_id,step_id": the pair is unique, while a user may have many steps and a step many
    // users.
    const struct {
        std::string name, table, columns;
        bool unique;
    } want[] = {
        {"idx_users_username", "users", "username", true},
        {"idx_users_email", "users", "email", true},
        {"idx_roles_name", "roles", "name", true},
        {"idx_permissions_code", "permissions", "code", true},
        {"idx_api_keys_key_hash", "api_keys", "key_hash", true},
        {"idx_api_keys_prefix", "api_keys", "prefix", false},
        {"idx_tutorial_steps_slug", "tutorial_steps", "slug", true},
        {"idx_tutorial_steps_position", "tutorial_steps", "position", false},
        {"idx_user_step", "tutorial_progresses", "user_id,step_id", true},
        {"idx_upload_links_token", "upload_links", "token", true},
        {"idx_upload_links_expires_at", "upload_links", "expires_at", false},
        {"idx_uploaded_files_upload_link_id", "uploaded_files", "upload_link_id", false},
        {"idx_uploaded_files_status", "uploaded_files", "status", false},
        {"idx_uploaded_files_tus_id", "uploaded_files", "tus_id", false},
        {"idx_link_notifications_upload_link_id", "link_notifications", "upload_link_id", true},
        {"idx_notification_deliveries_upload_link_id", "notification_deliveries", "upload_link_id", false},
        {"idx_notification_deliveries_state", "notification_deliveries", "state", false},
        {"idx_blocked_ips_ip", "blocked_ips", "ip", true},
        {"idx_blocked_ips_expires_at", "blocked_ips", "expires_at", false},
        {"idx_security_events_created_at", "security_events", "created_at", false},
        {"idx_security_events_ip", "security_events", "ip", false},
        {"idx_security_events_kind", "security_events", "kind", false},
    };
    // The prefix leaves out the indexes SQLite creates by itself, named sqlite_autoindex_..., for
    // instance for the two-column primary keys.
    auto all = db_->Query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
    ASSERT_TRUE(all);
    // The loop below only looks up the wanted names, so this count is what reveals an additional
    // index.
    EXPECT_EQ(all->size(), std::size(want));
    for (const auto& w : want) {
        // Asking by table and name together means that an index with the right name on the wrong
        // table gives no row and fails the size check.
        auto list = db_->Query("SELECT name, \"unique\" FROM pragma_index_list(?) WHERE name = ?", {w.table, w.name});
        ASSERT_TRUE(list);
        // Has to be an ASSERT, because the next line reads the first element.
        ASSERT_EQ(list->size(), 1u) << w.name;
        EXPECT_EQ((*list)[0].Bool(1), w.unique) << w.name;
        // seqno is the position within the index. Without this order a two-column index could come
        // back reversed and the joined text would not be reliable.
        auto cols = db_->Query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {w.name});
        ASSERT_TRUE(cols);
        std::string joined;
        // The comma goes in front of every column but the first: "user_id" is followed by
        // ",step_id".
        for (const auto& c : *cols) joined += (joined.empty() ? "" : ",") + c.Text(0);
        EXPECT_EQ(joined, w.columns) << w.name;
    }
}

TEST_F(SchemaTest, ForeignKeysAndTheirDeleteActions) {
    // Columns that look like references but are missing here, such as tutorial_progresses.user_id
    // or upload_links.created_by_id, carry no foreign key; the total checked below would differ if
    // they did.
    const struct {
        std::string table, from, to, onDelete;
    } want[] = {
        {"user_roles", "user_id", "users", "NO ACTION"},
        {"user_roles", "role_id", "roles", "NO ACTION"},
        {"role_permissions", "role_id", "roles", "NO ACTION"},
        {"role_permissions", "permission_id", "permissions", "NO ACTION"},
        {"api_keys", "user_id", "users", "NO ACTION"},
        {"uploaded_files", "upload_link_id", "upload_links", "CASCADE"},
        {"link_notifications", "upload_link_id", "upload_links", "CASCADE"},
        {"notification_deliveries", "upload_link_id", "upload_links", "CASCADE"},
    };
    auto total = db_->Get(
        "SELECT count(*) FROM sqlite_master m, pragma_foreign_key_list(m.name) WHERE m.type = 'table'");
    ASSERT_TRUE(total);
    // The cast gives both sides a signed type; comparing an int64 with a size_t would mix signs.
    EXPECT_EQ(total->Int(0), static_cast<std::int64_t>(std::size(want)));
    for (const auto& w : want) {
        // table, to and from are SQL keywords and need the quotes to be read as column names.
        auto fk = db_->Get("SELECT \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?) WHERE \"from\" = ?",
                           {w.table, w.from});
        ASSERT_TRUE(fk) << w.table << "." << w.from;
        EXPECT_EQ(fk->Text(0), w.to);
        EXPECT_EQ(fk->Text(1), "id");
        EXPECT_EQ(fk->Text(2), w.onDelete);
    }
}

TEST_F(SchemaTest, DeletingALinkDeletesItsFiles) {
    // Insert hands back the id of the new row, which the statements below bind as *link. Columns
    // with a default, such as source, can be left out despite NOT NULL.
    auto link = db_->Insert(
        "INSERT INTO upload_links (token, label, target_dir, expires_at) VALUES ('t', 'l', 'd', '2030-01-01 00:00:00+00:00')");
    ASSERT_TRUE(link);
    ASSERT_TRUE(db_->Exec("INSERT INTO uploaded_files (upload_link_id, relative_path) VALUES (?, 'a'), (?, 'b')", {*link, *link}));
    // SQLite carries out ON DELETE CASCADE only on a connection with foreign key enforcement
    // switched on. The count of 0 therefore checks the setup of the connection as well as the
    // table definition.
    ASSERT_TRUE(db_->Exec("DELETE FROM upload_links WHERE id = ?", {*link}));
    EXPECT_EQ(CountRows(*db_, "uploaded_files"), 0);
}

TEST_F(SchemaTest, UserWithRoleLinksOrKeysCannotBeDeleted) {
    auto user = db_->Insert("INSERT INTO users (username, email, password_hash) VALUES ('anna', 'a@x', 'h')");
    auto role = db_->Insert("INSERT INTO roles (name) VALUES ('user')");
    ASSERT_TRUE(user && role);
    ASSERT_TRUE(db_->Exec("INSERT INTO user_roles (user_id, role_id) VALUES (?, ?)", {*user, *role}));
    // The user_roles row still points to the user and its key has NO ACTION, so SQLite refuses the
    // delete. The error must be recognisable as a foreign key violation, not just as some failure.
    auto refused = db_->Exec("DELETE FROM users WHERE id = ?", {*user});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(uploader::is(refused.error(), uploader::storage::ErrForeignKeyViolation));

    // Removes the first obstacle, so that the next refusal can only come from the api_keys row.
    ASSERT_TRUE(db_->Exec("DELETE FROM user_roles"));
    ASSERT_TRUE(db_->Exec("INSERT INTO api_keys (name, key_hash, user_id) VALUES ('k', 'h', ?)", {*user}));
    EXPECT_FALSE(db_->Exec("DELETE FROM users WHERE id = ?", {*user}));
    ASSERT_TRUE(db_->Exec("DELETE FROM api_keys"));
    // With both references gone the same statement succeeds, which shows that the rows, and not
    // the statement, caused the refusals.
    EXPECT_TRUE(db_->Exec("DELETE FROM users WHERE id = ?", {*user}));
}

// The unique index on email treats '' as a value like any other, so a second empty address
// collides. NULL would not: SQLite regards NULLs in a unique index as distinct.
TEST_F(SchemaTest, OnlyOneAccountMayHaveAnEmptyEmail) {
    ASSERT_TRUE(db_->Exec("INSERT INTO users (username, email, password_hash) VALUES ('a', '', 'h')"));
    // The username differs from the first one, so only the email can cause the violation.
    auto second = db_->Exec("INSERT INTO users (username, email, password_hash) VALUES ('b', '', 'h')");
    ASSERT_FALSE(second);
    EXPECT_TRUE(uploader::is(second.error(), uploader::storage::ErrUniqueViolation));
}

TEST_F(SchemaTest, MigrateAgainChangesNothing) {
    // This row shows that a repeated migration leaves data alone; a table dropped and created
    // again would have the same definition but no rows.
    ASSERT_TRUE(db_->Exec("INSERT INTO roles (name) VALUES ('x')"));
    // Covers tables and indexes alike, with the SQL text each was created from. Sorting by name
    // lets the loop compare the two lists by position.
    auto before = db_->Query("SELECT name, sql FROM sqlite_master ORDER BY name");
    ASSERT_TRUE(uploader::storage::Migrate(*db_));
    auto after = db_->Query("SELECT name, sql FROM sqlite_master ORDER BY name");
    ASSERT_TRUE(before && after);
    ASSERT_EQ(before->size(), after->size());
    for (std::size_t i = 0; i < before->size(); ++i) EXPECT_EQ((*before)[i].Text(1), (*after)[i].Text(1));
    EXPECT_EQ(CountRows(*db_, "roles"), 1);
}

// Migrate has to bring existing tables up to date in place: add what is absent, keep columns it
// does not know, and keep the rows.
TEST(SchemaUpgrade, AddsMissingColumnsAndIndexesAndKeepsEverythingElse) {
    TempDir dir;
    auto db = MustOpen(dir.File("old.db"));
    ASSERT_TRUE(db);
    // An older users table: no first/last name, no active flag, an extra display_name and no indexes.
    ASSERT_TRUE(db->Exec(
        "CREATE TABLE users (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, updated_at datetime, "
        "username text NOT NULL, email text, display_name text)"));
    ASSERT_TRUE(db->Exec("INSERT INTO users (username, email, display_name) VALUES ('anna', 'a@x', 'Anna Schmidt')"));
    // A second old table, this time without even the timestamps, so those have to be added as
    // well.
    ASSERT_TRUE(db->Exec("CREATE TABLE blocked_ips (id integer PRIMARY KEY AUTOINCREMENT, ip text NOT NULL)"));

    ASSERT_TRUE(uploader::storage::Migrate(*db));
    // Columns added later stand at the end, after the unknown display_name, so the order differs
    // from a fresh database. password_hash has DEFAULT '' only here: SQLite adds a NOT NULL column
    // to an existing table only with a default that is not NULL.
    EXPECT_EQ(columns(*db, "users"),
              (std::vector<std::string>{"id integer PK", "created_at datetime", "updated_at datetime",
                                        "username text NOT NULL", "email text", "display_name text",
                                        "password_hash text NOT NULL DEFAULT ''", "first_name text", "last_name text",
                                        "is_system numeric DEFAULT false", "active numeric DEFAULT true",
                                        "last_login_at datetime"}));
    auto row = db->Get("SELECT username, display_name, active FROM users");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text(0), "anna");
    EXPECT_EQ(row->Text(1), "Anna Schmidt");
    // The row is older than the column, so its value comes from the default given when the column
    // was added.
    EXPECT_TRUE(row->Bool(2));
    // The index is built over rows that already exist, so Migrate must also create indexes on
    // tables it did not create.
    auto ix = db->Get("SELECT \"unique\" FROM pragma_index_list('users') WHERE name = 'idx_users_username'");
    ASSERT_TRUE(ix);
    EXPECT_TRUE(ix->Bool(0));
    // ip keeps its place right after id, and the timestamps follow it instead of preceding it as
    // in a new table.
    EXPECT_EQ(columns(*db, "blocked_ips"),
              (std::vector<std::string>{"id integer PK", "ip text NOT NULL", "created_at datetime",
                                        "updated_at datetime", "reason text", "expires_at datetime"}));
}
