"""A throw-away PostgreSQL 15 server in a temporary directory, for running the service on PostgreSQL, and
the connection to whichever database a service uses."""
import itertools
import json
import os
import pwd
import shutil
import sqlite3
import subprocess
import tempfile
from pathlib import Path

import psycopg2

PG_BIN = Path("/usr/lib/postgresql/15/bin")
# Loopback only, no Unix socket; durability is not wanted from a server that lives for one test run.
SETTINGS = """
listen_addresses = '127.0.0.1'
port = {port}
unix_socket_directories = ''
fsync = off
synchronous_commit = off
full_page_writes = off
"""
HBA = "host all all 127.0.0.1/32 trust\n"


def pg_sql(sql):
    """sqlite3's ? placeholders as psycopg2's %s, with literal percent signs escaped."""
    return sql.replace("%", "%%").replace("?", "%s")


class PostgresServer:
    def __init__(self, free_port):
        self.free_port = free_port
        self.port = None
        self.dir = Path(tempfile.mkdtemp(prefix="uploader-pg-"))
        self.data = self.dir / "data"
        self.log = self.dir / "server.log"
        self.names = itertools.count(1)
        # initdb refuses to run as root: the server belongs to the postgres account then.
        self.as_owner = []
        if os.geteuid() == 0:
            owner = pwd.getpwnam("postgres")
            os.chown(self.dir, owner.pw_uid, owner.pw_gid)
            self.as_owner = ["runuser", "-u", "postgres", "--"]

    def run(self, tool, *args):
        subprocess.run([*self.as_owner, str(PG_BIN / tool), *args], check=True, capture_output=True, timeout=120)

    def start(self):
        # C collation sorts by bytes, as SQLite does.
        self.run("initdb", "-D", str(self.data), "-U", "postgres", "-E", "UTF8", "--locale=C", "--no-sync")
        (self.data / "pg_hba.conf").write_text(HBA)
        base_conf = (self.data / "postgresql.conf").read_text()
        # The free port may be taken by another worker before the server binds it: then try another.
        for attempt in range(5):
            self.port = self.free_port()
            (self.data / "postgresql.conf").write_text(base_conf + SETTINGS.format(port=self.port))
            try:
                self.run("pg_ctl", "start", "-w", "-t", "60", "-D", str(self.data), "-l", str(self.log))
                return self
            except subprocess.CalledProcessError:
                if attempt == 4:
                    log = self.log.read_text(errors="replace")
                    shutil.rmtree(self.dir)
                    raise RuntimeError("PostgreSQL did not start:\n" + log)

    def stop(self):
        if (self.data / "postmaster.pid").exists():
            self.run("pg_ctl", "stop", "-w", "-m", "fast", "-D", str(self.data))
        shutil.rmtree(self.dir)

    def url(self, name="postgres"):
        return f"postgres://postgres@127.0.0.1:{self.port}/{name}"

    def create_database(self):
        """A new empty database; returns its URL."""
        name = f"test{next(self.names)}"
        # Copying the template's files is quicker than WAL-logging them on a server without fsync.
        self.query(self.url(), f"CREATE DATABASE {name} STRATEGY FILE_COPY")
        return self.url(name)

    def drop_database(self, url):
        """Drops the database of the URL, ending connections a test left open."""
        self.query(self.url(), f"DROP DATABASE {url.rsplit('/', 1)[1]} WITH (FORCE)")

    @staticmethod
    def query(url, sql, params=()):
        """Runs one statement (? placeholders) in the database of the URL; returns its rows ([] for none)."""
        con = PgConnection(url)
        try:
            cur = con.execute(sql, params)
            return cur.fetchall() if cur.description else []
        finally:
            con.close()


class PgConnection:
    """psycopg2 with the part of sqlite3's interface the tests use: execute on the connection, ?
    placeholders, `with` blocks. Each statement commits on its own, so that no transaction of a test
    holds locks that the service waits for."""

    def __init__(self, url):
        self.con = psycopg2.connect(url)
        self.con.autocommit = True

    def execute(self, sql, params=()):
        cur = self.con.cursor()
        cur.execute(pg_sql(sql), params)
        return cur

    def executemany(self, sql, rows):
        cur = self.con.cursor()
        cur.executemany(pg_sql(sql), rows)
        return cur

    def commit(self):
        self.con.commit()

    def close(self):
        self.con.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def db_connect(svc):
    """A DB-API connection to the database of the service: its PostgreSQL database when config.json
    names one, else the SQLite file app.db (WAL lets a test read and write it while the service runs)."""
    config = svc.data_dir / "config.json"
    url = json.loads(config.read_text()).get("database_url", "") if config.exists() else ""
    if url.startswith(("postgres://", "postgresql://")):
        return PgConnection(url)
    return sqlite3.connect(svc.data_dir / "app.db", timeout=10)
