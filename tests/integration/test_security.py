"""Abuse protection, runtime settings and CrowdSec reporting as a client sees them, against the real
executable. Tests that change settings sign in as the first administrator of the fixture."""
import json
import os
import shutil
import socket
import stat
import subprocess
import time
from datetime import datetime, timedelta, timezone

import pytest

from conftest import free_port
from pg_helpers import db_connect

ADMIN_PASSWORD = "admin-password-123"
SECURITY_ROUTES = [
    ("GET", "/api/v1/security/settings"),
    ("PUT", "/api/v1/security/settings"),
    ("GET", "/api/v1/security/blocked"),
    ("DELETE", "/api/v1/security/blocked/127.0.0.1"),
    ("GET", "/api/v1/security/events"),
]


def db_instant(delta):
    return (datetime.now(timezone.utc) + delta).strftime("%Y-%m-%d %H:%M:%S.%f+00:00")


def sign_in(svc):
    """A bearer header for the first administrator; skips while sign-in is not part of the build."""
    status, body = svc.json("POST", "/api/v1/auth/login", {"username": "admin", "password": ADMIN_PASSWORD})
    if status == 404:
        pytest.skip("sign-in (POST /api/v1/auth/login) is not built into this executable yet")
    assert status == 200, body
    return {"Authorization": "Bearer " + body["token"]}


def wrong_login(svc):
    return svc.json("POST", "/api/v1/auth/login", {"username": "admin", "password": "falsch-falsch"})


def settings_body(**changes):
    body = {
        "crowdsec_enabled": False, "crowdsec_lapi_url": "http://127.0.0.1:8080", "crowdsec_machine_id": "",
        "crowdsec_machine_password": "", "crowdsec_scenario": "uploader/abuse", "crowdsec_ban_minutes": 240,
        "local_block_enabled": True, "local_block_minutes": 60, "max_password_attempts": 5,
        "max_link_guesses": 10, "abuse_window_minutes": 10, "max_upload_bytes": 0, "storage_base_path": "",
        "report_enabled": False, "report_recipients": "", "report_hour": 20, "smtp_host": "", "smtp_port": 587,
        "smtp_user": "", "smtp_password": "", "smtp_from": "", "smtp_security": "starttls",
        "upload_expiry_hours": 168,
    }
    body.update(changes)
    return body


def wait_until(check, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.1)
    return check()


# --- without sign-in ---------------------------------------------------------------------------------

@pytest.mark.parametrize("method,path", SECURITY_ROUTES)
def test_security_endpoints_need_a_signed_in_principal(service, method, path):
    status, body = service.json(method, path, {} if method == "PUT" else None)
    assert status == 401
    assert body == {"error": "Anmeldung erforderlich"}


def test_api_key_rate_limit_applies_to_every_route(service_factory):
    svc = service_factory({"api_key_rate_limit_per_minute": 2})
    for path in ("/api/v1/health", "/"):
        key = {"X-API-Key": "some-key-" + path}
        assert svc.request("GET", path, headers=key)[0] == 200
        assert svc.request("GET", path, headers=key)[0] == 200
        status, headers, body = svc.request("GET", path, headers=key)
        assert status == 429
        assert 1 <= int(headers["Retry-After"]) <= 61
        assert json.loads(body) == {"error": "Rate-Limit überschritten — bitte später erneut versuchen"}
        status, _, body = svc.request("GET", path, headers={**key, "Accept-Language": "en"})
        assert json.loads(body) == {"error": "Rate limit exceeded — please try again later"}
    for _ in range(5):
        assert svc.request("GET", "/api/v1/health")[0] == 200


