"""The database after start-up: schema, seeding, version file and update detection; the SQLite file's
journal mode."""
import json
import re
import stat

import pytest

from conftest import POSTGRES
from pg_helpers import db_connect

TABLES = {
    "users": ["id", "created_at", "updated_at", "username", "email", "password_hash", "first_name", "last_name",
              "is_system", "active", "last_login_at"],
    "roles": ["id", "created_at", "updated_at", "name", "description"],
    "permissions": ["id", "created_at", "updated_at", "code", "description"],
    "user_roles": ["user_id", "role_id"],
    "role_permissions": ["role_id", "permission_id"],
    "api_keys": ["id", "created_at", "updated_at", "name", "key_hash", "prefix", "user_id", "scope", "last_used_at",
                 "expires_at", "revoked", "display_prefix"],
    "tutorial_steps": ["id", "created_at", "updated_at", "position", "slug", "title", "body", "code_ref",
                       "interactive"],
    "tutorial_progresses": ["id", "created_at", "updated_at", "user_id", "step_id", "completed_at"],
    "upload_links": ["id", "created_at", "updated_at", "token", "label", "target_dir", "expires_at", "source",
                     "uploader_name", "created_by_id", "self_service_code_id", "active", "note"],
    "uploaded_files": ["id", "created_at", "updated_at", "upload_link_id", "relative_path", "size", "status",
                       "tus_id", "completed_at", "checksum", "server_checksum", "checksum_verified", "tus_metadata",
                       "tus_parts", "placed_path"],
    "self_service_codes": ["id", "created_at", "updated_at", "label", "password_hash", "base_target_dir",
                           "link_ttl_hours", "active", "expires_at"],
    "blocked_ips": ["id", "created_at", "updated_at", "ip", "reason", "expires_at"],
    "security_events": ["id", "created_at", "ip", "kind", "detail"],
    "update_migrations": ["id", "name", "version", "baseline", "applied_at"],
}

UNIQUE = {"idx_users_username", "idx_users_email", "idx_roles_name", "idx_permissions_code", "idx_api_keys_key_hash",
          "idx_tutorial_steps_slug", "idx_user_step", "idx_upload_links_token", "idx_blocked_ips_ip",
          "idx_update_migrations_name"}
PLAIN = {"idx_api_keys_prefix", "idx_tutorial_steps_position", "idx_upload_links_expires_at",
         "idx_uploaded_files_upload_link_id", "idx_uploaded_files_status", "idx_uploaded_files_tus_id",
         "idx_blocked_ips_expires_at", "idx_security_events_created_at", "idx_security_events_ip",
         "idx_security_events_kind"}

ARGON2 = re.compile(r"^\$argon2id\$v=19\$m=65536,t=1,p=4\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$")


# The catalogue of each database: the columns of a table in order; its named indexes (not those that
# back a primary key or a UNIQUE constraint) with whether they are unique; its foreign keys as
# (referenced table, column, referenced column, on delete).
SQLITE_CATALOGUE = {
    "columns": "SELECT name FROM pragma_table_info(?) ORDER BY cid",
    "indexes": "SELECT name, \"unique\" FROM pragma_index_list(?) WHERE origin = 'c'",
    "foreign_keys": 'SELECT "table", "from", "to", on_delete FROM pragma_foreign_key_list(?) ORDER BY id, seq',
}
POSTGRES_CATALOGUE = {
    "columns": """SELECT column_name FROM information_schema.columns
                  WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position""",
    "indexes": """SELECT i.relname, x.indisunique FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid
                  WHERE x.indrelid = to_regclass(?)
                    AND NOT EXISTS (SELECT 1 FROM pg_constraint c WHERE c.conindid = x.indexrelid)""",
    "foreign_keys": """SELECT r.relname, a.attname, ra.attname, CASE c.confdeltype WHEN 'c' THEN 'CASCADE'
                              WHEN 'n' THEN 'SET NULL' WHEN 'd' THEN 'SET DEFAULT' WHEN 'r' THEN 'RESTRICT'
                              ELSE 'NO ACTION' END
                       FROM pg_constraint c JOIN pg_class r ON r.oid = c.confrelid
                       JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
                       JOIN pg_attribute ra ON ra.attrelid = c.confrelid AND ra.attnum = c.confkey[1]
                       WHERE c.contype = 'f' AND c.conrelid = to_regclass(?)""",
}


def test_schema(service):
    service.stop()
    db = db_connect(service)
    catalogue = POSTGRES_CATALOGUE if POSTGRES else SQLITE_CATALOGUE
    for table, columns in TABLES.items():
        assert [r[0] for r in db.execute(catalogue["columns"], (table,))] == columns, table
    indexes = {}
    for table in TABLES:
        for name, unique in db.execute(catalogue["indexes"], (table,)):
            indexes[name] = bool(unique)
    assert {name for name, unique in indexes.items() if unique} == UNIQUE
    assert {name for name, unique in indexes.items() if not unique} == PLAIN
    fks = db.execute(catalogue["foreign_keys"], ("uploaded_files",)).fetchall()
    assert [tuple(f) for f in fks] == [("upload_links", "upload_link_id", "id", "CASCADE")]


