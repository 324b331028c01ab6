"""Clients that try to exhaust the service: trickling heads, floods from one address, stalled bodies and
malformed Host fields. Every flood stays on loopback addresses, is bounded in count and closes itself."""
import contextlib
import re
import socket
import time

from link_helpers import admin, create_link, set_storage
from tus_helpers import admit, create, link, metadata, patch, svc, upload_path  # noqa: F401 (fixtures)

ATTACKER = "127.0.0.2"
BYSTANDER = "127.0.0.3"


def connect(svc, source, timeout=10):
    return socket.create_connection(("127.0.0.1", svc.port), timeout=timeout, source_address=(source, 0))


def read_answer(s):
    """Everything the server sends until it closes the connection or goes quiet for the socket's time-out."""
    data = b""
    with contextlib.suppress(socket.timeout, ConnectionResetError):
        while chunk := s.recv(65536):
            data += chunk
    return data


def timed_health(svc, source):
    started = time.monotonic()
    with connect(svc, source, timeout=5) as s:
        s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = read_answer(s)
    return answer, time.monotonic() - started


def threads_of(svc):
    with open(f"/proc/{svc.proc.pid}/status") as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


def test_trickling_head_is_cut_at_the_header_timeout(service):
    # One byte a second keeps every single read short; the head as a whole must still come within 20 s.
    head = b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 60
    with connect(service, ATTACKER, timeout=1) as s:
        started = time.monotonic()
        closed_after = None
        for byte in head:
            try:
                s.sendall(bytes([byte]))
                if s.recv(1) == b"":
                    closed_after = time.monotonic() - started
                    break
            except socket.timeout:
                continue
            except (BrokenPipeError, ConnectionResetError):
                closed_after = time.monotonic() - started
                break
    assert closed_after is not None, "the server kept a trickling head for a whole minute"
    assert 18 <= closed_after <= 25


def test_flood_from_one_address_leaves_the_others_served(service_factory):
    svc = service_factory(config={"max_connections_per_ip": 40})
    flood = []
    refused = 0
    try:
        for _ in range(70):
            s = connect(svc, ATTACKER, timeout=2)
            flood.append(s)
            s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Half")
        for s in flood[40:]:
            answer = read_answer(s)
            if answer.startswith(b"HTTP/1.1 503 "):
                assert re.search(rb"\r\nRetry-After: \d+\r\n", answer), answer
                refused += 1
        assert refused == 30
        for _ in range(5):
            answer, took = timed_health(svc, BYSTANDER)
            assert answer.startswith(b"HTTP/1.1 200 "), answer
            assert took < 2
    finally:
        for s in flood:
            s.close()
    # One log line per address and minute, not one per refused connection.
    lines = re.findall(r"msg=\"too many connections from one address\" ip=127\.0\.0\.2 limit=40", svc.output())
    assert len(lines) == 1, svc.output()[-2000:]
    # Slots come back as connections close.
    deadline = time.time() + 5
    while True:
        answer, _ = timed_health(svc, ATTACKER)
        if answer.startswith(b"HTTP/1.1 200 ") or time.time() > deadline:
            break
        time.sleep(0.1)
    assert answer.startswith(b"HTTP/1.1 200 ")


def test_clients_behind_a_trusted_proxy_are_capped_one_by_one(service_factory):
    svc = service_factory(config={"trust_proxy": True, "proxy_header": "X-Forwarded-For", "max_connections_per_ip": 3})
    held = []

    def through_proxy(client):
        s = connect(svc, "127.0.0.1", timeout=5)
        s.sendall(f"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: {client}\r\n\r\n".encode())
        return s, s.recv(65536)

    try:
        for _ in range(3):
            s, answer = through_proxy("203.0.113.9")
            held.append(s)
            assert answer.startswith(b"HTTP/1.1 200 "), answer
        s, answer = through_proxy("203.0.113.9")
        held.append(s)
        assert answer.startswith(b"HTTP/1.1 503 "), answer
        s, answer = through_proxy("198.51.100.4")
        held.append(s)
        assert answer.startswith(b"HTTP/1.1 200 "), answer
    finally:
        for s in held:
            s.close()


def test_stalled_bodies_hold_no_thread_and_starve_no_upload(service_factory, tmp_path):
    svc = service_factory(config={"public_rate_limit_per_minute": 0, "max_connections_per_ip": 0})
    auth = admin(svc)
    set_storage(svc, auth, tmp_path / "storage")
    token = create_link(svc, auth, "eingang")["token"]
    idle_threads = threads_of(svc)
    stalled = []
    try:
        # More stalled bodies than there are threads of any kind in the process.
        for i in range(300):
            path = admit(svc, token, f"s{i}.bin", b"x" * 1000)
            s = connect(svc, ATTACKER)
            s.sendall(f"PATCH {path} HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\n"
                      "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                      "Content-Length: 1000\r\n\r\n".encode() + b"x" * 10)
            stalled.append(s)
        assert threads_of(svc) <= idle_threads
        started = time.monotonic()
        path = admit(svc, token, "small.txt", b"hello")
        assert patch(svc, path, 0, b"hello")[0] == 204
        assert time.monotonic() - started < 5
        assert (tmp_path / "storage" / "eingang" / "small.txt").read_bytes() == b"hello"
    finally:
        for s in stalled:
            s.close()


def test_host_must_be_named_exactly_once(service):
    cases = [
        (b"GET /api/v1/health HTTP/1.1\r\nConnection: close\r\n\r\n", b"HTTP/1.1 400 "),
        (b"GET /api/v1/health HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", b"HTTP/1.1 400 "),
        (b"POST /api/v1/upload/tus/ HTTP/1.1\r\nTus-Resumable: 1.0.0\r\nUpload-Length: 5\r\n\r\n", b"HTTP/1.1 400 "),
        (b"GET /api/v1/health HTTP/1.0\r\n\r\n", b"HTTP/1.0 200 "),
    ]
    for request, status in cases:
        with connect(service, "127.0.0.1", timeout=5) as s:
            s.sendall(request)
            answer = read_answer(s)
        assert answer.startswith(status), (request, answer[:200])


def test_tus_location_names_the_requested_host(svc, link):
    status, hdrs, body = create(svc, 5, metadata(token=link["token"], filename="h.txt", relativePath="h.txt"))
    assert status == 201, body
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+/api/v1/upload/tus/[0-9a-f]{32}", hdrs["Location"])
    assert upload_path(hdrs["Location"]).startswith("/api/v1/upload/tus/")