def test_start_up_cleans_old_events_and_expired_blocks(service_factory, tmp_path):
    svc = service_factory()
    svc.stop()
    with db_connect(svc) as conn:
        conn.executemany("INSERT INTO security_events (created_at, ip, kind, detail) VALUES (?, ?, ?, ?)", [
            (db_instant(timedelta(days=-31)), "10.0.0.1", "link_guess", "alt"),
            (db_instant(timedelta(days=-29)), "10.0.0.1", "link_guess", "jung"),
        ])
        conn.executemany(
            "INSERT INTO blocked_ips (created_at, updated_at, ip, reason, expires_at) VALUES (?, ?, ?, ?, ?)", [
                (db_instant(timedelta(hours=-2)), db_instant(timedelta(hours=-2)), "10.0.0.2", "r",
                 db_instant(timedelta(minutes=-1))),
                (db_instant(timedelta(hours=-2)), db_instant(timedelta(hours=-2)), "10.0.0.3", "r",
                 db_instant(timedelta(hours=1))),
            ])
    svc.start()
    with db_connect(svc) as conn:
        assert [r[0] for r in conn.execute("SELECT detail FROM security_events")] == ["jung"]
        assert [r[0] for r in conn.execute("SELECT ip FROM blocked_ips")] == ["10.0.0.3"]


def test_a_block_until_far_ahead_is_listed_and_enforced(service):
    auth = sign_in(service)
    service.stop()
    with db_connect(service) as conn:
        conn.executemany(
            "INSERT INTO blocked_ips (created_at, updated_at, ip, reason, expires_at) VALUES (?, ?, ?, ?, ?)", [
                (db_instant(timedelta()), db_instant(timedelta()), "127.0.0.1", "bis 2999",
                 "2999-01-01 00:00:00+00:00"),
                (db_instant(timedelta()), db_instant(timedelta()), "10.0.0.9", "bis 9999",
                 "9999-12-31 23:59:59.999999999+00:00"),
                (db_instant(timedelta()), db_instant(timedelta()), "10.0.0.8", "seit dem Jahr 1 vorbei",
                 "0001-01-01 00:00:00+00:00"),
            ])
    service.start()
    status, blocked = service.json("GET", "/api/v1/security/blocked", headers=auth)
    assert status == 200
    assert [(b["ip"], b["expires_at"]) for b in blocked] == [
        ("10.0.0.9", "9999-12-31T23:59:59.999999999Z"), ("127.0.0.1", "2999-01-01T00:00:00Z")]
    status, body = service.json("POST", "/api/v1/auth/login", {"username": "admin", "password": ADMIN_PASSWORD})
    assert (status, body) == (403, {"error": "Zugriff von dieser Adresse ist vorübergehend gesperrt."})
    # The clean-up at start-up removed only the block that has ended.
    with db_connect(service) as conn:
        assert sorted(r[0] for r in conn.execute("SELECT ip FROM blocked_ips")) == ["10.0.0.9", "127.0.0.1"]


def test_no_key_file_until_a_password_is_stored(service):
    assert not (service.data_dir / "secret.key").exists()


# --- with sign-in --------------------------------------------------------------------------------------

