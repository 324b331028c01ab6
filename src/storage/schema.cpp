// The tables and indexes of the entity model, created when missing and extended column by column
// when older. Existing columns are never changed or dropped; a NOT NULL column added to existing rows
// gets its type's zero value as default.
#include "storage/schema.hpp"

#include <algorithm>
#include <concepts>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "domain/settings_columns.hpp"
#include "storage/change_listener.hpp"

namespace uploader::storage {

namespace {

// Describes the database's tables as data and turns that description into DDL for SQLite or
// PostgreSQL. Small builder functions produce the column and index definitions, buildTables
// assembles them once, and the SQL functions render them for the dialect they are given. Migrate
// drives it in one transaction: EnsureTable reads which columns a table has, creates the table or
// adds what is missing, then sees to its indexes. Tables are listed so that a foreign key names a
// table listed earlier. On PostgreSQL a helper function is installed before that loop and the
// change triggers after it.
ColumnDef id() { return {.name = "id", .type = "integer", .primaryKey = true}; }
ColumnDef col(std::string name, std::string type) { return {.name = std::move(name), .type = std::move(type)}; }
// With an empty def the created column has no DEFAULT clause, so an insert must supply a value. A
// def is raw SQL, which is why text defaults carry their own quotes, as in "'manual'".
ColumnDef required(std::string name, std::string type, std::string def = "") {
    return {.name = std::move(name), .type = std::move(type), .notNull = true, .defaultSql = std::move(def)};
}
// The column stays nullable: the default applies only when an insert leaves the column out, while
// an explicit NULL is stored as NULL.
ColumnDef withDefault(std::string name, std::string type, std::string def) {
    return {.name = std::move(name), .type = std::move(type), .defaultSql = std::move(def)};
}
// The target must have the form "table(column)", because referenceSql cuts it at the parenthesis.
// The type is integer to match the id columns that are referenced.
ColumnDef ref(std::string name, std::string target, bool notNull = false, bool cascade = false) {
    return {.name = std::move(name), .type = "integer", .notNull = notNull, .references = std::move(target), .cascade = cascade};
}
// The name is derived from table and column, for example idx_users_email. Indexes are created with
// IF NOT EXISTS, which compares names only, so turning a plain index into a unique one under the
// same name has no effect on a database that already has it. NULLs do not collide in either
// engine, so several users may have no email.
IndexDef unique(std::string table, std::string column) {
    return {.name = "idx_" + table + "_" + column, .columns = {column}, .unique = true};
}
IndexDef plain(std::string table, std::string column) {
    return {.name = "idx_" + table + "_" + column, .columns = {column}, .unique = false};
}

// Puts the id and the two timestamps in front of the given columns. Tables that need another
// shape, such as the link tables and security_events, list their columns in full instead.
std::vector<ColumnDef> stamped(std::vector<ColumnDef> rest) {
    std::vector<ColumnDef> cols{id(), col("created_at", "datetime"), col("updated_at", "datetime")};
    cols.insert(cols.end(), rest.begin(), rest.end());
    return cols;
}

// A flag is stored as numeric, a number as integer, a text as text.
std::vector<ColumnDef> settingsColumns() {
    std::vector<ColumnDef> cols;
    // The columns follow domain::SettingsColumns, so a new entry there becomes a column of an
    // existing settings table at the next Migrate. All of them are nullable and have no default.
    for (const auto& c : domain::SettingsColumns) {
        const char* type = std::visit(
            [](const auto& f) {
                using T = std::remove_cvref_t<decltype(f)>;
                // The branch is chosen at compile time from the member type held by the variant. A
                // new kind of member falls through to text unless it gets its own branch here.
                if constexpr (std::same_as<T, domain::FlagMember>) return "numeric";
                else if constexpr (std::same_as<T, domain::NumberMember>) return "integer";
                else return "text";
            },
            c.field);
        cols.push_back(col(std::string(c.column), type));
    }
    return cols;
}

// Each entry gives name, columns, composite key and indexes, in that order. A table must come
// after the tables it references, since PostgreSQL refuses a foreign key to a table that does not
// exist yet.
std::vector<TableDef> buildTables() {
    std::vector<TableDef> t;
    t.push_back({"users",
                 stamped({required("username", "text"), col("email", "text"), required("password_hash", "text"),
                          col("first_name", "text"), col("last_name", "text"), withDefault("is_system", "numeric", "false"),
                          withDefault("active", "numeric", "true"), col("last_login_at", "datetime")}),
                 {},
                 {unique("users", "username"), unique("users", "email")}});
    t.push_back({"roles", stamped({required("name", "text"), col("description", "text")}), {}, {unique("roles", "name")}});
    // A link table has no id; the composite key keeps the same pair from being stored twice. The
    // references do not cascade, so with foreign keys enforced these rows must go before their
    // user or role can be deleted.
    t.push_back({"user_roles", {ref("user_id", "users(id)"), ref("role_id", "roles(id)")}, {"user_id", "role_id"}, {}});
    t.push_back({"permissions", stamped({required("code", "text"), col("description", "text")}), {},
                 {unique("permissions", "code")}});
    t.push_back({"role_permissions",
                 {ref("role_id", "roles(id)"), ref("permission_id", "permissions(id)")},
                 {"role_id", "permission_id"},
                 {}});
    t.push_back({"api_keys",
                 stamped({required("name", "text"), required("key_hash", "text"), col("prefix", "text"),
                          ref("user_id", "users(id)"), withDefault("scope", "text", "'readwrite'"),
                          col("last_used_at", "datetime"), col("expires_at", "datetime"),
                          withDefault("revoked", "numeric", "false"), col("display_prefix", "text")}),
                 {},
                 {unique("api_keys", "key_hash"), plain("api_keys", "prefix")}});
    t.push_back({"tutorial_steps",
                 stamped({required("position", "integer"), required("slug", "text"), required("title", "text"),
                          col("body", "text"), col("code_ref", "text"), withDefault("interactive", "numeric", "false")}),
                 {},
                 {plain("tutorial_steps", "position"), unique("tutorial_steps", "slug")}});
    // Both ids are plain integers without a foreign key, so the database does not check that the
    // user or step exists. The unique index over the pair allows one row per user and step.
    t.push_back({"tutorial_progresses",
                 stamped({required("user_id", "integer"), required("step_id", "integer"), col("completed_at", "datetime")}),
                 {},
                 {{.name = "idx_user_step", .columns = {"user_id", "step_id"}, .unique = true}}});
    // created_by_id and self_service_code_id are not references either: deleting the row they
    // point to leaves the number in place.
    t.push_back({"upload_links",
                 stamped({required("token", "text"), required("label", "text"), required("target_dir", "text"),
                          required("expires_at", "datetime"), required("source", "text", "'manual'"),
                          col("uploader_name", "text"), col("created_by_id", "integer"),
                          col("self_service_code_id", "integer"), withDefault("active", "numeric", "true"),
                          col("note", "text")}),
                 {},
                 {unique("upload_links", "token"), plain("upload_links", "expires_at")}});
    // The reference cascades, so deleting an upload link deletes its file rows as well. The same
    // holds for link_notifications and notification_deliveries below.
    t.push_back({"uploaded_files",
                 stamped({ref("upload_link_id", "upload_links(id)", true, true), required("relative_path", "text"),
                          col("size", "integer"), required("status", "text", "'uploading'"), col("tus_id", "text"),
                          col("completed_at", "datetime"), col("checksum", "text"), col("server_checksum", "text"),
                          col("checksum_verified", "numeric"), col("tus_metadata", "text"), col("tus_parts", "text"),
                          col("placed_path", "text")}),
                 {},
                 {plain("uploaded_files", "upload_link_id"), plain("uploaded_files", "status"),
                  plain("uploaded_files", "tus_id")}});
    // The unique index on the reference limits a link to one row here, whereas
    // notification_deliveries has a plain index and allows many per link.
    t.push_back({"link_notifications",
                 stamped({ref("upload_link_id", "upload_links(id)", true, true),
                          withDefault("notify_email", "numeric", "false"), col("notify_addresses", "text"),
                          col("webhook_url", "text"), col("webhook_secret", "text")}),
                 {},
                 {unique("link_notifications", "upload_link_id")}});
    t.push_back({"notification_deliveries",
                 stamped({ref("upload_link_id", "upload_links(id)", true, true), required("kind", "text"),
                          required("state", "text"), col("files", "text"), withDefault("file_count", "integer", "0"),
                          withDefault("attempts", "integer", "0"), col("first_at", "datetime"), col("due_at", "datetime"),
                          col("sent_at", "datetime"), col("last_error", "text")}),
                 {},
                 {plain("notification_deliveries", "upload_link_id"), plain("notification_deliveries", "state")}});
    // link_ttl_hours is NOT NULL with its own default, so if the column is added to a table with
    // rows they get 24 and not the zero value.
    t.push_back({"self_service_codes",
                 stamped({required("label", "text"), required("password_hash", "text"), required("base_target_dir", "text"),
                          required("link_ttl_hours", "integer", "24"), withDefault("active", "numeric", "true"),
                          col("expires_at", "datetime")}),
                 {},
                 {}});
    t.push_back({"settings", stamped(settingsColumns()), {}, {}});
    t.push_back({"blocked_ips",
                 stamped({required("ip", "text"), col("reason", "text"), col("expires_at", "datetime")}),
                 {},
                 {unique("blocked_ips", "ip"), plain("blocked_ips", "expires_at")}});
    t.push_back({"security_events",
                 {id(), col("created_at", "datetime"), required("ip", "text"), required("kind", "text"),
                  col("detail", "text")},
                 {},
                 {plain("security_events", "created_at"), plain("security_events", "ip"),
                  plain("security_events", "kind")}});
    return t;
}

// The name is put between the quotes unchanged, so table, column and index names in the
// definitions must not contain a quote character themselves.
std::string quoted(const std::string& name, Dialect d) {
    return d == Dialect::Postgres ? "\"" + name + "\"" : "`" + name + "`";
}

// "users(id)" -> "`users`(`id`)"
std::string referenceSql(const std::string& target, Dialect d) {
    // For "users(id)" open is 5: the first five characters give users, and 9 - 5 - 2 = 2
    // characters from position 6 give id. The 2 stands for the two parentheses.
    const auto open = target.find('(');
    return quoted(target.substr(0, open), d) + "(" + quoted(target.substr(open + 1, target.size() - open - 2), d) + ")";
}

// PostgreSQL: 64-bit integers like SQLite's, instants as text so they keep their written form and
// offset, flags as small integers that read like SQLite's 0 and 1.
std::string typeSql(const std::string& type, Dialect d) {
    if (d == Dialect::SQLite) return type;
    if (type == "integer") return "bigint";
    if (type == "numeric") return "smallint";
    if (type == "datetime") return "text";
    return type;
}

// Flags are smallint on PostgreSQL, which does not take a boolean literal as default, so true and
// false become 1 and 0. Other expressions, such as 24 or 'manual', pass through unchanged.
std::string defaultSql(const std::string& def, Dialect d) {
    if (d == Dialect::SQLite) return def;
    if (def == "true") return "1";
    if (def == "false") return "0";
    return def;
}

// Serves both CREATE TABLE and ALTER TABLE ADD COLUMN; adding selects the second. For example, a
// required text column label added on SQLite becomes `label` text NOT NULL DEFAULT '', while at
// creation the default is left out.
std::string columnSql(const ColumnDef& c, bool adding, Dialect d) {
    if (c.primaryKey) {
        // BY DEFAULT still lets an insert give an explicit id, as SQLite does. AUTOINCREMENT keeps
        // SQLite from handing out the id of a deleted row again.
        return d == Dialect::Postgres ? quoted(c.name, d) + " bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"
                                      : quoted(c.name, d) + " " + c.type + " PRIMARY KEY AUTOINCREMENT";
    }
    std::string sql = quoted(c.name, d) + " " + typeSql(c.type, d);
    std::string def = defaultSql(c.defaultSql, d);
    bool notNull = c.notNull;
    if (adding && notNull && def.empty()) {
        if (!c.references.empty()) {
            // SQLite adds a reference column only with a NULL default, so the constraint is left out.
            notNull = false;
        } else {
            // Existing rows need some value; the type's zero value is what the service would store.
            def = c.type == "integer" || c.type == "numeric" ? "0" : "''";
        }
    }
    if (notNull) sql += " NOT NULL";
    if (!def.empty()) sql += " DEFAULT " + def;
    // An added column carries its reference inline, since there is no table constraint list to put
    // it in. At creation createTableSql writes it as a named constraint, so it must not appear
    // here too.
    if (adding && !c.references.empty()) {
        sql += " REFERENCES " + referenceSql(c.references, d);
        if (c.cascade) sql += " ON DELETE CASCADE";
    }
    return sql;
}

std::string createTableSql(const TableDef& t, Dialect d) {
    std::vector<std::string> parts;
    for (const auto& c : t.columns) parts.push_back(columnSql(c, false, d));
    // SQLite's grammar wants table constraints after all column definitions, so the key and the
    // foreign keys are appended once the columns are done.
    if (!t.compositeKey.empty()) {
        std::vector<std::string> keys;
        for (const auto& k : t.compositeKey) keys.push_back(quoted(k, d));
        parts.push_back(fmt::format("PRIMARY KEY ({})", fmt::join(keys, ",")));
    }
    for (const auto& c : t.columns) {
        if (c.references.empty()) continue;
        // The constraint name is built from table and column, for example fk_user_roles_user_id.
        std::string fk = fmt::format("CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {}", quoted("fk_" + t.name + "_" + c.name, d),
                                     quoted(c.name, d), referenceSql(c.references, d));
        if (c.cascade) fk += " ON DELETE CASCADE";
        parts.push_back(std::move(fk));
    }
    return fmt::format("CREATE TABLE {} ({})", quoted(t.name, d), fmt::join(parts, ","));
}

std::string createIndexSql(const TableDef& t, const IndexDef& ix, Dialect d) {
    std::vector<std::string> cols;
    for (const auto& c : ix.columns) cols.push_back(quoted(c, d));
    return fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {}({})", ix.unique ? "UNIQUE " : "", quoted(ix.name, d),
                       quoted(t.name, d), fmt::join(cols, ","));
}

// SQLite's julianday() for PostgreSQL, so that statements comparing instants stored as text with
// different offsets read the same on both engines.
constexpr const char* kJulianDay =
    "CREATE OR REPLACE FUNCTION julianday(t text) RETURNS double precision LANGUAGE sql STABLE AS "
    "$$ SELECT (extract(epoch FROM t::timestamptz) / 86400.0 + 2440587.5)::double precision $$";

// Every write to a table whose rows instances cache is announced on the changes channel (at commit,
// once per table and transaction), whoever makes it.
constexpr const char* kNotifyChange =
    "CREATE OR REPLACE FUNCTION uploader_notify_change() RETURNS trigger LANGUAGE plpgsql AS "
    "$$ BEGIN PERFORM pg_notify('{}', TG_TABLE_NAME); RETURN NULL; END $$";
// Each name must be a table that Migrate creates: a trigger on a missing table fails, and with it
// the whole migration.
constexpr const char* kCachedTables[] = {"settings", "blocked_ips", "upload_links", "uploaded_files"};

Status createChangeTriggers(Database& db) {
    // The only braces in the function text are the placeholder for the channel name; any literal
    // brace added there would have to be doubled for fmt.
    if (auto r = db.Exec(fmt::format(fmt::runtime(kNotifyChange), kChangesChannel)); !r) return fail(r.error());
    for (const char* table : kCachedTables) {
        // OR REPLACE lets this run at every migration. The trigger fires per statement, so an
        // update of many rows calls the function once. The same trigger name can be used
        // throughout because PostgreSQL scopes trigger names to their table.
        auto r = db.Exec(fmt::format("CREATE OR REPLACE TRIGGER uploader_changes AFTER INSERT OR UPDATE OR DELETE OR "
                                     "TRUNCATE ON {} FOR EACH STATEMENT EXECUTE FUNCTION uploader_notify_change()",
                                     quoted(table, Dialect::Postgres)));
        if (!r) return fail(r.error());
    }
    return {};
}

}  // namespace

