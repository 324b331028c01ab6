"""-migrate-to: an installation's SQLite database copied into an empty PostgreSQL database, and the
service serving the same data from it; refusals leave both databases as they were."""
import json
import shutil
import sqlite3

import pytest

from conftest import free_port, run_binary
from identity_helpers import create_user, login
from link_helpers import admin, create_link, put_settings, set_storage
from pg_helpers import PostgresServer
from tus_helpers import upload

# Trust authentication ignores it, so it only has to stay out of every output.
PASSWORD = "Pg-Geheim-4711"
USER_PASSWORD = "erika-password-1"


def with_password(url):
    return url.replace("postgres://postgres@", f"postgres://postgres:{PASSWORD}@")


def shown(url):
    return url.replace("postgres://postgres@", "postgres://postgres:xxxxx@")


def migrate(data_dir, url, *extra):
    result = run_binary(["-data", str(data_dir), *extra, "-migrate-to", url], timeout=120)
    assert PASSWORD not in result.stdout + result.stderr
    return result


pg_rows = PostgresServer.query


def pg_tables(url):
    return sorted(r[0] for r in pg_rows(url, "SELECT table_name FROM information_schema.tables "
                                             "WHERE table_schema = 'public'"))


def pg_counts(url):
    return {t: pg_rows(url, f'SELECT count(*) FROM "{t}"')[0][0] for t in pg_tables(url)}


def sqlite_dump(path, tables_and_columns):
    """Every row of the tables, columns in the given order, sorted by the whole row."""
    con = sqlite3.connect(path)
    try:
        return {t: sorted(con.execute(f'SELECT {", ".join(cols)} FROM "{t}"').fetchall(), key=repr)
                for t, cols in tables_and_columns.items()}
    finally:
        con.close()


def pg_dump(url, tables_and_columns):
    return {t: sorted(pg_rows(url, f'SELECT {", ".join(cols)} FROM "{t}"'), key=repr)
            for t, cols in tables_and_columns.items()}


def pg_columns(url):
    out = {}
    for table, column in pg_rows(url, "SELECT table_name, column_name FROM information_schema.columns "
                                      "WHERE table_schema = 'public' ORDER BY table_name, ordinal_position"):
        out.setdefault(table, []).append(f'"{column}"')
    return out


def served(svc, headers):
    """What the API shows of the installation's data, read without a sign-in that would change it."""
    status, links = svc.json("GET", "/api/v1/links", headers=headers)
    assert status == 200, links
    files = {l["id"]: svc.json("GET", f"/api/v1/links/{l['id']}/files", headers=headers)[1] for l in links["links"]}
    status, users = svc.json("GET", "/api/v1/users", headers=headers)
    assert status == 200, users
    status, settings = svc.json("GET", "/api/v1/security/settings", headers=headers)
    assert status == 200, settings
    return {"links": links, "files": files, "users": users, "settings": settings}


def sqlite_installation(service_factory, tmp_path):
    """A stopped service on SQLite (database_path site.db) with users, a key, links, an upload and settings."""
    svc = service_factory(config={"database_path": "site.db"})
    auth = admin(svc)
    set_storage(svc, auth, tmp_path / "storage")
    put_settings(svc, auth, smtp_host="mail.example.org", smtp_password="SMTP-Klartext-0815", max_link_guesses=7)
    create_user(svc, login(svc), "erika", password=USER_PASSWORD, roles=["user"])
    status, created = svc.json("POST", "/api/v1/apikeys", {"name": "backup"}, auth)
    assert status == 201, created
    key = {"X-API-Key": created["key"]}
    first = create_link(svc, auth, "kunde-a", label="Kunde A", note="Rechnungen")
    create_link(svc, auth, "kunde-b", label="Kunde B")
    _, answer = upload(svc, first["token"], "bericht.txt", b"Inhalt des Berichts\n" * 500)
    assert answer[0] == 204, answer
    before = served(svc, key)
    assert [f["status"] for f in before["files"][first["id"]]] == ["complete"]
    svc.stop()
    # A fresh install records no update migration; an upgraded one has its record, which must come along.
    con = sqlite3.connect(svc.data_dir / "site.db")
    con.execute("INSERT INTO update_migrations (name, version, baseline, applied_at) "
                "VALUES ('0.9.0-beispiel', '0.9.0', 0, '2026-03-01 12:00:00+01:00')")
    con.commit()
    con.close()
    return svc, key, before


