"""Fixtures that start the real executable on a free loopback port with a temporary data directory."""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from pg_helpers import PostgresServer

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("UPLOADER_BINARY", ROOT / "build" / "uploader")).resolve()
# With "postgres", every service whose config.json the harness writes gets a database of its own on a
# PostgreSQL server of the test run instead of the SQLite file in its data directory.
DATABASE = os.environ.get("UPLOADER_TEST_DATABASE", "sqlite")
if DATABASE not in ("sqlite", "postgres"):
    raise RuntimeError(f"UPLOADER_TEST_DATABASE must be sqlite or postgres, not {DATABASE!r}")
POSTGRES = DATABASE == "postgres"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening_sockets(port):
    """Inodes of the sockets listening on the TCP port, IPv4 and IPv6."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                found.add(fields[9])
    return found


def owns_listener(pid, port):
    """Whether the process holds a socket listening on the port."""
    inodes = listening_sockets(port)
    if not inodes:
        return False
    fd_dir = Path(f"/proc/{pid}/fd")
    try:
        fds = list(fd_dir.iterdir())
    except OSError:
        return False
    for fd in fds:
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return True
    return False


def base_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("UPLOADER_", "LC_", "NOTIFY_", "WATCHDOG_"))}
    env["LANG"] = "C"
    env.update(extra)
    return env


def run_binary(args, env=None, timeout=30, cwd=None):
    """Runs the executable to completion (for options and start-up failures)."""
    return subprocess.run([str(BINARY), *args], env=env or base_env(), capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)


class Service:
    """One running instance of the service."""

    def __init__(self, data_dir, config=None, env=None, args=(), write_config=True, cwd=None, new_database=None):
        self.data_dir = Path(data_dir)
        if write_config:
            self.data_dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.cwd = cwd
        extra_env = {}
        if write_config and not (self.data_dir / "config.json").exists():
            # A fixed secret keeps tokens valid across restarts of one test.
            cfg = {"port": self.port, "admin_initial_password": "admin-password-123", "jwt_secret": "x" * 48}
            cfg.update(config or {})
            if new_database and not {"database_url", "database_path"} & cfg.keys():
                cfg["database_url"] = new_database()
            (self.data_dir / "config.json").write_text(json.dumps(cfg))
        elif write_config:
            self.port = json.loads((self.data_dir / "config.json").read_text()).get("port", 8080)
        else:
            extra_env["UPLOADER_PORT"] = str(self.port)
        extra_env.update(env or {})
        self.env = base_env(**extra_env)
        self.args = list(args)
        self.proc = None
        self.output_path = self.data_dir.with_name(self.data_dir.name + ".log")

    def start(self, wait=True):
        self.out = open(self.output_path, "ab")
        self.proc = subprocess.Popen([str(BINARY), "-data", str(self.data_dir), *self.args], env=self.env,
                                     stdout=self.out, stderr=subprocess.STDOUT, cwd=self.cwd)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"service exited with {self.proc.returncode}:\n{self.output()}")
            # Ready when this process listens on the port: a connection alone could reach another
            # worker's service that was handed the same free port a moment earlier.
            if owns_listener(self.proc.pid, self.port):
                return
            time.sleep(0.05)
        raise RuntimeError("service did not start:\n" + self.output())

    def output(self):
        return self.output_path.read_text(errors="replace") if self.output_path.exists() else ""

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def request(self, method, path, body=None, headers=None):
        """Returns (status, headers, body bytes); never raises on HTTP error statuses."""
        data = body
        hdrs = dict(headers or {})
        if isinstance(body, (dict, list)):
            data = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(self.url(path), data=data, method=method, headers=hdrs)
        opener = urllib.request.build_opener(NoRedirect)
        try:
            with opener.open(req, timeout=30) as resp:
                return resp.status, resp.headers, resp.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def json(self, method, path, body=None, headers=None):
        status, hdrs, raw = self.request(method, path, body, headers)
        return status, (json.loads(raw) if raw else None)

    def wait_for_output(self, text, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.output():
                return self.output()
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not in output:\n{self.output()}")

    def stop(self, sig=15, timeout=20):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.out.close()
        return self.proc.returncode if self.proc else None


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


@pytest.fixture(scope="session")
def postgres_server():
    """One PostgreSQL server for the session (with xdist: for each worker)."""
    server = PostgresServer(free_port).start()
    yield server
    server.stop()


@pytest.fixture
def postgres_url(postgres_server):
    """The URL of a new, empty database, dropped after the test."""
    url = postgres_server.create_database()
    yield url
    postgres_server.drop_database(url)


@pytest.fixture
def service_factory(tmp_path, request):
    started = []
    databases = []
    server = request.getfixturevalue("postgres_server") if POSTGRES else None

    def new_database():
        databases.append(server.create_database())
        return databases[-1]

    def make(config=None, env=None, args=(), data_dir=None, start=True, write_config=True, cwd=None):
        svc = Service(data_dir or tmp_path / f"data{len(started)}", config, env, args, write_config, cwd,
                      new_database if POSTGRES else None)
        started.append(svc)
        return svc.start() if start else svc

    yield make
    for svc in started:
        svc.stop()
    for url in databases:
        server.drop_database(url)


@pytest.fixture
def service(service_factory):
    return service_factory()
