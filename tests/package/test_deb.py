"""The Debian package: built from the executable, checked by lintian, and taken through install, upgrade,
removal and both kinds of purge on this machine (as root). The machine is left as it was found."""
import fcntl
import gzip
import grp
import json
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import time
import urllib.error
import urllib.request
from contextlib import contextmanager
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("UPLOADER_BINARY", ROOT / "build" / "uploader")).resolve()
BUILD_DEB = ROOT / "packaging" / "deb" / "build-deb"
DATA = Path("/var/lib/uploader")
UNIT = Path("/lib/systemd/system/uploader.service")
DOC = Path("/usr/share/doc/uploader")
# What deb-systemd-helper leaves while the package is installed or removed; all of it goes on purge.
SYSTEMD_TRACES = [
    Path("/etc/systemd/system/multi-user.target.wants/uploader.service"),
    Path("/etc/systemd/system/uploader.service"),
    Path("/var/lib/systemd/deb-systemd-helper-enabled/uploader.service.dsh-also"),
    Path("/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/uploader.service"),
    Path("/var/lib/systemd/deb-systemd-helper-masked/uploader.service"),
]

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installs a package: needs root")


def project_version():
    m = re.search(r"^project\(uploader VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text(), re.M)
    return m.group(1)


def build_deb(binary, outdir):
    return subprocess.run([str(BUILD_DEB), str(binary), str(outdir)], capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    r = build_deb(BINARY, out)
    assert r.returncode == 0, r.stderr
    path = Path(r.stdout.strip())
    assert path == out / f"uploader_{project_version()}-1_amd64.deb"
    return path


def plain_env(**extra):
    # Nothing of the caller's environment that the maintainer scripts or the service would act on.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("UPLOADER_", "LC_", "NOTIFY_", "WATCHDOG_"))}
    env.update(LANG="C", DEBIAN_FRONTEND="noninteractive", **extra)
    return env


def dpkg(*args, **env):
    """Runs dpkg, waiting while another package operation on the machine holds its lock."""
    deadline = time.time() + 120
    while True:
        r = subprocess.run(["dpkg", *args], env=plain_env(**env), capture_output=True, text=True, timeout=120)
        if r.returncode == 0 or "lock" not in r.stderr or time.time() > deadline:
            return r
        time.sleep(1)


def package_status():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "uploader"], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else ""


def user_exists():
    try:
        pwd.getpwnam("uploader")
        return True
    except KeyError:
        return False


def group_exists():
    try:
        grp.getgrnam("uploader")
        return True
    except KeyError:
        return False


def owner_and_mode(path):
    st = path.stat()
    return pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, stat.S_IMODE(st.st_mode)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, port, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"} if data else {})
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, json.loads(resp.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


class PackagedService:
    """/usr/bin/uploader run as the package's user on its data directory, as the unit would run it."""

    def __init__(self, log):
        self.log = log
        self.port = free_port()
        self.proc = None

    def start(self):
        self.out = open(self.log, "wb")
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid=uploader", "--regid=uploader", "--init-groups",
             "/usr/bin/uploader", "-data", str(DATA)],
            env=plain_env(UPLOADER_HOST="127.0.0.1", UPLOADER_PORT=str(self.port)),
            stdout=self.out, stderr=subprocess.STDOUT, cwd="/")
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"service exited with {self.proc.returncode}:\n{self.output()}")
            try:
                if http("GET", self.port, "/api/v1/health") == (200, {"status": "ok"}):
                    return self
            except OSError:
                pass
            time.sleep(0.1)
        raise AssertionError("service did not become healthy:\n" + self.output())

    def output(self):
        return self.log.read_text(errors="replace")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.out.close()
        return self.proc.returncode if self.proc else None


