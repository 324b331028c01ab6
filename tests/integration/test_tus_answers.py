"""What the upload endpoint answers for uploads that are done, and how a refused request leaves an upload:
exactly as before it, with nothing of its body kept and no length fixed."""
import os
import socket
import threading

import pytest

from identity_helpers import db_exec
from link_helpers import put_settings
from tus_helpers import (COLLECTION, TUS, admit, create, file_records, head, link, metadata, patch,  # noqa: F401 (fixtures)
                         sha256, svc, upload_path)


def meta_for(link, name, data=None):
    fields = {"token": link["token"], "filename": name}
    if data is not None:
        fields["checksum"] = sha256(data)
    return metadata(**fields)


def deferred(svc, link, name, data=None):
    status, hdrs, body = svc.request("POST", COLLECTION, None, TUS | {
        "Upload-Defer-Length": "1", "Upload-Metadata": meta_for(link, name, data)})
    assert status == 201, body
    return upload_path(hdrs["Location"])


def partial(svc, link, data):
    status, hdrs, body = svc.request("POST", COLLECTION, data, TUS | {
        "Upload-Length": str(len(data)), "Upload-Concat": "partial", "Upload-Metadata": metadata(token=link["token"]),
        "Content-Type": "application/offset+octet-stream"})
    assert status == 201, body
    return hdrs["Location"]


def chunked_patch(svc, path, offset, pieces, extra=""):
    """A PATCH whose body comes in chunks, so its length is known only at its end."""
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
    body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
    s.sendall((f"PATCH {path} HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\nUpload-Offset: {offset}\r\n"
               f"Content-Type: application/offset+octet-stream\r\nTransfer-Encoding: chunked\r\n{extra}\r\n").encode() + body)
    answer = b""
    while b"\r\n\r\n" not in answer:
        piece = s.recv(65536)
        if not piece:
            break
        answer += piece
    s.close()
    return int(answer.split(b" ", 2)[1])


def staged_bytes(svc, path):
    data = svc.data_dir / "tus-staging" / path.rsplit("/", 1)[1]
    return os.path.getsize(data) if data.exists() else None


def test_options_answers_200(svc):
    status, hdrs, _ = svc.request("OPTIONS", COLLECTION)
    assert status == 200 and hdrs["Tus-Version"] == "1.0.0"


def test_completed_upload_answers_as_while_it_ran(svc, link):
    data = b"hello world!"
    path = admit(svc, link["token"], "done.txt", data)
    running = head(svc, path)[1]
    assert patch(svc, path, 0, data)[0] == 204
    status, hdrs, _ = head(svc, path)
    assert status == 200
    assert (hdrs["Upload-Offset"], hdrs["Upload-Length"]) == ("12", "12")
    assert hdrs["Upload-Metadata"] == running["Upload-Metadata"]
    assert "Upload-Concat" not in hdrs

    # A PATCH at the end with nothing more is done already; anywhere else the client learns the offset.
    status, hdrs, _ = patch(svc, path, 12, b"")
    assert (status, hdrs["Upload-Offset"]) == (204, "12")
    status, hdrs, _ = patch(svc, path, 3, b"x")
    assert (status, hdrs["Upload-Offset"]) == (409, "12")
    assert patch(svc, path, 12, b"more")[0] == 413

    # The placed file belongs to the link's owner: the upload's URL never deletes it.
    status, _, body = svc.request("DELETE", path, None, TUS)
    assert status == 403, body
    assert head(svc, path)[0] == 200
    with open(os.path.join(link["target_dir"], "done.txt"), "rb") as f:
        assert f.read() == data
    assert [r[:3] for r in file_records(svc, link["id"])] == [("done.txt", 12, "complete")]


def test_completed_deferred_upload_reports_its_real_length(svc, link):
    data = b"twelve bytes"
    path = deferred(svc, link, "late.txt", data)
    assert patch(svc, path, 0, data[:5])[0] == 204
    assert patch(svc, path, 5, data[5:], {"Upload-Length": "12"})[0] == 204
    status, hdrs, _ = head(svc, path)
    assert (status, hdrs["Upload-Offset"], hdrs["Upload-Length"]) == (200, "12", "12")
    assert "Upload-Defer-Length" not in hdrs
    assert [r[:3] for r in file_records(svc, link["id"])] == [("late.txt", 12, "complete")]


