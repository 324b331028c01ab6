"""The HTTP frame as a client sees it: headers, errors and their language, routing rules, the frontend,
HEAD, request limits and robustness against slow or broken clients."""
import http.client
import json
import re
import socket
import time

import pytest

from link_helpers import admin, create_link, set_storage

SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Permissions-Policy": "accelerometer=(), autoplay=(), browsing-topics=(), camera=(), display-capture=(), "
    "encrypted-media=(), fullscreen=(), geolocation=(), gyroscope=(), idle-detection=(), local-fonts=(), "
    "magnetometer=(), microphone=(), midi=(), payment=(), publickey-credentials-get=(), screen-wake-lock=(), "
    "serial=(), usb=(), xr-spatial-tracking=()",
    "Cross-Origin-Opener-Policy": "same-origin",
    "Cross-Origin-Resource-Policy": "same-origin",
    "Origin-Agent-Cluster": "?1",
    "X-Permitted-Cross-Domain-Policies": "none",
    "Content-Security-Policy": "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "style-src-elem 'self'; style-src-attr 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'; "
    "frame-src 'none'; media-src 'none'; worker-src 'none'; manifest-src 'none'",
}
HSTS = "max-age=63072000; includeSubDomains"
JSON_TYPE = "application/json; charset=utf-8"
PROXY_CONFIG = {"trust_proxy": True, "proxy_header": "X-Forwarded-For"}