def test_migrated_installation_runs_on_postgres(service_factory, postgres_url, tmp_path):
    source, key, before = sqlite_installation(service_factory, tmp_path)
    site_db = source.data_dir / "site.db"

    result = migrate(source.data_dir, with_password(postgres_url))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    counts = pg_counts(postgres_url)
    table_lines = lines[:-1]
    assert sorted(line.split(":")[0] for line in table_lines) == sorted(counts)
    # Referenced tables come first, so the foreign keys hold while the rows go in.
    order = [line.split(":")[0] for line in table_lines]
    assert order.index("users") < order.index("user_roles") < order.index("api_keys")
    assert order.index("upload_links") < order.index("uploaded_files")
    for line in table_lines:
        table = line.split(":")[0]
        assert line == f"{table}: {counts[table]} rows"
    assert counts["users"] == 3 and counts["upload_links"] == 2 and counts["uploaded_files"] == 1
    assert counts["update_migrations"] == 1 and counts["user_roles"] >= 2
    assert lines[-1] == (f"copied {len(counts)} tables with {sum(counts.values())} rows "
                         f"from {site_db} to {shown(postgres_url)}")

    # Every column of every row, ids included, as SQLite has it.
    columns = pg_columns(postgres_url)
    assert pg_dump(postgres_url, columns) == sqlite_dump(site_db, columns)

    config = json.loads((source.data_dir / "config.json").read_text())
    config.update(database_url=postgres_url, port=free_port())
    (source.data_dir / "config.json").write_text(json.dumps(config))
    target = service_factory(data_dir=source.data_dir)
    assert "site.db" in json.dumps(config) and target.port == config["port"]

    assert served(target, key) == before
    # A second instance with a data directory of its own (the same config and key) serves the same.
    second_dir = tmp_path / "second"
    second_dir.mkdir()
    shutil.copy(source.data_dir / "secret.key", second_dir / "secret.key")
    (second_dir / "config.json").write_text(json.dumps(dict(config, port=free_port())))
    second = service_factory(data_dir=second_dir)
    assert served(second, key) == before
    assert before["settings"]["smtp_password_set"] is True and before["settings"]["max_link_guesses"] == 7
    login(target, "erika", USER_PASSWORD)
    auth = admin(target)
    # New rows continue after the copied ids.
    newest = create_link(target, auth, "kunde-c")
    assert newest["id"] > max(l["id"] for l in before["links"]["links"])
    user = create_user(target, login(target), "max")
    assert user["id"] > max(u["id"] for u in before["users"])
    assert pg_rows(postgres_url, "SELECT count(*) FROM upload_links")[0][0] == 3

    # The same target again: refused, nothing of it changed.
    target.stop()
    dump = pg_dump(postgres_url, columns)
    again = migrate(source.data_dir, with_password(postgres_url))
    assert again.returncode == 1 and again.stdout == ""
    assert "zieldatenbank ist nicht leer: tabelle users enthält bereits daten" in again.stderr
    assert pg_dump(postgres_url, columns) == dump


def empty_dir(tmp_path):
    path = tmp_path / "empty"
    path.mkdir()
    return path


def missing_file(tmp_path):
    path = tmp_path / "moved"
    path.mkdir()
    (path / "config.json").write_text(json.dumps({"database_path": "gone.db"}))
    return path


def refusal_cases(pristine, tmp_path, url, unused_port):
    """(name, data dir, URL given, message in the error, what the target database holds afterwards)."""
    def copy_of(name, *sql):
        path = tmp_path / name
        shutil.copytree(pristine, path)
        con = sqlite3.connect(path / "site.db")
        for statement in sql:
            con.execute(statement)
        con.commit()
        con.close()
        return path

    return [
        ("target in use", copy_of("in-use"), url,
         "zieldatenbank ist nicht leer: tabelle security_events enthält bereits daten", "untouched"),
        ("no database in the data directory", empty_dir(tmp_path), url,
         f'SQLite-datenbank "{tmp_path / "empty" / "app.db"}" nicht gefunden', "no tables"),
        ("database_path names a missing file", missing_file(tmp_path), url,
         f'SQLite-datenbank "{tmp_path / "moved" / "gone.db"}" nicht gefunden', "no tables"),
        ("MySQL URL", copy_of("mysql"), f"mysql://root:{PASSWORD}@127.0.0.1/uploads",
         "-migrate-to braucht eine URL, die mit postgres:// oder postgresql:// beginnt", "no tables"),
        ("libpq key=value string", copy_of("keyvalue"), f"host=127.0.0.1 password={PASSWORD}",
         "-migrate-to braucht eine URL, die mit postgres:// oder postgresql:// beginnt", "no tables"),
        ("no server on the port", copy_of("unreachable"),
         f"postgresql://postgres:{PASSWORD}@127.0.0.1:{unused_port}/uploads",
         f"migration nach postgresql://postgres:xxxxx@127.0.0.1:{unused_port}/uploads: datenbank öffnen: ",
         "no tables"),
        ("a flag PostgreSQL cannot store", copy_of("bad-flag", "UPDATE settings SET report_enabled = 'ja'"), url,
         "kopieren abgebrochen, die zieldatenbank bleibt leer: tabelle settings schreiben: ", "no rows"),
        ("a NUL byte in a text", copy_of("nul", "UPDATE upload_links SET note = 'a' || char(0) || 'b'"), url,
         "tabelle upload_links, spalte note: text mit NUL-zeichen kann PostgreSQL nicht speichern", "no rows"),
    ]


def test_refusals_change_nothing(service_factory, postgres_url, tmp_path):
    source, _, _ = sqlite_installation(service_factory, tmp_path)
    # A port that was free a moment ago has no PostgreSQL server on it.
    cases = refusal_cases(source.data_dir, tmp_path, with_password(postgres_url), free_port())
    for name, data_dir, url, message, after in cases:
        if after == "untouched":
            pg_rows(postgres_url, "CREATE TABLE security_events (id bigint, ip text)")
            pg_rows(postgres_url, "INSERT INTO security_events VALUES (1, '192.0.2.1')")
        files = sorted(p.name for p in data_dir.iterdir())

        result = migrate(data_dir, url)
        assert result.returncode == 1, (name, result.stdout, result.stderr)
        assert result.stdout == "", name
        assert message in result.stderr, (name, result.stderr)
        assert sorted(p.name for p in data_dir.iterdir()) == files, name
        if after == "untouched":
            assert pg_tables(postgres_url) == ["security_events"], name
            assert pg_rows(postgres_url, "SELECT id, ip FROM security_events") == [(1, "192.0.2.1")], name
        elif after == "no tables":
            assert pg_tables(postgres_url) == [], name
        else:
            # The schema is brought up to date before the copy; the rolled-back copy left no row.
            assert "users" in pg_tables(postgres_url), name
            assert set(pg_counts(postgres_url).values()) == {0}, name
        pg_rows(postgres_url, "DROP SCHEMA public CASCADE")
        pg_rows(postgres_url, "CREATE SCHEMA public")