const std::vector<TableDef>& EntityTables() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference. Initialization of a local static is thread-safe.
    static const std::vector<TableDef> tables = buildTables();
    return tables;
}

const TableDef& UpdateMigrationsTable() {
    // This table is not in EntityTables, so Migrate does not create it; it has to be passed to
    // EnsureTable separately.
    static const TableDef table{"update_migrations",
                                {id(), required("name", "text"), required("version", "text"), col("baseline", "numeric"),
                                 required("applied_at", "datetime")},
                                {},
                                {unique("update_migrations", "name")}};
    return table;
}

Result<std::vector<std::string>> TableColumns(Database& db, const std::string& table) {
    // current_schema() is where an unqualified CREATE TABLE puts its table, so a table of the same
    // name in another schema is not mistaken for ours. Both queries give no rows for a missing
    // table, which EnsureTable takes as the sign to create it.
    auto rows = db.Kind() == Dialect::Postgres
                    ? db.Query("SELECT column_name FROM information_schema.columns "
                               "WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position",
                               {table})
                    : db.Query("SELECT name FROM pragma_table_info(?)", {table});
    if (!rows) return fail(rows.error());
    std::vector<std::string> names;
    names.reserve(rows->size());
    for (const Row& row : *rows) names.push_back(row.Text(0));
    return names;
}

