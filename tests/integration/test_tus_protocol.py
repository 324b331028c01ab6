"""The tus 1.0.0 protocol of the upload endpoint, spoken by hand against the executable."""
import os
import re
import socket
import time

import pytest

from identity_helpers import db_exec
from link_helpers import admin, create_link, put_settings, set_storage
from tus_helpers import (COLLECTION, OCTETS, TUS, admit, create, file_records, head, link, metadata,  # noqa: F401 (fixtures)
                         patch, sha256, svc, upload_path)

EXTENSIONS = "creation,creation-with-upload,termination,concatenation,creation-defer-length,checksum,expiration"


def meta_for(link, name="a.bin", data=None):
    fields = {"token": link["token"], "filename": name}
    if data is not None:
        fields["checksum"] = sha256(data)
    return metadata(**fields)


def new_upload(svc, link, length=10, name="a.bin"):
    status, hdrs, body = create(svc, length, meta_for(link, name))
    assert status == 201, body
    return upload_path(hdrs["Location"])


def raw(svc, text, body=b"", wait=True):
    """Sends bytes on a fresh connection; returns the socket (open) and, when wait is set, the answer."""
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
    s.sendall(text.encode() + body)
    if not wait:
        return s, None
    answer = s.recv(65536).decode(errors="replace")
    return s, answer


def test_discovery(svc):
    status, hdrs, _ = svc.request("OPTIONS", COLLECTION)
    assert status == 200
    assert (hdrs["Tus-Resumable"], hdrs["Tus-Version"], hdrs["Tus-Extension"]) == ("1.0.0", "1.0.0", EXTENSIONS)
    assert "Tus-Max-Size" not in hdrs


def test_limit_at_start_is_advertised_and_checked_before_admission(service_factory, tmp_path):
    svc = service_factory(data_dir=tmp_path / "d")
    auth = admin(svc)
    put_settings(svc, auth, max_upload_bytes=1000)
    svc.stop()
    svc.start()
    assert svc.request("OPTIONS", COLLECTION)[1]["Tus-Max-Size"] == "1000"
    put_settings(svc, auth, max_upload_bytes=0)
    # Refused by the protocol layer with the start-up limit: no admission, so no link guess either.
    status, hdrs, _ = create(svc, 1001, metadata(filename="a"))
    assert status == 413 and hdrs["Tus-Resumable"] == "1.0.0"
    assert db_exec(svc, "SELECT count(*) FROM security_events") == [(0,)]


@pytest.mark.parametrize("version", [None, "0.2.2", "1.0"])
def test_unsupported_version(svc, version):
    hdrs = {"Upload-Length": "1"} | ({"Tus-Resumable": version} if version else {})
    status, answer, _ = svc.request("POST", COLLECTION, None, hdrs)
    assert (status, answer["Tus-Version"], answer["Tus-Resumable"]) == (412, "1.0.0", "1.0.0")


@pytest.mark.parametrize("path", ["/api/v1/upload/tus", "/api/v1/upload/tus/"])
def test_both_collection_paths_create(svc, link, path):
    status, hdrs, _ = create(svc, 3, meta_for(link), path=path)
    assert status == 201
    assert re.fullmatch(rf"http://127\.0\.0\.1:{svc.port}/api/v1/upload/tus/[0-9a-f]{{32}}", hdrs["Location"])


@pytest.mark.parametrize("method, path", [
    ("PATCH", COLLECTION + "x"),
    ("HEAD", COLLECTION + "A" * 32),
    ("HEAD", COLLECTION + "a" * 31),
    ("DELETE", COLLECTION + "../../../etc/passwd"),
])
def test_id_guard(svc, method, path):
    status, hdrs, body = svc.request(method, path, None, OCTETS | {"Upload-Offset": "0"})
    assert status == 404 and hdrs["Content-Type"] == "text/plain; charset=utf-8"
    if method != "HEAD":
        assert body == b"not found\n"
    log = svc.wait_for_output("rejected invalid upload id")
    assert "ip=127.0.0.1" in log and "path=" in log