def test_settings_defaults_and_write_only_passwords(service_factory):
    svc = service_factory()
    auth = sign_in(svc)
    status, body = svc.json("GET", "/api/v1/security/settings", headers=auth)
    assert status == 200
    assert list(body) == [
        "id", "created_at", "updated_at", "crowdsec_enabled", "crowdsec_lapi_url", "crowdsec_machine_id",
        "crowdsec_scenario", "crowdsec_ban_minutes", "local_block_enabled", "local_block_minutes",
        "max_password_attempts", "max_link_guesses", "abuse_window_minutes", "max_upload_bytes",
        "storage_base_path", "report_enabled", "report_recipients", "report_hour", "report_last_sent_on",
        "smtp_host", "smtp_port", "smtp_user", "smtp_from", "smtp_security", "upload_expiry_hours", "crowdsec_password_set",
        "smtp_password_set"]
    assert body["crowdsec_password_set"] is False and body["smtp_password_set"] is False

    secrets = {"crowdsec_machine_password": "CS-Klartext-4711", "smtp_password": "SMTP-Klartext-0815"}
    status, raw_headers, raw = svc.request(
        "PUT", "/api/v1/security/settings",
        settings_body(crowdsec_lapi_url=" https://lapi.example.org// ", **secrets), headers=auth)
    assert status == 200, raw
    body = json.loads(raw)
    assert body["crowdsec_lapi_url"] == "https://lapi.example.org"
    assert body["crowdsec_password_set"] is True and body["smtp_password_set"] is True
    for value in secrets.values():
        assert value.encode() not in raw

    key = svc.data_dir / "secret.key"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert key.stat().st_size == 32
    with db_connect(svc) as conn:
        stored = conn.execute("SELECT crowd_sec_machine_password, smtp_password FROM settings").fetchone()
    assert all(v.startswith("enc:v1:") for v in stored), stored

    # Empty passwords keep the stored ones, also across a restart (the key file is read again).
    svc.stop()
    svc.start()
    auth = sign_in(svc)
    status, body = svc.json("PUT", "/api/v1/security/settings", settings_body(), headers=auth)
    assert status == 200
    assert body["crowdsec_password_set"] is True and body["smtp_password_set"] is True
    svc.stop()
    for path in svc.data_dir.iterdir():
        if path.is_file():
            data = path.read_bytes()
            for value in secrets.values():
                assert value.encode() not in data, path
    assert not any(v in svc.output() for v in secrets.values())


@pytest.mark.parametrize("body,status,message", [
    (b"{not json", 400, "ungültiger Request-Body"),
    (json.dumps(settings_body(abuse_window_minutes="10")).encode(), 400, "ungültiger Request-Body"),
    (settings_body(abuse_window_minutes=0), 422, "Das Zeitfenster der Missbrauchserkennung muss größer als 0 sein."),
    (settings_body(crowdsec_enabled=True, crowdsec_machine_id="m", crowdsec_lapi_url="http://lapi.example.org"),
     422, "Für eine entfernte CrowdSec-LAPI ist https:// erforderlich — sonst geht das Machine-Passwort im "
          "Klartext über das Netz."),
    (settings_body(smtp_security="STARTTLS"), 422, "Unbekannte SMTP-Verschlüsselung \"STARTTLS\"."),
    # The port is checked with the report off as well.
    (settings_body(smtp_port=0), 422, "Der SMTP-Port muss zwischen 1 und 65535 liegen."),
    (settings_body(smtp_port=-25), 422, "Der SMTP-Port muss zwischen 1 und 65535 liegen."),
    (settings_body(smtp_port=65536), 422, "Der SMTP-Port muss zwischen 1 und 65535 liegen."),
    (settings_body(upload_expiry_hours=-1), 422,
     "Die Ablaufzeit abgebrochener Uploads muss zwischen 0 (nie) und 8760 Stunden liegen."),
    (settings_body(upload_expiry_hours=8761), 422,
     "Die Ablaufzeit abgebrochener Uploads muss zwischen 0 (nie) und 8760 Stunden liegen."),
    (settings_body(report_enabled=True, report_recipients="a@example.org; b@example.org", smtp_host="mail",
                   smtp_from="f@example.org"),
     422, "Empfänger des Tagesberichts: \"a@example.org; b@example.org\" ist keine gültige E-Mail-Adresse"),
])
def test_settings_refusals(service, body, status, message):
    auth = sign_in(service)
    headers = {**auth, "Accept-Language": "en", "Content-Type": "application/json"}
    got, _, raw = service.request("PUT", "/api/v1/security/settings", body, headers=headers)
    assert got == status
    expected = "Invalid request body" if status == 400 else message  # rule messages stay German
    assert json.loads(raw) == {"error": expected}


def test_smtp_ports_at_the_ends_of_the_range_are_stored(service):
    auth = sign_in(service)
    for port in (1, 65535):
        status, body = service.json("PUT", "/api/v1/security/settings", settings_body(smtp_port=port), headers=auth)
        assert (status, body["smtp_port"]) == (200, port)


