"""Start-up: data directory, config.json, environment, logging, exit statuses, shutdown."""
import json
import os
import re
import signal
import socket
import stat

import pytest

from conftest import POSTGRES, base_env, run_binary

LOG_TIME = r"time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)"


def test_first_start_creates_config_and_prints_password_once(service_factory, tmp_path):
    data = tmp_path / "fresh"
    svc = service_factory(data_dir=data, write_config=False)
    out = svc.output()
    cfg_path = data / "config.json"
    assert f"config: created new {cfg_path} with generated secrets\n" in out
    assert stat.S_IMODE(cfg_path.stat().st_mode) == 0o600
    assert stat.S_IMODE(data.stat().st_mode) == 0o750
    cfg = json.loads(cfg_path.read_text())
    assert list(cfg)[:3] == ["host", "port", "database_path"] and len(cfg) == 17
    assert len(cfg["jwt_secret"]) == 64
    banner = re.search(r"\n={56}\n  First run: ADMIN account created\n  Username: admin\n  Password: (\S+)\n"
                       r"  \(Write this down - it is not shown again.\)\n={56}\n\n", out)
    assert banner, out
    assert len(banner.group(1)) == 16
    assert re.search(LOG_TIME + r' level=INFO msg="uploader started" version="0.11.0 \(Build 81\)" '
                     rf"address=http://127.0.0.1:{svc.port} log_level=info\n", out), out
    assert svc.stop() == 0
    assert "msg=\"shutting down\"" in svc.output()

    again = service_factory(data_dir=data, write_config=False)
    again.stop()
    second_run = again.output()[len(out):]
    assert "ADMIN" not in second_run and "created new" not in second_run


def test_german_messages_follow_the_locale(service_factory):
    svc = service_factory(write_config=False, env={"LANG": "de_DE.UTF-8"})
    out = svc.output()
    assert "config: neue " in out and " mit generierten Secrets erstellt\n" in out
    assert "  Erstes Seeding: ADMIN-Zugang angelegt\n  Benutzer: admin\n  Passwort: " in out
    assert 'msg="Uploader gestartet"' in out
    svc.stop()
    assert 'msg="Beende Dienst ..."' in svc.output()


def test_warn_level_hides_the_start_line_and_debug_switch_keeps_configured_level(service_factory):
    quiet = service_factory(config={"log_level": "warn"})
    assert "uploader started" not in quiet.output()
    loud = service_factory(args=["-debug"])
    out = loud.output()
    first_record = next(line for line in out.splitlines() if line.startswith("time="))
    assert first_record.endswith('level=DEBUG msg="debug-modus aktiv (-debug Flag)"')
    assert re.search(r'msg="uploader started" .* log_level=info', out)


@pytest.mark.parametrize("content, message", [
    ("{broken", "config.json parsen: "),
    ("", "config.json parsen: unexpected end of JSON input"),
    ('{"port": "8080"}', "config.json parsen: json: cannot unmarshal string into Go struct field config.Config.port"),
    ('{"port": 70000}', "ungültiger Port: 70000"),
    ('{"log_level": "INFO"}', 'ungültiges log_level "INFO" (erlaubt: debug, info, warn, error)'),
    ('{"jwt_secret": "short"}', "jwt_secret ist zu kurz (min. 32 Zeichen)"),
    ('{"trust_proxy": true}', "proxy_header muss gesetzt sein, wenn trust_proxy aktiv ist"),
    ('{"trusted_proxies": ["10.0.0.0/33"]}', 'trusted_proxies: "10.0.0.0/33" ist weder eine IP-Adresse noch ein CIDR-Bereich'),
])
def test_bad_config_stops_start_up(tmp_path, content, message):
    (tmp_path / "config.json").write_text(content)
    result = run_binary(["-data", str(tmp_path)])
    assert result.returncode == 1
    line = result.stderr.strip()
    assert re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", line), line
    assert message in line
    assert (tmp_path / "config.json").read_text() == content, "the file is left as it was"
    assert not (tmp_path / "app.db").exists()