def test_completed_final_upload_names_its_pieces_and_refuses_patches(svc, link):
    pieces = [b"first|", b"second"]
    urls = [partial(svc, link, p) for p in pieces]
    data = b"".join(pieces)
    status, hdrs, body = svc.request("POST", COLLECTION, None, TUS | {
        "Upload-Concat": "final;" + " ".join(urls), "Upload-Metadata": meta_for(link, "whole.txt", data)})
    assert status == 201, body
    final = upload_path(hdrs["Location"])
    status, hdrs, _ = head(svc, final)
    assert status == 200
    assert hdrs["Upload-Concat"] == "final;" + " ".join(urls)
    assert hdrs["Upload-Length"] == str(len(data))
    assert patch(svc, final, len(data), b"x")[0] == 403


def test_mismatched_offset_tells_the_current_offset(svc, link):
    path = admit(svc, link["token"], "m.txt", b"0123456789", checksum=False)
    assert patch(svc, path, 0, b"0123")[0] == 204
    status, hdrs, _ = patch(svc, path, 2, b"23456")
    assert (status, hdrs["Upload-Offset"]) == (409, "4")


@pytest.mark.parametrize("content_type", ["text/plain", "application/octet-stream", None])
def test_creation_with_a_body_of_another_type_is_refused_before_anything_is_stored(svc, link, content_type):
    headers = TUS | {"Upload-Length": "5", "Upload-Metadata": meta_for(link, "t.txt")}
    if content_type:
        headers["Content-Type"] = content_type
    status, _, _ = svc.request("POST", COLLECTION, b"hello", headers)
    assert status == 415
    assert file_records(svc, link["id"]) == []
    assert os.listdir(svc.data_dir / "tus-staging") == []


def test_overlong_chunked_patch_keeps_nothing(svc, link):
    data = b"0123456789"
    path = admit(svc, link["token"], "ten.txt", data)
    assert patch(svc, path, 0, data[:4])[0] == 204
    # 16 bytes for the 6 that are left, in chunks: refused, and the upload is as it was.
    assert chunked_patch(svc, path, 4, [b"456789", b"abcdefghij"]) == 413
    status, hdrs, _ = head(svc, path)
    assert (status, hdrs["Upload-Offset"]) == (200, "4")
    assert staged_bytes(svc, path) == 4
    assert os.listdir(link["target_dir"]) == []
    # The right bytes then complete it, checksum and all.
    assert chunked_patch(svc, path, 4, [b"4567", b"89"]) == 204
    with open(os.path.join(link["target_dir"], "ten.txt"), "rb") as f:
        assert f.read() == data
    assert [r[2] for r in file_records(svc, link["id"])] == ["complete"]


def test_size_limit_applies_to_deferred_uploads_as_they_arrive(svc, link):
    put_settings(svc, svc.auth, max_upload_bytes=1000)
    path = deferred(svc, link, "big.bin")
    assert patch(svc, path, 0, b"a" * 600)[0] == 204
    # Past the limit, whether the body says its length or not: refused, nothing of it kept.
    assert patch(svc, path, 600, b"b" * 600)[0] == 413
    assert chunked_patch(svc, path, 600, [b"b" * 300, b"b" * 300]) == 413
    status, hdrs, _ = head(svc, path)
    assert (status, hdrs["Upload-Offset"], hdrs["Upload-Defer-Length"]) == (200, "600", "1")
    assert staged_bytes(svc, path) == 600
    # A refused PATCH does not fix the length it declared either.
    assert patch(svc, path, 600, b"c" * 50, {"Upload-Length": "2000"})[0] == 413
    assert patch(svc, path, 600, b"c" * 50, {"Upload-Length": "620"})[0] == 413
    status, hdrs, _ = head(svc, path)
    assert (hdrs["Upload-Offset"], hdrs.get("Upload-Defer-Length"), hdrs.get("Upload-Length")) == ("600", "1", None)
    # Within the limit it completes.
    assert patch(svc, path, 600, b"c" * 50, {"Upload-Length": "650"})[0] == 204
    assert os.path.getsize(os.path.join(link["target_dir"], "big.bin")) == 650