@contextmanager
def machine_to_ourselves():
    """Serialises runs of this test from several checkouts, refuses to touch an installation that was here
    before, and takes away whatever the run installed, however it ends."""
    with open("/run/lock/uploader-package-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        found = [what for what, present in [("the package uploader", package_status() != ""),
                                            ("the user uploader", user_exists()),
                                            ("the group uploader", group_exists()),
                                            (str(DATA), DATA.exists())] if present]
        if found:
            pytest.fail("this machine already has " + ", ".join(found) + "; the test would destroy it. Remove it "
                        "first: UPLOADER_PURGE_DATA=yes dpkg --purge uploader")
        # Where systemd runs, the package would start its own instance on the same data directory; the
        # test runs the service itself, so the unit stays masked for the run.
        systemd = Path("/run/systemd/system").is_dir()
        if systemd:
            subprocess.run(["systemctl", "mask", "--runtime", "uploader.service"], capture_output=True, check=True)
        services = []
        try:
            yield services
        finally:
            for s in services:
                s.stop()
            if systemd:
                subprocess.run(["systemctl", "unmask", "--runtime", "uploader.service"], capture_output=True)
            if package_status():
                dpkg("--purge", "uploader", UPLOADER_PURGE_DATA="yes")
            if user_exists():
                subprocess.run(["userdel", "uploader"], capture_output=True)
            if group_exists():
                subprocess.run(["groupdel", "uploader"], capture_output=True)
            shutil.rmtree(DATA, ignore_errors=True)


@pytest.mark.parametrize("executable,error", [
    ("#!/bin/sh\necho 'Uploader 0.0.1 (Build 1)'\n", "reports version '0.0.1', CMakeLists.txt says"),
    (None, "no executable at"),
], ids=["stale executable", "no executable"])
def test_build_refuses_an_executable_that_does_not_match_the_project(tmp_path, executable, error):
    binary = tmp_path / "uploader"
    if executable is not None:
        binary.write_text(executable)
        binary.chmod(0o755)
    out = tmp_path / "out"
    r = build_deb(binary, out)
    assert r.returncode != 0
    assert error in r.stderr
    assert not list(tmp_path.glob("**/*.deb"))


def package_of(path):
    # dpkg knows a library under the path its package ships, /lib or /usr/lib, whichever ldd names.
    for candidate in [path, path.removeprefix("/usr"), "/usr" + path]:
        r = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if r.returncode == 0:
            return r.stdout.split(":")[0]
    raise AssertionError(f"no package ships {path}")


def test_control_names_the_version_and_the_package_of_every_linked_library(deb):
    fields = subprocess.run(["dpkg-deb", "-f", str(deb), "Package", "Version", "Architecture", "Depends"],
                            capture_output=True, text=True, check=True).stdout
    control = dict(line.split(": ", 1) for line in fields.splitlines())
    assert (control["Package"], control["Version"], control["Architecture"]) == (
        "uploader", f"{project_version()}-1", "amd64")
    depends = {alt.split()[0] for dep in control["Depends"].split(",") for alt in dep.split("|")}
    assert "adduser" in depends
    headers = subprocess.run(["objdump", "-p", str(BINARY)], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"^\s*NEEDED\s+(\S+)$", headers, re.M)
    ldd = subprocess.run(["ldd", str(BINARY)], capture_output=True, text=True, check=True).stdout
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", ldd, re.M))
    assert needed
    packages = {soname: package_of(resolved[soname]) for soname in needed}
    missing = {soname: pkg for soname, pkg in packages.items() if pkg not in depends}
    assert not missing, control["Depends"]


