"""The tus checksum extension: each request's body is checked against its Upload-Checksum."""
import base64
import hashlib
import socket
import time

import pytest

from tus_helpers import (COLLECTION, OCTETS, TUS, admit, create, file_records, head, link, metadata,  # noqa: F401 (fixtures)
                         patch, sha256, svc, upload_path)

DATA = bytes(range(256)) * 40  # 10 KiB
HALF = len(DATA) // 2


def checksum(data, algorithm="sha256"):
    return f"{algorithm} {base64.b64encode(hashlib.new(algorithm, data).digest()).decode()}"


def with_checksum(data, algorithm="sha256"):
    return {"Upload-Checksum": checksum(data, algorithm)}


def offset_of(svc, path):
    status, hdrs, _ = head(svc, path)
    assert status == 200
    return int(hdrs["Upload-Offset"])


def half_of_checksummed_patch(path):
    """A PATCH of all of DATA with its checksum, as far as its first half."""
    head_lines = (f"PATCH {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n"
                  f"Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                  f"Upload-Checksum: {checksum(DATA)}\r\nContent-Length: {len(DATA)}\r\n\r\n")
    return head_lines.encode() + DATA[:HALF]


def record(svc, link):
    rows = file_records(svc, link["id"])
    assert len(rows) == 1
    _, size, status, _, _, announced, server, verified = rows[0]
    return {"size": size, "status": status, "checksum": announced, "server": server, "verified": bool(verified)}


def public_file(svc, link):
    status, info = svc.json("GET", "/api/v1/upload/" + link["token"])
    assert status == 200
    return info["files"][0]


def test_discovery_offers_checksum_with_sha1_and_sha256(svc):
    status, hdrs, _ = svc.request("OPTIONS", COLLECTION)
    assert status == 200
    assert "checksum" in hdrs["Tus-Extension"].split(",")
    assert hdrs["Tus-Checksum-Algorithm"] == "sha1,sha256"


@pytest.mark.parametrize("algorithms, verified", [
    (["sha256", "sha256"], True),
    (["sha1", "sha1"], False),       # checked, but only sha256 vouches for the file
    (["sha256", None], False),        # mixed chunks never count
    ([None, "sha256"], False),
    (["sha256", "sha1"], False),
], ids=["sha256", "sha1", "checksum-then-none", "none-then-checksum", "sha256-then-sha1"])
def test_chunk_checksums_decide_whether_the_file_counts_as_verified(svc, link, algorithms, verified):
    path = admit(svc, link["token"], "a.bin", DATA, checksum=False)
    for start, algorithm in zip((0, HALF), algorithms):
        piece = DATA[start:start + HALF]
        headers = with_checksum(piece, algorithm) if algorithm else {}
        status, hdrs, body = patch(svc, path, start, piece, headers)
        assert status == 204, body
    expected = sha256(DATA)
    assert record(svc, link) == {"size": len(DATA), "status": "complete", "checksum": expected if verified else "",
                                 "server": expected, "verified": verified}
    shown = public_file(svc, link)
    assert (shown["verified"], shown["checksum"]) == (verified, expected if verified else "")


def test_mismatch_keeps_nothing_and_the_upload_resumes(svc, link):
    path = admit(svc, link["token"], "a.bin", DATA, checksum=False)
    assert patch(svc, path, 0, DATA[:HALF], with_checksum(DATA[:HALF]))[0] == 204
    damaged = DATA[HALF:-1] + b"\x00"
    status, hdrs, body = patch(svc, path, HALF, damaged, with_checksum(DATA[HALF:]))
    assert (status, body, hdrs["Upload-Offset"] if "Upload-Offset" in hdrs else None) == (460, b"checksum mismatch\n", None)
    assert offset_of(svc, path) == HALF
    assert svc.output().count("upload chunk checksum mismatch - chunk discarded") == 1
    # Sent again as it should be: the file is complete, intact and verified.
    assert patch(svc, path, HALF, DATA[HALF:], with_checksum(DATA[HALF:]))[0] == 204
    rec = record(svc, link)
    assert (rec["status"], rec["server"], rec["verified"]) == ("complete", sha256(DATA), True)
    stored = (svc.data_dir.parent / "storage" / "kunde")
    assert [p.read_bytes() for p in stored.rglob("a.bin")] == [DATA]


UNUSABLE_HEADERS = [
    ("sha256", b"invalid Upload-Checksum header\n"),
    ("sha256 =", b"invalid Upload-Checksum header\n"),
    ("sha256 ***", b"invalid Upload-Checksum header\n"),
    ("sha256 " + base64.b64encode(b"x" * 31).decode(), b"invalid Upload-Checksum header\n"),
    ("sha1 " + base64.b64encode(hashlib.sha256(DATA).digest()).decode(), b"invalid Upload-Checksum header\n"),
    ("md5 " + base64.b64encode(hashlib.md5(DATA).digest()).decode(), b"unsupported checksum algorithm\n"),
    ("SHA256 " + base64.b64encode(hashlib.sha256(DATA).digest()).decode(), b"unsupported checksum algorithm\n"),
]


def test_unusable_header_is_refused_before_any_byte_is_stored(svc, link):
    path = admit(svc, link["token"], "a.bin", DATA, checksum=False)
    for header, answer in UNUSABLE_HEADERS:
        status, _, body = patch(svc, path, 0, DATA, {"Upload-Checksum": header})
        assert (status, body) == (400, answer), header
        assert offset_of(svc, path) == 0, header
        # Nothing is created by a creation that carries such a header either.
        status, _, body = create(svc, len(DATA), metadata(token=link["token"], filename="b.bin"), body=DATA,
                                 headers={"Upload-Checksum": header})
        assert (status, body) == (400, answer), header
    assert len(file_records(svc, link["id"])) == 1


@pytest.mark.parametrize("sent, status, verified", [(DATA, 201, True), (DATA[:-1] + b"?", 460, None)],
                         ids=["match", "mismatch"])
def test_creation_with_upload_checks_the_body(svc, link, sent, status, verified):
    answer, hdrs, body = create(svc, len(DATA), metadata(token=link["token"], filename="a.bin"), body=sent,
                                headers=with_checksum(DATA))
    assert answer == status, body
    path = upload_path(hdrs["Location"])
    if verified is None:
        assert hdrs["Upload-Offset"] == "0" and offset_of(svc, path) == 0
        assert record(svc, link)["status"] == "uploading"
    else:
        assert record(svc, link)["verified"] is True


@pytest.mark.parametrize("announced, status, verified", [
    (sha256(DATA), "complete", True),
    ("0" * 64, "corrupt", False),
], ids=["both-hold", "announced-differs"])
def test_announced_whole_file_checksum_must_hold_as_well(svc, link, announced, status, verified):
    path = admit(svc, link["token"], "a.bin", DATA, checksum=announced)
    answer = patch(svc, path, 0, DATA, with_checksum(DATA))
    assert answer[0] == (204 if status == "complete" else 460), answer
    rec = record(svc, link)
    assert (rec["status"], rec["checksum"], rec["verified"]) == (status, announced, verified)


def test_a_body_that_breaks_off_keeps_nothing_when_it_carries_a_checksum(svc, link):
    path = admit(svc, link["token"], "a.bin", DATA, checksum=False)
    with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as s:
        s.sendall(half_of_checksummed_patch(path))
        s.shutdown(socket.SHUT_WR)
        s.recv(65536)
    assert offset_of(svc, path) == 0
    assert patch(svc, path, 0, DATA, with_checksum(DATA))[0] == 204
    assert record(svc, link)["verified"] is True


def test_verification_survives_a_restart_and_a_mismatch_past_a_saved_state(svc, link):
    # 70 MiB crosses the point where the running hash's state is saved during the request.
    big = hashlib.sha256(b"seed").digest() * (70 * 1024 * 1024 // 32)
    first, rest = big[:1 << 20], big[1 << 20:]
    path = admit(svc, link["token"], "big.bin", big, checksum=False)
    assert patch(svc, path, 0, first, with_checksum(first))[0] == 204
    assert patch(svc, path, len(first), rest, with_checksum(b"other"))[0] == 460
    svc.stop()
    svc.start()
    assert offset_of(svc, path) == len(first)
    assert patch(svc, path, len(first), rest, with_checksum(rest))[0] == 204
    rec = record(svc, link)
    assert (rec["status"], rec["server"], rec["verified"]) == ("complete", hashlib.sha256(big).hexdigest(), True)


def test_a_request_taken_over_mid_body_keeps_nothing_when_it_carries_a_checksum(svc, link):
    path = admit(svc, link["token"], "a.bin", DATA, checksum=False)
    with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as stalled:
        stalled.sendall(half_of_checksummed_patch(path))
        time.sleep(0.5)
        # The client stalls; its resumed self asks where the upload stands and takes it over.
        assert offset_of(svc, path) == 0
    status, _, body = patch(svc, path, 0, DATA, with_checksum(DATA))
    assert status == 204, body
    assert record(svc, link)["verified"] is True