@pytest.mark.parametrize("char", ["\u0000", "\n", "\u001f", "\u007f"], ids=ascii)
def test_storage_base_path_with_a_control_character_is_refused(service, tmp_path, char):
    auth = sign_in(service)
    before = service.json("GET", "/api/v1/security/settings", headers=auth)[1]
    status, body = service.json("PUT", "/api/v1/security/settings",
                                settings_body(storage_base_path=str(tmp_path / "base") + char + "x"), headers=auth)
    assert (status, body) == (422, {"error": "Das Basisverzeichnis darf keine Steuerzeichen enthalten."})
    assert not (tmp_path / "base").exists()
    assert service.json("GET", "/api/v1/security/settings", headers=auth)[1] == before


def test_wrong_logins_block_the_address_until_an_admin_lifts_it(service):
    auth = sign_in(service)
    for _ in range(4):
        assert wrong_login(service)[0] == 401
    status, body = wrong_login(service)  # the fifth escalates
    assert status == 401
    status, body = service.json("POST", "/api/v1/auth/login", {"username": "admin", "password": ADMIN_PASSWORD})
    assert status == 403
    assert body == {"error": "Zugriff von dieser Adresse ist vorübergehend gesperrt."}

    status, blocked = service.json("GET", "/api/v1/security/blocked", headers=auth)
    assert status == 200
    assert [b["ip"] for b in blocked] == ["127.0.0.1"]
    assert blocked[0]["reason"] == "uploader: 5 x bad_password in 10 Minuten"
    status, events = service.json("GET", "/api/v1/security/events?limit=10", headers=auth)
    assert [e["kind"] for e in events][:2] == ["blocked", "bad_password"]
    assert events[0]["detail"].startswith("lokal gesperrt bis ")
    assert events[1]["detail"] == "fehlgeschlagene admin-anmeldung"

    assert service.request("DELETE", "/api/v1/security/blocked/127.0.0.1", headers=auth)[0] == 204
    assert service.json("DELETE", "/api/v1/security/blocked/127.0.0.1", headers=auth) == (404, {"error": "nicht gefunden"})
    assert service.json("POST", "/api/v1/auth/login",
                        {"username": "admin", "password": ADMIN_PASSWORD})[0] == 200
    status, events = service.json("GET", "/api/v1/security/events?limit=1", headers=auth)
    assert events[0]["kind"] == "unblocked" and events[0]["detail"] == "sperre vom admin aufgehoben"


def test_with_local_blocks_off_the_address_is_not_blocked(service):
    auth = sign_in(service)
    status, _ = service.json("PUT", "/api/v1/security/settings",
                             settings_body(local_block_enabled=False, max_password_attempts=1), headers=auth)
    assert status == 200
    for _ in range(3):
        assert wrong_login(service)[0] == 401
    assert service.json("GET", "/api/v1/security/blocked", headers=auth) == (200, [])
    assert "abuse detected" in service.output()


# --- the real CrowdSec Local API -----------------------------------------------------------------------