Status EnsureTable(Database& db, const TableDef& table) {
    const Dialect d = db.Kind();
    auto existing = TableColumns(db, table.name);
    if (!existing) return fail(existing.error());
    if (existing->empty()) {
        if (auto r = db.Exec(createTableSql(table, d)); !r) return fail(r.error());
    } else {
        for (const auto& c : table.columns) {
            // Columns are compared by exact name only; a differing type, default or constraint
            // goes unnoticed and stays as it is.
            if (std::find(existing->begin(), existing->end(), c.name) != existing->end()) continue;
            // One statement per column, because SQLite's ALTER TABLE adds a single column at a
            // time.
            const std::string sql = fmt::format("ALTER TABLE {} ADD COLUMN {}", quoted(table.name, d), columnSql(c, true, d));
            if (auto r = db.Exec(sql); !r) return fail(r.error());
        }
    }
    // Indexes come last because they may cover a column that was added just above. A unique index
    // cannot be built over rows that already hold duplicates; that error ends the run.
    for (const auto& ix : table.indexes) {
        if (auto r = db.Exec(createIndexSql(table, ix, d)); !r) return fail(r.error());
    }
    return {};
}

Status Migrate(Database& db) {
    return db.Transaction([&]() -> Status {
        if (db.Kind() == Dialect::Postgres) {
            // Maps an instant to a day number: the Unix epoch gives 2440587.5, and twelve hours
            // later, 43200 / 86400 = 0.5 more, gives 2440588.0.
            if (auto r = db.Exec(kJulianDay); !r) return fail(r.error());
        }
        for (const auto& table : EntityTables()) {
            if (auto r = EnsureTable(db, table); !r) return r;
        }
        // The triggers need their tables, so they can only be created after the loop.
        if (db.Kind() == Dialect::Postgres) return createChangeTriggers(db);
        return {};
    });
}

}  // namespace uploader::storage