def test_head_with_trailing_slash_and_download_refused(svc, link):
    path = new_upload(svc, link)
    status, hdrs, _ = head(svc, path + "/")
    assert status == 200 and hdrs["Upload-Offset"] == "0"
    assert svc.request("GET", path, None, TUS)[0] in (404, 405)
    # A GET on the collection itself is the public link lookup of the token "tus".
    status, body = svc.json("GET", "/api/v1/upload/tus")
    assert status == 404 and "error" in body


def test_head_reports_the_upload(svc, link):
    path = new_upload(svc, link, 10, "Bericht.pdf")
    assert patch(svc, path, 0, b"12345")[0] == 204
    status, hdrs, _ = head(svc, path)
    assert (status, hdrs["Upload-Offset"], hdrs["Upload-Length"], hdrs["Cache-Control"]) == (200, "5", "10", "no-store")
    stored = dict(p.split(" ")[0:1] + [None] for p in hdrs["Upload-Metadata"].split(","))
    assert sorted(stored) == ["checksum", "cleanPath", "filename", "linkId", "relativePath"]


@pytest.mark.parametrize("headers, expected", [
    ({"Upload-Length": "-1"}, 400),
    ({"Upload-Length": "ten"}, 400),
    ({"Upload-Length": "1e3"}, 400),
    ({}, 400),
    ({"Upload-Length": "5", "Upload-Defer-Length": "1"}, 400),
    ({"Upload-Defer-Length": "2"}, 400),
    ({"Upload-Length": "5", "Upload-Metadata": "token"}, 404),   # no value: an empty token
    ({"Upload-Length": "5", "Upload-Metadata": "token !!!"}, 400),
    ({"Upload-Length": "5", "Upload-Metadata": "a Zg==,a Zg=="}, 400),
    ({"Upload-Length": "5", "Upload-Concat": "sometimes"}, 400),
])
def test_malformed_creations(svc, headers, expected):
    status, hdrs, _ = svc.request("POST", COLLECTION, None, TUS | headers)
    assert status == expected and hdrs["Tus-Resumable"] == "1.0.0"


@pytest.mark.parametrize("headers, body, expected", [
    ({"Content-Type": "application/octet-stream", "Upload-Offset": "0"}, b"x", 415),
    ({"Upload-Offset": "3"}, b"x", 409),
    ({"Upload-Offset": "99"}, b"x", 409),
    ({"Upload-Offset": "-1"}, b"x", 400),
    ({"Upload-Offset": "abc"}, b"x", 400),
    ({}, b"x", 400),
    ({"Upload-Offset": "0"}, b"x" * 11, 413),
])
def test_malformed_patches_change_nothing(svc, link, headers, body, expected):
    path = new_upload(svc, link, 10)
    hdrs = dict(OCTETS)
    hdrs.update(headers)
    assert svc.request("PATCH", path, body, hdrs)[0] == expected
    assert head(svc, path)[1]["Upload-Offset"] == "0"


def test_patch_without_body_keeps_the_offset(svc, link):
    path = new_upload(svc, link, 10)
    assert patch(svc, path, 0, b"abc")[0] == 204
    status, hdrs, _ = patch(svc, path, 3, b"")
    assert (status, hdrs["Upload-Offset"]) == (204, "3")


def test_deferred_length(svc, link):
    data = b"deferred content"
    status, hdrs, _ = svc.request("POST", COLLECTION, None, TUS | {
        "Upload-Defer-Length": "1", "Upload-Metadata": meta_for(link, "later.txt", data)})
    assert status == 201
    path = upload_path(hdrs["Location"])
    assert head(svc, path)[1]["Upload-Defer-Length"] == "1"
    assert patch(svc, path, 0, data[:5])[0] == 204
    status, hdrs, _ = patch(svc, path, 5, data[5:], {"Upload-Length": str(len(data))})
    assert (status, hdrs["Upload-Offset"]) == (204, str(len(data)))
    with open(os.path.join(link["target_dir"], "later.txt"), "rb") as f:
        assert f.read() == data