def raw_exchange(svc, data, timeout=10):
    """Sends raw bytes and returns everything the server answers until it closes the connection."""
    with socket.create_connection(("127.0.0.1", svc.port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def split_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def asset_script(svc):
    """The bundle under /assets/ that index.html loads."""
    _, _, body = svc.request("GET", "/")
    match = re.search(r'src="(/assets/[^"]+\.js)"', body.decode())
    assert match, body
    return match.group(1)


def test_health_carries_every_security_header(service):
    status, headers, body = service.request("GET", "/api/v1/health")
    assert status == 200
    assert json.loads(body) == {"status": "ok"}
    assert body == b'{"status":"ok"}'
    assert headers["Content-Type"] == JSON_TYPE
    assert headers["Cache-Control"] == "no-store"
    for name, value in SECURITY_HEADERS.items():
        assert headers[name] == value, name
    assert "Strict-Transport-Security" not in headers


def test_hsts_only_for_requests_a_trusted_proxy_marks_secure(service_factory):
    plain = service_factory()
    _, headers, _ = plain.request("GET", "/api/v1/health", headers={"X-Forwarded-Proto": "https"})
    assert "Strict-Transport-Security" not in headers

    proxied = service_factory(config=PROXY_CONFIG)
    for forwarded in ({"X-Forwarded-Proto": "https"}, {"X-Forwarded-Ssl": "on"}, {"X-Url-Scheme": "https"}):
        _, headers, _ = proxied.request("GET", "/api/v1/health", headers=forwarded)
        assert headers["Strict-Transport-Security"] == HSTS, forwarded
    _, headers, _ = proxied.request("GET", "/api/v1/health", headers={"X-Forwarded-Proto": "http"})
    assert "Strict-Transport-Security" not in headers


def test_system_info(service):
    status, info = service.json("GET", "/api/v1/system/info")
    assert status == 200
    assert list(info) == ["version", "build", "built_at", "toolchain_version", "platform", "uptime_seconds"]
    assert info["version"] == "0.11.0" and info["build"] == "81"
    assert info["built_at"] == "2026-09-09T19:45:47Z"
    assert info["platform"] == "linux/amd64"
    assert info["toolchain_version"].startswith("g++ ")
    assert isinstance(info["uptime_seconds"], int) and 0 <= info["uptime_seconds"] < 30


@pytest.mark.parametrize("method,path,language,status,message", [
    ("GET", "/api/v1/nothing", None, 404, "unbekannter API-Endpunkt"),
    ("DELETE", "/api/v1/health", None, 404, "unbekannter API-Endpunkt"),
    ("GET", "/api/v1/nothing", "en-US,en;q=0.9", 404, "Unknown API endpoint"),
    ("POST", "/api/v1", "de;q=0.1, en;q=0.9", 404, "unbekannter API-Endpunkt"),
    ("GET", "/api/v1/links/1/unknown", None, 401, "Anmeldung erforderlich"),
    ("GET", "/api/v1/links/1/unknown", "EN", 401, "Sign-in required"),
    ("GET", "/api/v1/security/anything", None, 401, "Anmeldung erforderlich"),
    ("GET", "/api/v1/linksx", None, 404, "unbekannter API-Endpunkt"),
    ("POST", "/", None, 405, "Method Not Allowed"),
])
def test_api_errors_are_json_in_the_clients_language(service, method, path, language, status, message):
    headers = {"Accept-Language": language} if language else {}
    got, hdrs, body = service.request(method, path, headers=headers)
    assert got == status
    assert hdrs["Content-Type"] == JSON_TYPE
    assert json.loads(body) == {"error": message}
    assert hdrs["X-Frame-Options"] == "DENY"


def test_method_not_allowed_names_the_allowed_methods(service):
    status, headers, _ = service.request("POST", "/admin")
    assert status == 405
    assert headers["Allow"] == "GET, HEAD"


@pytest.mark.parametrize("path", ["/admin", "/login", "/ADMIN/"])
def test_redirects_to_the_login_page(service, path):
    status, headers, _ = service.request("GET", path)
    assert status == 302
    assert headers["Location"] == "/#/login"


@pytest.mark.parametrize("path", ["/", "/u/abc", "/index.html", "/logo/"])
def test_index_and_single_page_fallback(service, path):
    status, headers, body = service.request("GET", path)
    assert status == 200
    assert headers["Cache-Control"] == "no-store, must-revalidate"
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert b"<html" in body
    assert headers["X-Content-Type-Options"] == "nosniff"


def test_static_files_caching_and_types(service):
    status, headers, _ = service.request("GET", asset_script(service))
    assert status == 200
    assert headers["Cache-Control"] == "public, max-age=31536000, immutable"
    assert headers["Content-Type"] == "text/javascript; charset=utf-8"

    status, headers, _ = service.request("GET", "/theme.js")
    assert status == 200
    assert headers["Cache-Control"] == "public, max-age=3600"
    assert headers["Content-Type"] == "text/javascript; charset=utf-8"


def test_missing_asset_is_a_json_404_not_the_index(service):
    status, headers, body = service.request("GET", "/assets/missing.js")
    assert status == 404
    assert headers["Content-Type"] == JSON_TYPE
    assert json.loads(body) == {"error": "nicht gefunden"}
    _, _, body = service.request("GET", "/assets/missing.js", headers={"Accept-Language": "en"})
    assert json.loads(body) == {"error": "Not found"}


@pytest.mark.parametrize("path", ["/api/v1/health", "/", "/theme.js"])
def test_head_keeps_length_and_drops_body(service, path):
    _, get_headers, get_body = service.request("GET", path)
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    try:
        conn.request("HEAD", path)
        resp = conn.getresponse()
        assert resp.status == 200
        assert resp.read() == b""
        assert int(resp.getheader("Content-Length")) == len(get_body)
        assert resp.getheader("Content-Type") == get_headers["Content-Type"]
        # The connection is still in step: a following request gets its own answer.
        conn.request("GET", "/api/v1/health")
        assert conn.getresponse().read() == b'{"status":"ok"}'
    finally:
        conn.close()


def test_body_above_64_mib_is_refused_before_it_is_sent(service):
    raw = raw_exchange(service, b"POST /api/v1/health HTTP/1.1\r\nHost: x\r\nAccept-Language: en\r\n"
                                b"Content-Length: 67108865\r\n\r\n")
    status_line, headers, body = split_response(raw)
    assert status_line.startswith("HTTP/1.1 413 ")
    assert headers["content-type"] == JSON_TYPE
    assert json.loads(body) == {"error": "Request Entity Too Large"}


def test_body_of_exactly_64_mib_is_accepted(service):
    with socket.create_connection(("127.0.0.1", service.port), timeout=60) as s:
        s.sendall(b"POST /api/v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 67108864\r\n\r\n")
        chunk = b"x" * (1 << 20)
        for _ in range(64):
            s.sendall(chunk)
        answer = b""
        while data := s.recv(65536):
            answer += data
    status_line, _, body = split_response(answer)
    assert status_line.startswith("HTTP/1.1 404 ")
    assert json.loads(body) == {"error": "unbekannter API-Endpunkt"}


def test_malformed_request_line_gets_400_and_close(service):
    raw = raw_exchange(service, b"THIS IS NOT HTTP\r\n\r\n")
    status_line, headers, body = split_response(raw)
    assert status_line.startswith("HTTP/1.1 400 ")
    assert headers["connection"] == "close"
    assert json.loads(body) == {"error": "Bad Request"}


def test_slow_client_does_not_block_others(service):
    stalled = socket.create_connection(("127.0.0.1", service.port), timeout=10)
    try:
        stalled.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Half")
        started = time.monotonic()
        status, _, _ = service.request("GET", "/api/v1/health")
        assert status == 200
        assert time.monotonic() - started < 2
        # The stalled client completes later and is still served.
        stalled.sendall(b": 1\r\nConnection: close\r\n\r\n")
        answer = b""
        while data := stalled.recv(65536):
            answer += data
        assert answer.startswith(b"HTTP/1.1 200 ")
    finally:
        stalled.close()


def test_keep_alive_serves_several_requests(service):
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    try:
        for _ in range(3):
            conn.request("GET", "/api/v1/health")
            resp = conn.getresponse()
            assert resp.status == 200 and resp.read() == b'{"status":"ok"}'
    finally:
        conn.close()


def wait_for_log(svc, pattern, timeout=5):
    deadline = time.time() + timeout
    while time.time() < deadline:
        match = re.search(pattern, svc.output())
        if match:
            return match
        time.sleep(0.05)
    raise AssertionError(f"no log line matching {pattern!r}:\n{svc.output()}")


def test_access_log_masks_link_tokens_and_picks_levels(service):
    service.request("GET", "/api/v1/health")
    service.request("GET", "/api/v1/upload/secret-token-123")
    service.request("GET", "/admin")
    wait_for_log(service, r"level=INFO msg=request method=GET path=/api/v1/health status=200 duration_ms=\d+ ip=127\.0\.0\.1")
    wait_for_log(service, r"level=WARN msg=request method=GET path=/api/v1/upload/… status=404 duration_ms=\d+ ip=127\.0\.0\.1")
    wait_for_log(service, r"level=INFO msg=request method=GET path=/admin status=302")
    assert "secret-token-123" not in service.output()


def test_access_log_masks_link_tokens_however_the_path_is_spelled(service, tmp_path):
    auth = admin(service)
    set_storage(service, auth, tmp_path / "storage")
    token = create_link(service, auth, "kunde")["token"]
    escaped = "%%%02X%s" % (ord(token[0]), token[1:])
    routed = {
        f"/api/v1/upload/{token}": "/api/v1/upload/…",
        f"/API/V1/UPLOAD/{token}": "/API/V1/UPLOAD/…",
        f"/api/v1/Upload/{token}//": "/api/v1/Upload/…//",
        f"/api/v1/upload/{escaped}": "/api/v1/upload/…",
    }
    for path, logged in routed.items():
        assert service.request("GET", path)[0] == 200, path
        wait_for_log(service, r"method=GET path=%s status=200 " % re.escape(logged))
    # Spellings that reach no route but that a proxy in front might have resolved.
    for path, logged in {f"//api//v1/upload/{token}": "//api//v1/upload/…",
                         f"/api/v1/%75pload/{token}": "/api/v1/%75pload/…",
                         f"/api/v1/upload//{token}/": "/api/v1/upload//…/"}.items():
        service.request("GET", path)
        wait_for_log(service, r"method=GET path=%s status=\d+ " % re.escape(logged))
    assert token[1:] not in service.output()


def test_client_address_from_trusted_proxy_header(service_factory):
    proxied = service_factory(config=PROXY_CONFIG)
    proxied.request("GET", "/api/v1/health?who=proxied", headers={"X-Forwarded-For": "203.0.113.7, 10.0.0.5"})
    wait_for_log(proxied, r"path=/api/v1/health status=200 duration_ms=\d+ ip=203\.0\.113\.7\n")

    direct = service_factory()
    direct.request("GET", "/api/v1/health", headers={"X-Forwarded-For": "203.0.113.7"})
    wait_for_log(direct, r"path=/api/v1/health status=200 duration_ms=\d+ ip=127\.0\.0\.1\n")


def test_access_log_can_be_switched_off(service_factory):
    quiet = service_factory(config={"access_log": False})
    quiet.request("GET", "/api/v1/health")
    time.sleep(0.2)
    assert "msg=request" not in quiet.output()


def test_graceful_stop_exits_zero_and_closes_idle_connections(service):
    idle = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    idle.request("GET", "/api/v1/health")
    idle.getresponse().read()
    assert service.stop() == 0
    idle.close()