def test_overlapping_uploads_of_one_path_keep_every_record(svc, link):
    count = 24
    datas = [f"report {i}".encode() * (i + 1) for i in range(count)]
    # Every upload is admitted before any of them completes.
    paths = [admit(svc, link["token"], "report.txt", d, rel="dup/report.txt") for d in datas]
    answers = [None] * count

    def finish(i):
        answers[i] = patch(svc, paths[i], 0, datas[i])[0]

    threads = [threading.Thread(target=finish, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [204] * count
    records = file_records(svc, link["id"])
    assert sorted(r[2] for r in records) == ["complete"] * count
    placed = os.listdir(os.path.join(link["target_dir"], "dup"))
    assert len(placed) == count
    stored = set()
    for name in placed:
        with open(os.path.join(link["target_dir"], "dup", name), "rb") as f:
            stored.add(sha256(f.read()))
    assert stored == {sha256(d) for d in datas}
    assert sorted(r[6] for r in records) == sorted(stored)


def test_completion_supersedes_only_uploads_that_cannot_complete(svc, link):
    data = b"the good one"
    abandoned = admit(svc, link["token"], "x.txt", b"never sent", checksum=False)
    assert svc.request("DELETE", abandoned, None, TUS)[0] == 204
    corrupt = admit(svc, link["token"], "x.txt", data, checksum=sha256(b"other"))
    assert patch(svc, corrupt, 0, data)[0] == 460
    running = admit(svc, link["token"], "x.txt", b"still running", checksum=False)
    assert patch(svc, running, 0, b"still")[0] == 204
    good = admit(svc, link["token"], "x.txt", data)
    assert patch(svc, good, 0, data)[0] == 204
    by_id = {r[3]: r[2] for r in file_records(svc, link["id"])}
    assert by_id == {good.rsplit("/", 1)[1]: "complete", running.rsplit("/", 1)[1]: "uploading"}
    assert patch(svc, running, 5, b" running")[0] == 204
    assert sorted(r[2] for r in file_records(svc, link["id"])) == ["complete", "complete"]


def test_record_removed_while_uploading_is_made_again_on_completion(svc, link):
    data = b"kept track of"
    path = admit(svc, link["token"], "gone.txt", data)
    db_exec(svc, "DELETE FROM uploaded_files WHERE upload_link_id = ?", (link["id"],))
    assert patch(svc, path, 0, data)[0] == 204
    assert [r[:3] for r in file_records(svc, link["id"])] == [("gone.txt", len(data), "complete")]


INVALID_PATH = (400, "ERR_INVALID_PATH: Ungültiger Dateiname.\n")


def refused(answer):
    status, _, body = answer
    return status, body.decode()


def test_paths_that_can_never_be_placed_are_refused_at_admission(svc, link, tmp_path):
    target = link["target_dir"]
    os.makedirs(target, exist_ok=True)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    os.symlink(elsewhere, os.path.join(target, "evil"))
    with open(os.path.join(target, "blocker"), "wb") as f:
        f.write(b"a file, not a folder")
    for rel in ["evil/x.txt", "blocker/real.txt", "/".join(["s" * 180] * 32)]:
        fields = {"token": link["token"], "filename": "x.txt", "relativePath": rel}
        assert refused(create(svc, 3, metadata(**fields))) == INVALID_PATH, rel[:40]
    assert file_records(svc, link["id"]) == []
    assert os.listdir(svc.data_dir / "tus-staging") == []
    assert os.listdir(elsewhere) == []


def test_link_planted_while_uploading_is_never_followed(svc, link, tmp_path):
    data = b"not for elsewhere"
    path = admit(svc, link["token"], "x.txt", data, rel="later/x.txt")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    os.makedirs(link["target_dir"], exist_ok=True)
    os.symlink(elsewhere, os.path.join(link["target_dir"], "later"))
    assert refused(patch(svc, path, 0, data)) == INVALID_PATH
    assert head(svc, path)[0] == 400
    assert os.listdir(elsewhere) == []
    # Kept until the way is clear; then the next request places it where it belongs.
    os.remove(os.path.join(link["target_dir"], "later"))
    assert head(svc, path)[0] == 200
    assert os.listdir(elsewhere) == []
    with open(os.path.join(link["target_dir"], "later", "x.txt"), "rb") as f:
        assert f.read() == data


def test_dangling_link_at_the_name_takes_the_next_number(svc, link):
    os.makedirs(link["target_dir"], exist_ok=True)
    os.symlink("/nowhere/at/all", os.path.join(link["target_dir"], "dang.txt"))
    data = b"placed beside it"
    path = admit(svc, link["token"], "dang.txt", data)
    assert patch(svc, path, 0, data)[0] == 204
    assert os.path.islink(os.path.join(link["target_dir"], "dang.txt"))
    with open(os.path.join(link["target_dir"], "dang (2).txt"), "rb") as f:
        assert f.read() == data
    assert [(r[2]) for r in file_records(svc, link["id"])] == ["complete"]
