"""GET /metrics: off by default, who may scrape it, what it counts, and what Prometheus makes of it."""
import json
import re
import shutil
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from conftest import free_port
from identity_helpers import add_role, bearer, create_user, db_exec, login
from link_helpers import admin, create_link, set_storage
from tus_helpers import admit, create, metadata, patch, upload

# A trusted proxy on loopback says which client is asking, as a reverse proxy in front of the service does.
PROXIED = {"metrics_enabled": True, "trust_proxy": True, "proxy_header": "X-Forwarded-For"}
ELSEWHERE = {"X-Forwarded-For": "203.0.113.7"}

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse(text):
    """{(name, frozenset(labels)): value} of every sample."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = frozenset(LABEL.findall(m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0.0)


def scrape(svc, headers=None):
    status, hdrs, body = svc.request("GET", "/metrics", headers=headers)
    assert status == 200, (status, body)
    assert hdrs["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    return body.decode()


@pytest.fixture
def metrics_svc(service_factory):
    svc = service_factory(config=PROXIED)
    svc.auth = admin(svc)
    return svc


def test_off_by_default_answers_404_not_the_web_page(service):
    status, hdrs, body = service.request("GET", "/metrics")
    assert status == 404
    assert hdrs["Content-Type"].startswith("application/json")
    assert "error" in json.loads(body)


def test_who_may_scrape(metrics_svc):
    svc = metrics_svc
    admin_token = login(svc)
    # The admin role holds every permission, metrics:read included; this user may only manage keys.
    add_role(svc, "keys-only", ["apikeys:manage"])
    create_user(svc, admin_token, "kim", roles=["keys-only"])
    kim_token = login(svc, "kim", "long-enough-pw")

    def key_of(token):
        status, created = svc.json("POST", "/api/v1/apikeys", {"name": "prometheus"}, bearer(token))
        assert status == 201, created
        return {"X-API-Key": created["key"]}

    with_permission, without_permission = key_of(admin_token), key_of(kim_token)
    cases = [
        ("loopback", {}, 200),
        ("other address", ELSEWHERE, 403),
        ("other address, key with metrics:read", {**ELSEWHERE, **with_permission}, 200),
        ("other address, key without metrics:read", {**ELSEWHERE, **without_permission}, 403),
        ("other address, bad key", {**ELSEWHERE, "X-API-Key": "upl_" + "x" * 43}, 403),
    ]
    for name, headers, want in cases:
        status, hdrs, body = svc.request("GET", "/metrics", headers=headers)
        assert status == want, (name, body)
        if want == 403:
            assert json.loads(body) == {"error": "fehlende Berechtigung: metrics:read"}, name


def test_an_older_installation_gives_metrics_read_to_admin_once(service_factory):
    svc = service_factory(config=PROXIED)
    key = svc.json("POST", "/api/v1/apikeys", {"name": "prometheus"}, bearer(login(svc)))[1]["key"]
    svc.stop()
    # As seeded by a release without the permission.
    db_exec(svc, "DELETE FROM role_permissions WHERE permission_id = (SELECT id FROM permissions WHERE code = 'metrics:read')")
    db_exec(svc, "DELETE FROM permissions WHERE code = 'metrics:read'")
    svc.start()
    assert svc.request("GET", "/metrics", headers={**ELSEWHERE, "X-API-Key": key})[0] == 200
    # An operator who takes it away again keeps it that way across restarts.
    svc.stop()
    db_exec(svc, "DELETE FROM role_permissions WHERE permission_id = (SELECT id FROM permissions WHERE code = 'metrics:read')")
    svc.start()
    assert svc.request("GET", "/metrics", headers={**ELSEWHERE, "X-API-Key": key})[0] == 403


def test_allowed_addresses_replace_loopback(service_factory):
    svc = service_factory(config={**PROXIED, "metrics_allowed_addresses": ["203.0.113.0/24"]})
    assert svc.request("GET", "/metrics", headers=ELSEWHERE)[0] == 200
    assert svc.request("GET", "/metrics", headers={"X-Forwarded-For": "198.51.100.1"})[0] == 403
    assert svc.request("GET", "/metrics")[0] == 403


def test_a_bad_allowed_address_stops_the_start(service_factory):
    svc = service_factory(config={"metrics_enabled": True, "metrics_allowed_addresses": ["localhost"]}, start=False)
    svc.start(wait=False)
    assert svc.proc.wait(timeout=30) != 0
    assert 'metrics_allowed_addresses: "localhost" ist weder eine IP-Adresse noch ein CIDR-Bereich' in svc.output()


def test_counters_move_and_labels_stay_bounded(metrics_svc, tmp_path):
    svc = metrics_svc
    set_storage(svc, svc.auth, tmp_path / "storage")
    link = create_link(svc, svc.auth, "kunde")
    token = link["token"]
    before = parse(scrape(svc))
    # Known label values are there from the start, so that a rate over the first event is right.
    for name, label, val in [("uploader_uploads_refused_total", "code", "ERR_STORAGE_FULL"),
                             ("uploader_abuse_events_total", "kind", "link_guess")]:
        assert (name, frozenset({(label, val)})) in before, (name, val)

    data = b"metrics" * 1000
    upload(svc, token, "a.bin", data)
    status, _, body = create(svc, 10, metadata(token="not-a-real-token-value", filename="b.bin"))
    assert status == 404 and body.startswith(b"ERR_LINK_UNKNOWN")
    corrupt = admit(svc, token, "c.bin", b"0123456789", checksum="ab" * 32)
    status, _, body = patch(svc, corrupt, 0, b"0123456789")
    assert status == 460 and body.startswith(b"ERR_CHECKSUM_MISMATCH"), (status, body)
    assert svc.json("POST", "/api/v1/auth/login", {"username": "admin", "password": "wrong-password"})[0] == 401
    assert svc.request("GET", f"/api/v1/upload/{token}")[0] == 200
    assert svc.request("GET", "/api/v1/no-such-endpoint/secret-path")[0] == 404

    text = scrape(svc)
    after = parse(text)

    def delta(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    assert delta("uploader_uploads_started_total") == 2  # a.bin and the corrupt c.bin
    assert delta("uploader_uploads_completed_total") == 1
    assert delta("uploader_uploads_corrupt_total") == 1
    assert delta("uploader_upload_received_bytes_total") == len(data) + 10
    assert delta("uploader_uploads_refused_total", code="ERR_LINK_UNKNOWN") == 1
    assert delta("uploader_uploads_refused_total", code="ERR_CHECKSUM_MISMATCH") == 1
    assert delta("uploader_logins_failed_total") == 1
    assert delta("uploader_abuse_events_total", kind="bad_password") == 1
    assert delta("uploader_abuse_events_total", kind="link_guess") == 1
    assert value(after, "uploader_http_requests_total", route="/api/v1/upload/:token", method="GET", code="200") >= 1
    assert value(after, "uploader_http_requests_total", route="/api/v1/auth/login", method="POST", code="401") >= 1
    assert value(after, "uploader_http_requests_total", route="/api/v1/upload/tus", method="POST", code="201") >= 2
    assert value(after, "uploader_http_requests_total", route="unmatched", method="GET", code="404") >= 1
    assert value(after, "uploader_http_request_duration_seconds_count", route="/api/v1/upload/tus/*") >= 1
    assert value(after, "uploader_uploads_in_progress") == 0
    assert ("uploader_staging_bytes", frozenset()) in after
    assert value(after, "uploader_storage_free_bytes") > 0
    for name in ("process_resident_memory_bytes", "process_open_fds", "process_threads", "process_start_time_seconds"):
        assert value(after, name) > 0, name
    assert abs(value(after, "process_start_time_seconds") - time.time()) < 600

    # No token, path, user name or address in any label.
    label_values = {v for (_, labels) in after for (_, v) in labels}
    for secret in (token, "secret-path", "no-such-endpoint", "admin", "127.0.0.1", "a.bin"):
        assert not any(secret in v for v in label_values), secret
    routes = {v for (_, labels) in after for (k, v) in labels if k == "route"}
    assert routes <= {"unmatched"} | {r for r in routes if r.startswith("/")}


def promtool():
    path = shutil.which("promtool")
    assert path, "promtool is missing: make deps installs Debian's prometheus package"
    return path


def test_promtool_accepts_the_exposition(metrics_svc, tmp_path):
    svc = metrics_svc
    set_storage(svc, svc.auth, tmp_path / "storage")
    svc.request("GET", "/api/v1/health")
    text = scrape(svc)
    result = subprocess.run([promtool(), "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_prometheus_server_scrapes_it(metrics_svc, tmp_path):
    svc = metrics_svc
    server = shutil.which("prometheus")
    assert server, "prometheus is missing: make deps installs Debian's prometheus package"
    port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n"
        f"  - job_name: uploader\n    static_configs:\n      - targets: ['127.0.0.1:{svc.port}']\n")
    log = open(tmp_path / "prometheus.log", "wb")
    proc = subprocess.Popen([server, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
                             f"--web.listen-address=127.0.0.1:{port}"], stdout=log, stderr=subprocess.STDOUT)
    try:
        query = urllib.parse.urlencode({"query": 'uploader_http_requests_total{job="uploader",route="/metrics"}'})
        deadline, result = time.time() + 90, []
        while time.time() < deadline and not result:
            assert proc.poll() is None, (tmp_path / "prometheus.log").read_text()
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/query?{query}", timeout=5) as resp:
                    answer = json.load(resp)
                assert answer["status"] == "success", answer
                result = answer["data"]["result"]
            except OSError:
                pass
            if not result:
                time.sleep(0.5)
        assert result, "no scrape counted:\n" + (tmp_path / "prometheus.log").read_text()
        # The scrapes themselves are counted under their route; the server saw the target up.
        assert {r["metric"]["method"] for r in result} == {"GET"}, result
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/query?query=up", timeout=5) as resp:
            up = json.load(resp)["data"]["result"]
        assert [r["value"][1] for r in up if r["metric"]["job"] == "uploader"] == ["1"]
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
