"""Misbehaving clients: one that vanishes mid-chunk, bodies longer than declared, PATCHes racing on one upload."""
import os
import socket
import struct
import threading
import time

import pytest

from fault_helpers import MiB, digest, files_below, staging
from tus_helpers import admit, file_records, head, link, patch, sha256, svc  # noqa: F401 (fixtures)


def open_patch(svc, path, offset, length=None, chunked=False):
    """A PATCH whose headers are sent; the body is up to the caller."""
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=30)
    framing = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {length}"
    s.sendall((f"PATCH {path} HTTP/1.1\r\nHost: 127.0.0.1:{svc.port}\r\nTus-Resumable: 1.0.0\r\n"
               f"Content-Type: application/offset+octet-stream\r\nUpload-Offset: {offset}\r\n{framing}\r\n\r\n").encode())
    return s


def answer_of(sock):
    """(status, Upload-Offset or None) of the first answer on sock; (None, None) when the server closed
    without one."""
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            piece = sock.recv(4096)
            if not piece:
                return None, None
            buf += piece
    except OSError:
        return None, None
    head = buf.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    offset = None
    for line in head[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "upload-offset":
            offset = int(value.strip())
    return int(head[0].split(" ", 2)[1]), offset


def status_of(sock):
    """The status of the first answer on sock; None when the server closed without one."""
    return answer_of(sock)[0]


def data_file(svc, path):
    return svc.data_dir / "tus-staging" / path.rstrip("/").rsplit("/", 1)[1]


def wait_size(file, size, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if file.exists() and file.stat().st_size == size:
            return
        time.sleep(0.01)
    raise AssertionError(f"{file} has {file.stat().st_size} bytes, not {size}")


def server_offset(svc, path):
    for _ in range(100):
        status, hdrs, _ = head(svc, path)
        if status != 423:
            assert status == 200, status
            return int(hdrs["Upload-Offset"])
        time.sleep(0.05)
    raise AssertionError("upload stays busy")


def finish(svc, link, path, data, name):
    """Resumes from the server's offset and checks the placed file and its record."""
    offset = server_offset(svc, path)
    assert offset == data_file(svc, path).stat().st_size
    status, hdrs, body = patch(svc, path, offset, data[offset:])
    assert status == 204, (status, body)
    assert hdrs["Upload-Offset"] == str(len(data))
    assert files_below(link["target_dir"]) == [name]
    assert digest(os.path.join(link["target_dir"], name)) == sha256(data)
    assert [(r[0], r[2], r[7]) for r in file_records(svc, link["id"])] == [(name, "complete", 1)]
    assert staging(svc) == []


@pytest.mark.parametrize("reset", [False, True], ids=["closed", "reset"])
def test_client_vanishing_mid_chunk_keeps_exact_offset(svc, link, reset):
    data = os.urandom(4 * MiB + 5)
    path = admit(svc, link["token"], "weg.bin", data)
    assert patch(svc, path, 0, data[:MiB])[0] == 204
    sent = 700 * 1024 + 3
    s = open_patch(svc, path, MiB, length=2 * MiB)
    s.sendall(data[MiB:MiB + sent])
    if reset:
        time.sleep(0.3)  # the bytes reach the server before the reset throws away what is still queued
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    wait_size(data_file(svc, path), MiB + sent)
    assert server_offset(svc, path) == MiB + sent
    # A resume with the client's stale offset is refused and changes nothing.
    assert patch(svc, path, MiB, data[MiB:2 * MiB])[0] == 409
    finish(svc, link, path, data, "weg.bin")


def chunk(b):
    return f"{len(b):x}\r\n".encode() + b + b"\r\n"


# (case, how the longer body is sent)
OVERSIZED = [
    ("declared length above the rest", "length"),
    ("chunked body running past the end", "chunked"),
    ("more bytes on the wire than Content-Length", "trailing"),
]


@pytest.mark.parametrize("case,how", OVERSIZED, ids=[c[1] for c in OVERSIZED])
def test_body_longer_than_declared(svc, link, case, how):
    data = os.urandom(2 * MiB + 11)
    path = admit(svc, link["token"], "lang.bin", data)
    assert patch(svc, path, 0, data[:MiB])[0] == 204
    rest = data[MiB:]
    junk = b"X" * 4096
    if how == "length":
        s = open_patch(svc, path, MiB, length=len(rest) + len(junk))
        assert status_of(s) == 413
        s.close()
        assert server_offset(svc, path) == MiB
        finish(svc, link, path, data, "lang.bin")
    elif how == "chunked":
        s = open_patch(svc, path, MiB, chunked=True)
        try:
            s.sendall(chunk(rest[:MiB]) + chunk(rest[MiB:] + junk) + b"0\r\n\r\n")
        except OSError:
            pass
        assert status_of(s) == 413
        s.close()
        # A refused request keeps nothing of its body, not even the part that fitted: nothing is placed,
        # and a resume from the old offset completes the upload.
        assert server_offset(svc, path) == MiB
        assert files_below(link["target_dir"]) == []
        finish(svc, link, path, data, "lang.bin")
    else:
        half = rest[:MiB // 2]
        s = open_patch(svc, path, MiB, length=len(half))
        s.sendall(half + junk)
        assert status_of(s) == 204
        s.close()
        assert server_offset(svc, path) == MiB + len(half)
        finish(svc, link, path, data, "lang.bin")


# (case, first PATCH stalls half-way when the second arrives, allowed answers of (first, second)). A refused
# PATCH may also lose its answer (None): the server stops reading a body it refuses and closes.
REFUSED = {409, 423, None}
RACES = [
    # the second takes over: the first keeps what it wrote, and the second's offset is stale then
    ("stalled first", True, {(a, b) for a in (204, None) for b in (409, None)}),
    # both send their whole body at once: one writes, the other meets a moved offset or a busy upload
    ("simultaneous", False, {(204, r) for r in REFUSED} | {(r, 204) for r in REFUSED} | {(None, r) for r in REFUSED}
     | {(r, None) for r in REFUSED} | {(204, 204)}),
]


@pytest.mark.parametrize("case,stall,allowed", RACES, ids=[c[0] for c in RACES])
def test_racing_patches_on_one_upload(svc, link, case, stall, allowed):
    data = os.urandom(6 * MiB + 1)
    path = admit(svc, link["token"], "doppelt.bin", data)
    assert patch(svc, path, 0, data[:MiB])[0] == 204
    piece = data[MiB:5 * MiB]
    answers, offsets = {}, {}
    started = threading.Event()

    def send(name, pause):
        s = open_patch(svc, path, MiB, length=len(piece))
        try:
            if pause:
                s.sendall(piece[:len(piece) // 2])
                started.set()
                time.sleep(pause)
                s.sendall(piece[len(piece) // 2:])
            else:
                started.set()
                s.sendall(piece)
        except OSError:
            pass
        answers[name], offsets[name] = answer_of(s)
        s.close()

    first = threading.Thread(target=send, args=("first", 1.5 if stall else 0))
    second = threading.Thread(target=send, args=("second", 0))
    first.start()
    assert started.wait(10)
    if stall:
        wait_size(data_file(svc, path), MiB + len(piece) // 2)
    second.start()
    for t in (first, second):
        t.join(30)
    assert (answers.get("first"), answers.get("second")) in allowed, answers
    if answers.get("first") == answers.get("second") == 204:
        # Only when one was taken over before it wrote a byte: it reports the offset it started from.
        assert MiB in (offsets["first"], offsets["second"]), offsets
    # Whatever won, the offset is what the data file holds and the rest completes the upload exactly.
    finish(svc, link, path, data, "doppelt.bin")