def test_termination_removes_staging_and_keeps_the_record(svc, link):
    path = new_upload(svc, link, 10)
    assert patch(svc, path, 0, b"123")[0] == 204
    assert svc.request("DELETE", path, None, TUS)[0] == 204
    assert os.listdir(svc.data_dir / "tus-staging") == []
    assert head(svc, path)[0] == 404
    assert [r[2] for r in file_records(svc, link["id"])] == ["uploading"]


@pytest.mark.parametrize("outcome, expected", [
    ("complete", (200, "11", "11")),     # the answer to the last byte may have been lost: the client learns it is done
    ("corrupt", (404, None, None)),      # refused uploads are sent again from the start
    ("terminated", (404, None, None)),
])
def test_head_after_the_upload_ended(svc, link, outcome, expected):
    data = b"hello world"
    path = admit(svc, link["token"], "end.txt", data, checksum=True if outcome != "corrupt" else sha256(b"other"))
    if outcome == "terminated":
        assert svc.request("DELETE", path, None, TUS)[0] == 204
    else:
        assert patch(svc, path, 0, data)[0] == (204 if outcome == "complete" else 460)
    status, hdrs, _ = head(svc, path)
    assert (status, hdrs.get("Upload-Offset"), hdrs.get("Upload-Length")) == expected
    assert hdrs["Tus-Resumable"] == "1.0.0" and hdrs["Cache-Control"] == "no-store"
    # Asking again changes nothing: still one record, and the file is in place only once.
    assert len(file_records(svc, link["id"])) == 1
    assert os.listdir(link["target_dir"]) == (["end.txt"] if outcome == "complete" else [])


def partial(svc, token, data):
    fields = {"token": token} if token else {}
    status, hdrs, body = svc.request("POST", COLLECTION, data, TUS | {
        "Upload-Length": str(len(data)), "Upload-Concat": "partial", "Upload-Metadata": metadata(**fields),
        "Content-Type": "application/offset+octet-stream"})
    return status, hdrs, body


def test_concatenation_places_only_the_final_upload(svc, link):
    pieces = [b"first piece|", b"second piece|", b"third"]
    urls = []
    for piece in pieces:
        status, hdrs, _ = partial(svc, link["token"], piece)
        assert status == 201
        urls.append(hdrs["Location"])
    data = b"".join(pieces)
    status, hdrs, body = svc.request("POST", COLLECTION, None, TUS | {
        "Upload-Concat": "final;" + " ".join(urls), "Upload-Metadata": meta_for(link, "whole.txt", data)})
    assert status == 201, body
    with open(os.path.join(link["target_dir"], "whole.txt"), "rb") as f:
        assert f.read() == data
    assert [r[:3] for r in file_records(svc, link["id"])] == [("whole.txt", len(data), "complete")]
    assert os.listdir(svc.data_dir / "tus-staging") == []


def test_concatenation_rules(svc, link, tmp_path):
    assert partial(svc, None, b"x")[0] == 404
    other = create_link(svc, svc.auth, "andere")
    _, hdrs, _ = partial(svc, other["token"], b"foreign")
    status, _, _ = svc.request("POST", COLLECTION, None, TUS | {
        "Upload-Concat": "final;" + hdrs["Location"], "Upload-Metadata": meta_for(link, "steal.txt")})
    assert status == 400
    assert file_records(svc, link["id"]) == []
    # An unfinished final upload cannot be written to directly.
    _, own, _ = partial(svc, link["token"], b"mine")
    status, final, _ = svc.request("POST", COLLECTION, None, TUS | {
        "Upload-Concat": "final;" + own["Location"], "Upload-Metadata": meta_for(link, "f.txt")})
    assert status == 201
    assert patch(svc, upload_path(final["Location"]), 4, b"more")[0] == 403