class CrowdSecLAPI:
    """Debian's crowdsec started as a Local API only, with its own configuration on a free port."""

    def __init__(self, workdir):
        self.dir = workdir
        self.port = free_port()
        self.config = workdir / "config.yaml"
        self.creds = workdir / "creds.yaml"
        for sub in ("data", "hub", "notifications"):
            (workdir / sub).mkdir(parents=True, exist_ok=True)
        (workdir / "profiles.yaml").write_text(
            'name: default_ip_remediation\nfilters:\n - Alert.Remediation == true && Alert.GetScope() == "Ip"\n'
            "decisions:\n - type: ban\n   duration: 4h\non_success: break\n")
        (workdir / "simulation.yaml").write_text("simulation: off\n")
        (workdir / "acquis.yaml").write_text("")
        d = str(workdir)
        self.config.write_text(f"""common:
  daemonize: false
  log_media: stdout
  log_level: info
  working_dir: .
config_paths:
  config_dir: {d}/
  data_dir: {d}/data/
  simulation_path: {d}/simulation.yaml
  hub_dir: {d}/hub/
  index_path: {d}/hub/.index.json
  notification_dir: {d}/notifications/
  plugin_dir: /usr/lib/crowdsec/plugins/
crowdsec_service:
  acquisition_path: {d}/acquis.yaml
db_config:
  log_level: info
  type: sqlite
  use_wal: true
  db_path: {d}/data/crowdsec.db
api:
  client:
    insecure_skip_verify: false
    credentials_path: {self.creds}
  server:
    log_level: info
    listen_uri: 127.0.0.1:{self.port}
    profiles_path: {d}/profiles.yaml
    trusted_ips:
      - 127.0.0.1
prometheus:
  enabled: false
""")
        self.log_path = workdir / "crowdsec.log"
        self.proc = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def start(self):
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(["crowdsec", "-c", str(self.config), "-no-cs"], stdout=self.log_file,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                pytest.fail(f"crowdsec exited with {self.proc.returncode} before listening:\n{self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.1)
        pytest.fail(f"crowdsec did not listen on {self.url} within 30 s:\n{self.log()}")

    def cscli(self, *args):
        return subprocess.run(["cscli", "-c", str(self.config), *args], capture_output=True, text=True, timeout=60)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log_file.close()


@pytest.fixture
def crowdsec_lapi(tmp_path):
    missing = [tool for tool in ("crowdsec", "cscli") if shutil.which(tool) is None]
    if missing:
        pytest.skip(f"the crowdsec package is not installed ({', '.join(missing)} not on PATH); "
                    "scripts/install-deps installs it")
    lapi = CrowdSecLAPI(tmp_path / "crowdsec")
    lapi.start()
    yield lapi
    lapi.stop()


def test_escalation_arrives_at_the_real_crowdsec_lapi_as_a_decision(service, crowdsec_lapi):
    added = crowdsec_lapi.cscli("machines", "add", "uploader-test", "--password", "pw-4711-geheim",
                                "-f", str(crowdsec_lapi.creds))
    assert added.returncode == 0, added.stdout + added.stderr

    auth = sign_in(service)
    status, body = service.json("PUT", "/api/v1/security/settings", settings_body(
        crowdsec_enabled=True, crowdsec_lapi_url=crowdsec_lapi.url + "/", crowdsec_machine_id="uploader-test",
        crowdsec_machine_password="pw-4711-geheim", crowdsec_ban_minutes=90, max_password_attempts=2),
        headers=auth)
    assert status == 200, body
    assert body["crowdsec_password_set"] is True

    for _ in range(2):
        assert wrong_login(service)[0] == 401

    def reported():
        _, events = service.json("GET", "/api/v1/security/events?limit=20", headers=auth)
        return [e for e in events if e["kind"] == "reported"]

    events = wait_until(reported)
    assert events, service.output() + "\n" + crowdsec_lapi.log()
    assert events[0]["detail"] == "an CrowdSec gemeldet: uploader: 2 x bad_password in 10 Minuten"
    assert "IP reported to CrowdSec" in service.output()

    listed = crowdsec_lapi.cscli("decisions", "list", "-o", "json")
    assert listed.returncode == 0, listed.stderr
    alerts = json.loads(listed.stdout or "[]")
    decisions = [d for a in alerts for d in (a.get("decisions") or [])]
    mine = [d for d in decisions if d["value"] == "127.0.0.1"]
    assert mine, listed.stdout
    assert mine[0]["type"] == "ban" and mine[0]["scope"] == "Ip" and mine[0]["origin"] == "cscli"
    assert mine[0]["duration"].startswith("1h29m")
    assert "pw-4711-geheim" not in service.output()

    # Within the window the address is neither reported nor blocked again.
    status, _ = service.json("DELETE", "/api/v1/security/blocked/127.0.0.1", headers=auth)
    assert status == 204
    assert wrong_login(service)[0] == 401
    time.sleep(1)
    assert len(reported()) == 1
    assert service.json("GET", "/api/v1/security/blocked", headers=auth) == (200, [])