def test_unreadable_config_and_uncreatable_data_dir(tmp_path):
    (tmp_path / "cfgdir").mkdir()
    result = run_binary(["-data", str(tmp_path), "-config", str(tmp_path / "cfgdir")])
    assert result.returncode == 1 and "config.json lesen: " in result.stderr
    blocker = tmp_path / "file"
    blocker.write_text("x")
    result = run_binary(["-data", str(blocker / "sub")])
    assert result.returncode == 1 and "datenverzeichnis anlegen: " in result.stderr
    result = run_binary([], env=base_env(UPLOADER_DATA=str(blocker / "sub")))
    assert result.returncode == 1 and "datenverzeichnis anlegen: " in result.stderr


@pytest.mark.parametrize("port", ["0", "65536", "abc", "80 80", "+1"])
def test_bad_uploader_port(tmp_path, port):
    result = run_binary(["-data", str(tmp_path)], env=base_env(UPLOADER_PORT=port))
    assert result.returncode == 1
    assert result.stderr.strip().endswith(f'ungültiger UPLOADER_PORT: "{port}"')


def test_environment_overrides_and_empty_values(service_factory):
    svc = service_factory(env={"UPLOADER_HOST": "", "UPLOADER_PORT": ""})
    assert svc.request("GET", "/api/v1/health")[0] == 200
    port = socket.socket()
    port.bind(("127.0.0.1", 0))
    free = port.getsockname()[1]
    port.close()
    other = service_factory(env={"UPLOADER_PORT": str(free), "UPLOADER_HOST": "127.0.0.1"}, start=False)
    other.port = free
    other.start()
    assert other.request("GET", "/api/v1/health")[0] == 200


def test_listen_failures_exit_one(service_factory, tmp_path):
    first = service_factory()
    busy = service_factory(config={"port": first.port}, start=False)
    busy.port = first.port
    busy.start(wait=False)
    assert busy.proc.wait(timeout=20) == 1
    assert "uploader started" in busy.output()
    v6 = service_factory(config={"host": "::1"}, start=False)
    v6.start(wait=False)
    assert v6.proc.wait(timeout=20) == 1


SQLITE_ONLY = pytest.mark.skipif(POSTGRES, reason="about the SQLite file (database_path), which this run does not use")


@SQLITE_ONLY
def test_database_in_missing_directory(tmp_path):
    (tmp_path / "config.json").write_text(json.dumps({"database_path": str(tmp_path / "no" / "app.db")}))
    result = run_binary(["-data", str(tmp_path)])
    assert result.returncode == 1
    assert re.search(r'level=INFO msg="datenbank öffnen: ', result.stdout), result.stdout


@SQLITE_ONLY
def test_memory_database_writes_no_file(service_factory, tmp_path):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    svc = service_factory(config={"database_path": ":memory:"}, cwd=cwd)
    assert svc.request("GET", "/api/v1/health")[0] == 200
    assert svc.stop() == 0
    assert not list(svc.data_dir.glob("*.db*"))
    assert (cwd / "version.json").exists()


@SQLITE_ONLY
def test_relative_paths_resolve_against_the_data_directory(service_factory, tmp_path):
    cwd = tmp_path / "elsewhere"
    cwd.mkdir()
    svc = service_factory(config={"database_path": "db/../state.db"}, cwd=cwd)
    svc.stop()
    assert (svc.data_dir / "state.db").exists()
    assert (svc.data_dir / "version.json").exists()
    assert not list(cwd.iterdir())


def test_sigint_and_a_second_signal_stop_cleanly(service_factory):
    svc = service_factory()
    svc.proc.send_signal(signal.SIGINT)
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.proc.wait(timeout=20) == 0


@pytest.mark.parametrize("config, message", [
    ({"public_base_url": "files.example.org"}, "upload: public_base_url ist keine vollständige URL (erwartet z.B. "),
    ({"public_base_url": "https://"}, "upload: public_base_url ist keine vollständige URL (erwartet z.B. "),
    ({"tus_staging_dir": "blocker/staging"}, "upload: staging-verzeichnis anlegen: "),
])
def test_upload_endpoint_configuration_stops_start_up(tmp_path, config, message):
    (tmp_path / "blocker").write_text("a file where a directory must go")
    (tmp_path / "config.json").write_text(json.dumps({"jwt_secret": "x" * 48, **config}))
    result = run_binary(["-data", str(tmp_path)])
    assert result.returncode == 1
    assert message in result.stdout + result.stderr