def test_location_points_to_the_public_address(service_factory, tmp_path):
    svc = service_factory(config={"public_base_url": "https://files.example.org/upload/"})
    auth = admin(svc)
    set_storage(svc, auth, tmp_path / "s")
    link = create_link(svc, auth, "k")
    status, hdrs, _ = create(svc, 3, meta_for(link))
    assert status == 201
    assert re.fullmatch(r"https://files\.example\.org/upload/api/v1/upload/tus/[0-9a-f]{32}", hdrs["Location"])


def test_broken_off_request_keeps_what_arrived(svc, link):
    path = new_upload(svc, link, 1000)
    s, _ = raw(svc, f"PATCH {path} HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\n"
                    "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\nContent-Length: 1000\r\n\r\n",
               b"a" * 400, wait=False)
    time.sleep(0.3)
    s.close()
    deadline = time.time() + 10
    while time.time() < deadline and head(svc, path)[1]["Upload-Offset"] != "400":
        time.sleep(0.05)
    assert head(svc, path)[1]["Upload-Offset"] == "400"
    assert patch(svc, path, 400, b"b" * 600)[0] == 204


def test_resuming_client_takes_over_from_a_silent_connection(svc, link):
    data = os.urandom(1000)
    path = admit(svc, link["token"], "r.bin", data)
    stale, _ = raw(svc, f"PATCH {path} HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\n"
                        "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\nContent-Length: 1000\r\n\r\n",
                   data[:300], wait=False)
    time.sleep(0.3)
    # The old connection stays open and silent; the client resumes on a new one (a 423 would mean that
    # the silent request kept the upload).
    status, hdrs, _ = head(svc, path)
    assert status == 200 and hdrs["Upload-Offset"] == "300"
    assert patch(svc, path, 300, data[300:])[0] == 204
    with open(os.path.join(link["target_dir"], "r.bin"), "rb") as f:
        assert f.read() == data
    stale.close()


def test_second_patch_racing_the_first_keeps_the_file_exact(svc, link):
    data = os.urandom(200_000)
    path = admit(svc, link["token"], "race.bin", data)
    first, _ = raw(svc, f"PATCH {path} HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\n"
                        "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                        f"Content-Length: {len(data)}\r\n\r\n", data[:100_000], wait=False)
    time.sleep(0.3)
    # A second writer with a stale offset is refused; the file never gets two writers.
    assert patch(svc, path, 0, data)[0] == 409
    offset = int(head(svc, path)[1]["Upload-Offset"])
    assert patch(svc, path, offset, data[offset:])[0] == 204
    with open(os.path.join(link["target_dir"], "race.bin"), "rb") as f:
        assert f.read() == data
    first.close()


def test_stalled_uploads_do_not_hold_up_other_requests(service_factory, tmp_path):
    svc = service_factory({"public_rate_limit_per_minute": 0})
    auth = admin(svc)
    set_storage(svc, auth, tmp_path / "storage")
    token = create_link(svc, auth, "viele")["token"]
    stalled = []
    # More stalled bodies than the threads that serve ordinary requests.
    for i in range(80):
        path = admit(svc, token, f"s{i}.bin", b"x" * 1000)
        s, _ = raw(svc, f"PATCH {path} HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\n"
                        "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\nContent-Length: 1000\r\n\r\n",
                   b"x" * 10, wait=False)
        stalled.append(s)
    # Blocked behind them, these would wait for the bodies' read time-out (30 s) and fail here.
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
    s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert s.recv(65536).startswith(b"HTTP/1.1 200")
    s.close()
    assert svc.request("GET", "/api/v1/links", headers=auth)[0] == 200
    # Clients that vanish mid-body end their requests at once: the service stops without waiting out
    # the read time-out or its shutdown grace.
    for s in stalled:
        s.close()
    assert svc.stop(timeout=10) == 0