@pytest.mark.skipif(POSTGRES, reason="about the SQLite file; the service uses PostgreSQL in this run")
def test_sqlite_file_is_in_wal_mode(service):
    service.stop()
    assert db_connect(service).execute("PRAGMA journal_mode").fetchone()[0] == "wal"


@pytest.mark.skipif(not POSTGRES, reason="about running on PostgreSQL (UPLOADER_TEST_DATABASE=postgres)")
def test_postgres_leaves_no_database_file(service):
    service.stop()
    assert not list(service.data_dir.glob("app.db*"))


def test_seeding(service):
    service.stop()
    db = db_connect(service)
    assert db.execute("SELECT count(*) FROM permissions").fetchone()[0] == 12
    roles = dict(db.execute("""SELECT r.name, count(rp.permission_id) FROM roles r
                               LEFT JOIN role_permissions rp ON rp.role_id = r.id GROUP BY r.name"""))
    assert roles == {"admin": 12, "user": 2, "system": 1}
    users = db.execute("""SELECT username, email, first_name, is_system, active, password_hash FROM users
                          ORDER BY id""").fetchall()
    assert [u[:5] for u in users] == [("system", "system@localhost", "System", 1, 1),
                                      ("admin", "admin@localhost", "Administrator", 0, 1)]
    assert all(ARGON2.match(u[5]) for u in users)
    settings = db.execute("SELECT id, crowd_sec_l_api_url, max_password_attempts, smtp_port, smtp_security "
                          "FROM settings").fetchall()
    assert settings == [(1, "http://127.0.0.1:8080", 5, 587, "starttls")]
    assert db.execute("SELECT count(*) FROM tutorial_steps").fetchone()[0] == 0


def test_short_admin_password_creates_nothing_but_settings(service_factory, tmp_path):
    svc = service_factory(config={"admin_initial_password": "123456789"}, start=False)
    svc.start(wait=False)
    assert svc.proc.wait(timeout=20) == 1
    assert "admin_initial_password ist zu kurz (min. 10 Zeichen)" in svc.output()
    db = db_connect(svc)
    assert db.execute("SELECT count(*) FROM users").fetchone()[0] == 0
    assert db.execute("SELECT count(*) FROM settings").fetchone()[0] == 1


def test_demo_mode_seeds_the_tutorial(service_factory):
    svc = service_factory(config={"demo_mode": True})
    svc.stop()
    steps = db_connect(svc).execute("SELECT position, slug, interactive FROM tutorial_steps ORDER BY position").fetchall()
    assert steps == [(1, "welcome", 0), (2, "architecture", 0), (3, "login-jwt", 1), (4, "rbac", 1),
                     (5, "api-services", 0), (6, "database-write", 1), (7, "build-deploy", 0)]


def test_version_file_and_update_detection(service_factory):
    svc = service_factory()
    svc.stop()
    path = svc.data_dir / "version.json"
    text = path.read_text()
    assert not text.endswith("\n")
    info = json.loads(text)
    assert list(info) == ["version", "build", "updated_at"]
    assert info["version"] == "0.11.0" and info["build"] == "81"
    assert stat.S_IMODE(path.stat().st_mode) == 0o644
    assert "first install - creating version file" in svc.output()
    assert db_connect(svc).execute("SELECT count(*) FROM update_migrations").fetchone()[0] == 0

    path.write_text(json.dumps({"version": "0.10.2", "build": "70", "updated_at": "x"}))
    again = service_factory(data_dir=svc.data_dir)
    again.stop()
    assert 'msg="update detected - checking migrations" from=0.10.2 to=0.11.0' in again.output()

    path.write_text(json.dumps({"version": "0.12.0"}))
    down = service_factory(data_dir=svc.data_dir)
    down.stop()
    assert 'msg="DOWNGRADE detected (not supported!) - checking migrations" from=0.12.0 to=0.11.0' in down.output()

    path.unlink()
    lost = service_factory(data_dir=svc.data_dir, args=["-debug"])
    lost.stop()
    out = lost.output()
    assert 'msg="update detected (install without version file)" to=0.11.0' in out
    assert 'msg="migration übersprungen (zukünftige version)" name=apikey_scope_backfill version=1.0.0' in out
    assert path.exists()


def test_broken_version_file_stops_start_up(service_factory):
    svc = service_factory()
    svc.stop()
    (svc.data_dir / "version.json").write_text("{not json")
    again = service_factory(data_dir=svc.data_dir, start=False)
    again.start(wait=False)
    assert again.proc.wait(timeout=20) == 1
    assert "versionsdatei parsen: " in again.output()