def test_lintian_finds_no_errors(deb):
    if not shutil.which("lintian"):
        pytest.fail("lintian is missing; run scripts/install-deps")
    r = subprocess.run(["lintian", "--fail-on", "error", str(deb)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not [line for line in r.stdout.splitlines() if line.startswith("E:")], r.stdout


def test_install_upgrade_remove_and_purge_keep_data_until_asked(deb, tmp_path):
    version = project_version()
    with machine_to_ourselves() as services:
        def run_service(name):
            s = PackagedService(tmp_path / f"{name}.log")
            services.append(s)
            return s.start()

        # Installation: the files, the system user and the private data directory.
        r = dpkg("-i", str(deb))
        assert r.returncode == 0, r.stdout + r.stderr
        assert package_status() == "install ok installed"
        assert owner_and_mode(Path("/usr/bin/uploader")) == ("root", "root", 0o755)
        assert subprocess.run(["/usr/bin/uploader", "-version"], capture_output=True, text=True).stdout.startswith(
            f"Uploader {version} ")
        assert owner_and_mode(UNIT) == ("root", "root", 0o644)
        unit = UNIT.read_text().splitlines()
        for line in ["ExecStart=/usr/bin/uploader -data /var/lib/uploader", "User=uploader", "Group=uploader",
                     "StateDirectory=uploader"]:
            assert line in unit
        assert any(line.startswith("Documentation=file:///usr/share/doc/uploader/README.Debian") for line in unit)
        for name in ["README.Debian", "copyright", "changelog.Debian.gz"]:
            assert owner_and_mode(DOC / name) == ("root", "root", 0o644)
        with gzip.open(DOC / "changelog.Debian.gz", "rt") as f:
            assert f.readline().startswith(f"uploader ({version}-1) ")
        user = pwd.getpwnam("uploader")
        assert user.pw_uid < 1000 and user.pw_dir == str(DATA) and user.pw_shell == "/usr/sbin/nologin"
        assert grp.getgrgid(user.pw_gid).gr_name == "uploader"
        assert owner_and_mode(DATA) == ("uploader", "uploader", 0o750)
        # Enabled for the next boot, although no systemd runs here.
        assert SYSTEMD_TRACES[0].is_symlink()

        if shutil.which("systemd-analyze"):
            # A copy, since the installed name may be masked for the run (see machine_to_ourselves).
            copy = tmp_path / "unit" / UNIT.name
            copy.parent.mkdir()
            shutil.copy(UNIT, copy)
            r = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True, text=True, timeout=60)
            assert r.returncode == 0, r.stderr
            assert "uploader.service" not in r.stderr, r.stderr

        # The first start as the package's user creates the configuration and prints the admin password.
        first = run_service("first")
        banner = re.search(r"First run: ADMIN account created\n  Username: admin\n  Password: (\S+)\n",
                           first.output())
        assert banner, first.output()
        password = banner.group(1)
        assert first.stop() == 0
        assert owner_and_mode(DATA / "config.json") == ("uploader", "uploader", 0o600)
        config = (DATA / "config.json").read_bytes()

        def data_kept(step):
            assert (DATA / "config.json").is_file(), step
            assert (DATA / "config.json").read_bytes() == config, step
            assert (DATA / "app.db").is_file(), step
            assert owner_and_mode(DATA) == ("uploader", "uploader", 0o750), step
            assert user_exists() and group_exists(), step

        def same_database(name):
            s = run_service(name)
            status, _ = http("POST", s.port, "/api/v1/auth/login", {"username": "admin", "password": password})
            assert status == 200, s.output()
            assert "First run" not in s.output()
            assert s.stop() == 0

        # An upgrade (the same package again) keeps the data, the user and the enabled unit.
        r = dpkg("-i", str(deb))
        assert r.returncode == 0, r.stdout + r.stderr
        data_kept("upgrade")
        assert SYSTEMD_TRACES[0].is_symlink()
        same_database("upgraded")

        # Removal takes the program, never the data.
        r = dpkg("--remove", "uploader")
        assert r.returncode == 0, r.stdout + r.stderr
        assert package_status() == "deinstall ok config-files"
        assert not Path("/usr/bin/uploader").exists() and not UNIT.exists()
        data_kept("remove")

        # A purge without the administrator's word keeps the data and says so.
        r = dpkg("--purge", "uploader")
        assert r.returncode == 0, r.stdout + r.stderr
        assert package_status() == ""
        data_kept("purge without UPLOADER_PURGE_DATA")
        assert "UPLOADER_PURGE_DATA=yes" in r.stderr
        assert not [p for p in SYSTEMD_TRACES if p.is_symlink() or p.exists()]

        # Installed again, the package takes up the kept data as it is.
        r = dpkg("-i", str(deb))
        assert r.returncode == 0, r.stdout + r.stderr
        data_kept("reinstall")
        same_database("reinstalled")

        # Asked for, the purge takes everything: data, user, group and systemd's traces.
        r = dpkg("--purge", "uploader", UPLOADER_PURGE_DATA="yes")
        assert r.returncode == 0, r.stdout + r.stderr
        assert package_status() == ""
        assert not DATA.exists()
        assert not user_exists() and not group_exists()
        assert not [p for p in SYSTEMD_TRACES if p.is_symlink() or p.exists()]
