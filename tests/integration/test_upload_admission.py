"""Admission and completion of uploads through the executable: refusals, records, placement."""
import json
import os

import pytest

from identity_helpers import db_exec
from link_helpers import past, put_settings
from tus_helpers import admit, create, file_records, link, metadata, patch, send, sha256, svc, upload  # noqa: F401 (fixtures)

TEXT = "text/plain; charset=utf-8"
EMPTY_SHA = sha256(b"")


def staging(svc):
    return sorted(os.listdir(svc.data_dir / "tus-staging"))


def files_below(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def refusal(code, message, status):
    return status, code + ": " + message + "\n"


def test_unknown_token_is_a_link_guess_of_the_client_address(svc):
    status, hdrs, body = create(svc, 3, metadata(filename="a.txt"), headers={"X-Uploader-Client-IP": "203.0.113.9"})
    assert (status, body.decode()) == refusal("ERR_LINK_UNKNOWN", "Upload-Link ist ungültig.", 404)
    assert hdrs["Content-Type"] == TEXT and hdrs["Tus-Resumable"] == "1.0.0"
    # The address the service saw counts, not the one the client claimed.
    assert db_exec(svc, "SELECT ip, kind, detail FROM security_events") == [
        ("127.0.0.1", "link_guess", "unbekannter upload-token beim datei-anmelden")]


@pytest.mark.parametrize("active, expires, expected", [
    (True, past(), refusal("ERR_LINK_EXPIRED", "Upload-Link ist abgelaufen.", 410)),
    (False, None, refusal("ERR_LINK_DISABLED", "Upload-Link wurde deaktiviert.", 403)),
    (False, past(), refusal("ERR_LINK_DISABLED", "Upload-Link wurde deaktiviert.", 403)),
], ids=["expired", "disabled", "disabled-and-expired"])
def test_unusable_links_are_refused_without_a_guess(svc, link, active, expires, expected):
    if expires:
        db_exec(svc, "UPDATE upload_links SET expires_at = '2020-01-01 00:00:00+00:00' WHERE id = ?", (link["id"],))
    if not active:
        assert svc.json("PUT", f"/api/v1/links/{link['id']}/active", {"active": False}, svc.auth)[0] == 200
    status, _, body = create(svc, 3, metadata(token=link["token"], filename="a.txt"))
    assert (status, body.decode()) == expected
    assert db_exec(svc, "SELECT count(*) FROM security_events") == [(0,)]
    assert db_exec(svc, "SELECT count(*) FROM uploaded_files") == [(0,)]


@pytest.mark.parametrize("fields, expected", [
    ({"relativePath": "Fotos/2024/bild.jpg", "filename": "bild.jpg"}, "Fotos/2024/bild.jpg"),
    ({"relativePath": "", "filename": "a.txt"}, "a.txt"),
    ({"filename": "b.txt"}, "b.txt"),
    ({"relativePath": "", "filename": ""}, None),
    ({"relativePath": "x/../y", "filename": "y"}, None),
    ({"relativePath": "../../etc/passwd"}, None),
])
def test_paths_at_admission(svc, link, fields, expected):
    status, _, body = create(svc, 5, metadata(token=link["token"], **fields))
    if expected is None:
        assert (status, body.decode()) == refusal("ERR_INVALID_PATH", "Ungültiger Dateiname.", 400)
        assert file_records(svc, link["id"]) == []
    else:
        assert status == 201, body
        assert [r[:3] for r in file_records(svc, link["id"])] == [(expected, 5, "uploading")]


@pytest.mark.parametrize("checksum, stored", [
    ("AB" * 32 + " ", "ab" * 32),
    ("", ""),
    ("a" * 63, None),
    ("g" + "a" * 63, None),
    ("a" * 65, None),
])
def test_checksums_at_admission(svc, link, checksum, stored):
    status, _, body = create(svc, 5, metadata(token=link["token"], filename="a.txt", checksum=checksum))
    if stored is None:
        assert (status, body.decode()) == refusal("ERR_INVALID_CHECKSUM", "Ungültige Prüfsumme.", 400)
    else:
        assert status == 201, body
        assert file_records(svc, link["id"])[0][5] == stored


def test_size_limit_of_the_settings(svc, link):
    put_settings(svc, svc.auth, max_upload_bytes=1000)
    assert create(svc, 1000, metadata(token=link["token"], filename="ok.bin"))[0] == 201
    status, _, body = create(svc, 1001, metadata(token=link["token"], filename="big.bin"))
    assert (status, body.decode()) == refusal("ERR_TOO_LARGE", "Datei ist größer als erlaubt (1000 Bytes).", 413)


def test_upload_is_verified_placed_and_recorded(svc, link):
    data = os.urandom(3 * (1 << 20) + 17)
    path, answer = upload(svc, link["token"], "bericht.pdf", data, rel="Projekt/bericht.pdf")
    assert answer[0] == 204 and answer[1]["Upload-Offset"] == str(len(data))
    placed = os.path.join(link["target_dir"], "Projekt", "bericht.pdf")
    with open(placed, "rb") as f:
        assert f.read() == data
    rel, size, status, tus_id, completed, checksum, server, verified = file_records(svc, link["id"])[0]
    assert (rel, size, status, checksum, server, verified) == (
        "Projekt/bericht.pdf", len(data), "complete", sha256(data), sha256(data), 1)
    assert completed and path.endswith(tus_id)
    assert staging(svc) == []
    assert "Upload abgeschlossen" in svc.output() or "upload finished" in svc.output()
    status, files = svc.json("GET", f"/api/v1/links/{link['id']}/files", headers=svc.auth)
    assert status == 200 and [f["relative_path"] for f in files] == ["Projekt/bericht.pdf"]


def test_upload_without_checksum_is_placed_unverified(svc, link):
    upload(svc, link["token"], "a.txt", b"hello", checksum=False)
    assert [r[2:] for r in file_records(svc, link["id"])][0][0] == "complete"
    _, _, status, _, _, checksum, server, verified = file_records(svc, link["id"])[0]
    assert (checksum, server, verified) == ("", sha256(b"hello"), 0)


def test_zero_byte_file_completes_in_its_creation(svc, link):
    status, hdrs, _ = create(svc, 0, metadata(token=link["token"], filename="leer.txt", checksum=EMPTY_SHA))
    assert status == 201 and hdrs["Location"]
    assert os.path.getsize(os.path.join(link["target_dir"], "leer.txt")) == 0
    assert [r[2::4] for r in file_records(svc, link["id"])] == [("complete", EMPTY_SHA)]


def test_creation_with_upload_completes_in_one_request(svc, link):
    data = b"x" * 5000
    status, hdrs, _ = create(svc, len(data), metadata(token=link["token"], filename="eins.txt", checksum=sha256(data)), body=data)
    assert status == 201 and hdrs["Upload-Offset"] == "5000"
    with open(os.path.join(link["target_dir"], "eins.txt"), "rb") as f:
        assert f.read() == data


def test_mismatch_discards_and_marks_corrupt_then_a_new_upload_supersedes(svc, link):
    data = b"the real content"
    _, answer = upload(svc, link["token"], "a.txt", data, checksum=sha256(b"something else"))
    assert (answer[0], answer[2].decode()) == refusal(
        "ERR_CHECKSUM_MISMATCH", "Die Datei kam beschädigt an und wurde verworfen. Bitte erneut hochladen.", 460)
    assert files_below(link["target_dir"]) == [] and staging(svc) == []
    _, _, status, _, completed, _, server, verified = file_records(svc, link["id"])[0]
    assert (status, completed, server, verified) == ("corrupt", None, sha256(data), 0)

    upload(svc, link["token"], "a.txt", data)
    assert [r[2] for r in file_records(svc, link["id"])] == ["complete"]


def test_same_path_twice_keeps_both_files_numbered(svc, link):
    upload(svc, link["token"], "name.ext", b"first")
    upload(svc, link["token"], "name.ext", b"second")
    assert files_below(link["target_dir"]) == ["name (2).ext", "name.ext"]
    with open(os.path.join(link["target_dir"], "name (2).ext"), "rb") as f:
        assert f.read() == b"second"
    assert [r[:3] for r in file_records(svc, link["id"])] == [("name.ext", 5, "complete"), ("name.ext", 6, "complete")]


def test_a_file_that_appears_at_the_target_is_never_replaced(svc, link):
    path = admit(svc, link["token"], "x.txt", b"upload")
    with open(os.path.join(link["target_dir"], "x.txt"), "wb") as f:
        f.write(b"someone else's")
    assert send(svc, path, b"upload")[0] == 204
    with open(os.path.join(link["target_dir"], "x.txt"), "rb") as f:
        assert f.read() == b"someone else's"
    with open(os.path.join(link["target_dir"], "x (2).txt"), "rb") as f:
        assert f.read() == b"upload"


def test_upload_overtaken_by_another_of_its_path_keeps_its_record(svc, link):
    slow = admit(svc, link["token"], "s.txt", b"slow one")
    upload(svc, link["token"], "s.txt", b"fast one")
    # The slow upload was still running when the fast one completed: its record stays and completes too.
    assert send(svc, slow, b"slow one")[0] == 204
    assert files_below(link["target_dir"]) == ["s (2).txt", "s.txt"]
    assert sorted(r[2] for r in file_records(svc, link["id"])) == ["complete", "complete"]
    assert "could not update upload status" not in svc.output()
    assert "Upload-Status nicht aktualisierbar" not in svc.output()


def test_link_switched_off_before_the_last_byte(svc, link):
    path = admit(svc, link["token"], "a.bin", b"0123456789")
    assert patch(svc, path, 0, b"01234")[0] == 204
    assert svc.json("PUT", f"/api/v1/links/{link['id']}/active", {"active": False}, svc.auth)[0] == 200
    status, _, body = patch(svc, path, 5, b"56789")
    assert (status, body.decode()) == refusal("ERR_LINK_INVALID", "Upload-Link ist nicht mehr gültig.", 410)
    assert staging(svc) == [] and files_below(link["target_dir"]) == []
    assert [r[2] for r in file_records(svc, link["id"])] == ["uploading"]


def test_limit_lowered_during_an_upload(svc, link):
    path = admit(svc, link["token"], "a.bin", b"0123456789")
    put_settings(svc, svc.auth, max_upload_bytes=5)
    status, _, body = patch(svc, path, 0, b"0123456789")
    assert (status, body.decode()) == refusal("ERR_TOO_LARGE", "Datei ist größer als erlaubt (5 Bytes).", 413)
    assert staging(svc) == [] and files_below(link["target_dir"]) == []


def test_placed_file_keeps_the_staging_bits_on_one_file_system(svc, link):
    upload(svc, link["token"], "a.txt", b"abc")
    mode = os.stat(os.path.join(link["target_dir"], "a.txt")).st_mode & 0o777
    umask = os.umask(0)
    os.umask(umask)
    assert mode == 0o664 & ~umask


def test_completion_that_failed_is_retried_when_the_client_asks_again(svc, link):
    data = b"content"
    path = admit(svc, link["token"], "d/a.txt", data, rel="d/a.txt")
    # A file where the directory must go, put there after the admission: the path is blocked for now.
    with open(os.path.join(link["target_dir"], "d"), "wb") as f:
        f.write(b"in the way")
    status, _, body = patch(svc, path, 0, data)
    assert (status, body.decode()) == refusal("ERR_INVALID_PATH", "Ungültiger Dateiname.", 400)
    assert len(staging(svc)) == 2
    # The client resumes: its HEAD must not report an upload as done that was never placed.
    status, _, _ = svc.request("HEAD", path, None, {"Tus-Resumable": "1.0.0"})
    assert status == 400
    os.remove(os.path.join(link["target_dir"], "d"))
    status, hdrs, _ = svc.request("HEAD", path, None, {"Tus-Resumable": "1.0.0"})
    assert status == 200 and hdrs["Upload-Offset"] == str(len(data))
    with open(os.path.join(link["target_dir"], "d", "a.txt"), "rb") as f:
        assert f.read() == data
    assert staging(svc) == [] and [r[2] for r in file_records(svc, link["id"])] == ["complete"]


@pytest.mark.parametrize("size, first, damage", [
    (300_000, 100_000, None),              # never saved: the new process hashes what is on disk
    (300_000, 100_000, "garble"),          # a state that does not fit the file is not used
    ((64 << 20) + 300_000, (64 << 20) + 100_000, None),      # saved at 64 MiB, continued from there
    ((64 << 20) + 300_000, (64 << 20) + 100_000, "remove"),
])
def test_checksum_is_continued_by_a_new_process(svc, link, size, first, damage):
    data = os.urandom(size)
    path = admit(svc, link["token"], "h.bin", data)
    assert patch(svc, path, 0, data[:first])[0] == 204
    state = svc.data_dir / "tus-staging" / (path.rsplit("/", 1)[1] + ".sha256")
    assert state.exists() == (first >= 64 << 20)
    if state.exists():
        assert 64 << 20 <= json.loads(state.read_text())["Offset"] <= first
    svc.stop(sig=9)
    if damage == "remove":
        state.unlink()
    elif damage == "garble":
        state.write_text('{"Offset": 99999999, "State": "AAAA"}')
    svc.start()
    assert patch(svc, path, first, data[first:])[0] == 204
    assert file_records(svc, link["id"])[0][2::4] == ("complete", sha256(data))
    assert staging(svc) == []
