"""Expiry of abandoned uploads: Upload-Expires, 404 for an expired upload, and the clean-up of staging at start."""
import datetime
import email.utils
import os
import re
import time

import pytest

from identity_helpers import db_exec
from link_helpers import add_file, put_settings
from tus_helpers import (COLLECTION, TUS, admit, create, file_records, head, link, metadata,  # noqa: F401 (fixtures)
                         patch, svc, upload, upload_path)

IMF_FIXDATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         r"\d{4} \d\d:\d\d:\d\d GMT$")
OLD = "2026-01-01 00:00:00+00:00"


def staging(svc):
    return svc.data_dir / "tus-staging"


def upload_id(path):
    return path.rstrip("/").rsplit("/", 1)[1]


def staged_files(svc, uid):
    return sorted(p.name for p in staging(svc).iterdir() if p.name.startswith(uid))


def backdate(svc, uid, hours):
    """Makes every staging file of the upload look untouched for that many hours."""
    when = time.time() - hours * 3600
    for p in staging(svc).iterdir():
        if p.name.startswith(uid):
            os.utime(p, (when, when))


def expires_of(hdrs):
    value = hdrs["Upload-Expires"]
    assert IMF_FIXDATE.match(value), value
    return email.utils.parsedate_to_datetime(value)


def near(when, hours):
    expected = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=hours)
    return abs((when - expected).total_seconds()) < 60


def partial_upload(svc, token, data):
    status, hdrs, body = svc.request("POST", COLLECTION, data, TUS | {
        "Upload-Length": str(len(data)), "Upload-Concat": "partial", "Upload-Metadata": metadata(token=token),
        "Content-Type": "application/offset+octet-stream"})
    assert status == 201, body
    return upload_path(hdrs["Location"])


def restart_and_clean(svc):
    """Restarts the service, which cleans staging up at start, and waits for that clean-up to end."""
    svc.stop()
    before = svc.output().count("staging clean-up done")
    svc.start()
    deadline = time.time() + 20
    while svc.output().count("staging clean-up done") == before:
        assert time.time() < deadline, svc.output()
        time.sleep(0.05)


def removal_lines(svc, uid):
    return [line for line in svc.output().splitlines() if "expired upload removed" in line and uid in line]


def test_expiration_is_advertised(svc):
    assert "expiration" in svc.request("OPTIONS", COLLECTION)[1]["Tus-Extension"].split(",")


def test_answers_about_an_unfinished_upload_carry_upload_expires(svc, link):
    put_settings(svc, svc.auth, upload_expiry_hours=2)
    data = b"0123456789"
    status, hdrs, _ = create(svc, len(data), metadata(token=link["token"], filename="a.bin"))
    assert status == 201 and near(expires_of(hdrs), 2)
    path = upload_path(hdrs["Location"])
    status, hdrs, _ = patch(svc, path, 0, data[:4])
    assert status == 204 and near(expires_of(hdrs), 2)
    status, hdrs, _ = head(svc, path)
    assert status == 200 and near(expires_of(hdrs), 2)
    # The last byte finishes the upload: nothing is left to expire.
    status, hdrs, _ = patch(svc, path, 4, data[4:])
    assert status == 204 and "Upload-Expires" not in hdrs
    assert "Upload-Expires" not in head(svc, path)[1]


def test_the_expiry_counts_from_the_last_new_byte(svc, link):
    put_settings(svc, svc.auth, upload_expiry_hours=3)
    path = admit(svc, link["token"], "a.bin", b"0123456789", checksum=False)
    backdate(svc, upload_id(path), 1)
    assert near(expires_of(head(svc, path)[1]), 2)
    assert patch(svc, path, 0, b"01")[0] == 204
    assert near(expires_of(head(svc, path)[1]), 3)


@pytest.mark.parametrize("method", ["HEAD", "PATCH"])
def test_an_expired_upload_answers_404_and_its_record_goes(svc, link, method):
    put_settings(svc, svc.auth, upload_expiry_hours=1)
    path = admit(svc, link["token"], "a.bin", b"0123456789", checksum=False)
    assert patch(svc, path, 0, b"0123")[0] == 204
    uid = upload_id(path)
    backdate(svc, uid, 2)
    status, _, _ = head(svc, path) if method == "HEAD" else patch(svc, path, 4, b"456")
    assert status == 404
    assert staged_files(svc, uid) == []
    assert file_records(svc, link["id"]) == []
    assert len(removal_lines(svc, uid)) == 1
    # Asked again, it stays gone.
    assert head(svc, path)[0] == 404


def test_zero_never_expires(svc, link):
    put_settings(svc, svc.auth, upload_expiry_hours=0)
    status, hdrs, _ = create(svc, 10, metadata(token=link["token"], filename="a.bin"))
    assert status == 201 and "Upload-Expires" not in hdrs
    path = upload_path(hdrs["Location"])
    uid = upload_id(path)
    backdate(svc, uid, 24 * 365 * 5)
    db_exec(svc, "UPDATE uploaded_files SET created_at = ?, updated_at = ?", (OLD, OLD))
    restart_and_clean(svc)
    status, hdrs, _ = head(svc, path)
    assert status == 200 and "Upload-Expires" not in hdrs
    assert [r[2] for r in file_records(svc, link["id"])] == ["uploading"]
    assert removal_lines(svc, uid) == []


@pytest.mark.parametrize("hours,status", [(0, 200), (1, 200), (8760, 200), (-1, 422), (8761, 422)])
def test_the_setting_is_kept_within_its_range(svc, hours, status):
    got, body = svc.json("GET", "/api/v1/security/settings", headers=svc.auth)
    assert body["upload_expiry_hours"] == 168
    body = {k: v for k, v in body.items() if not k.endswith("_set") and k not in ("id", "created_at", "updated_at")}
    got, saved = svc.json("PUT", "/api/v1/security/settings", dict(body, upload_expiry_hours=hours), svc.auth)
    assert got == status
    if status == 422:
        assert saved == {"error": "Die Ablaufzeit abgebrochener Uploads muss zwischen 0 (nie) und 8760 Stunden liegen."}
    expected = hours if status == 200 else 168
    assert svc.json("GET", "/api/v1/security/settings", headers=svc.auth)[1]["upload_expiry_hours"] == expected


def test_clean_up_at_start_removes_leftovers_and_keeps_everything_else(svc, link, tmp_path):
    put_settings(svc, svc.auth, upload_expiry_hours=1)
    stage = staging(svc)
    # A completed upload: its placed file and record are never the clean-up's business.
    done, answer = upload(svc, link["token"], "done.txt", b"finished")
    assert answer[0] == 204
    # An abandoned upload with a few bytes, and one that only got created.
    abandoned = upload_id(admit(svc, link["token"], "abandoned.bin", b"0123456789", checksum=False))
    assert patch(svc, f"{COLLECTION}{abandoned}", 0, b"0123")[0] == 204
    empty = upload_id(admit(svc, link["token"], "empty.bin", b"0123456789", checksum=False))
    # A live upload: recent bytes, kept.
    alive = upload_id(admit(svc, link["token"], "alive.bin", b"0123456789", checksum=False))
    # An info file whose record went.
    orphan = upload_id(admit(svc, link["token"], "orphan.bin", b"0123456789", checksum=False))
    db_exec(svc, "DELETE FROM uploaded_files WHERE tus_id = ?", (orphan,))
    # A piece of a parallel upload that never got its final upload.
    piece = upload_id(partial_upload(svc, link["token"], b"piece"))
    # Records without staging files: an old one goes, a new one (its upload may be about to start) stays.
    old_record, new_record = "a" * 32, "b" * 32
    for uid, stamp in ((old_record, OLD), (new_record, datetime.datetime.now(datetime.timezone.utc).isoformat(" "))):
        db_exec(svc, "INSERT INTO uploaded_files (created_at, updated_at, upload_link_id, relative_path, size, status, "
                     "tus_id) VALUES (?, ?, ?, ?, 5, 'uploading', ?)", (stamp, stamp, link["id"], uid + ".bin", uid))
    # A hash state and a data file without their info file.
    lone_hash, lone_data = "c" * 32, "d" * 32
    (stage / (lone_hash + ".sha256")).write_bytes(b"state")
    (stage / lone_data).write_bytes(b"data")
    # A complete record of an old upload, and files of another program in the staging directory.
    add_file(svc, link["id"], "old.txt", created=OLD)
    (stage / "README").write_text("not ours")
    svc.stop()
    for uid in (abandoned, empty, orphan, piece, lone_hash, lone_data):
        backdate(svc, uid, 2)
    db_exec(svc, "UPDATE uploaded_files SET created_at = ?, updated_at = ? WHERE tus_id <> ?", (OLD, OLD, new_record))

    restart_and_clean(svc)

    gone = (abandoned, empty, orphan, piece, lone_hash, lone_data, old_record)
    for uid in gone:
        assert staged_files(svc, uid) == []
        assert len(removal_lines(svc, uid)) == 1, uid
    assert staged_files(svc, alive) == [alive, alive + ".info"]
    assert (stage / "README").exists()
    records = {(r[0], r[2]) for r in file_records(svc, link["id"])}
    assert records == {("done.txt", "complete"), ("alive.bin", "uploading"), ("old.txt", "complete"),
                       (new_record + ".bin", "uploading")}
    with open(os.path.join(link["target_dir"], "done.txt"), "rb") as f:
        assert f.read() == b"finished"
    assert head(svc, done)[0] == 200
    assert head(svc, f"{COLLECTION}{abandoned}")[0] == 404

    # A second run finds nothing more and logs no removal again.
    restart_and_clean(svc)
    for uid in gone:
        assert len(removal_lines(svc, uid)) == 1, uid


def test_storage_overview_shows_staging_usage_and_the_setting(svc, link):
    put_settings(svc, svc.auth, upload_expiry_hours=48)
    status, body = svc.json("GET", "/api/v1/security/storage", headers=svc.auth)
    assert status == 200
    assert (body["staging_uploads"], body["staging_bytes"], body["staging_oldest"], body["upload_expiry_hours"]) == (0, 0, None, 48)
    first = admit(svc, link["token"], "a.bin", b"0123456789", checksum=False)
    assert patch(svc, first, 0, b"0123")[0] == 204
    backdate(svc, upload_id(first), 5)
    second = admit(svc, link["token"], "b.bin", b"0123456789", checksum=False)
    assert patch(svc, second, 0, b"01")[0] == 204
    status, body = svc.json("GET", "/api/v1/security/storage", headers=svc.auth)
    assert (body["staging_uploads"], body["staging_bytes"]) == (2, 6)
    oldest = datetime.datetime.fromisoformat(body["staging_oldest"])
    assert near(oldest, -5)


def test_an_expired_piece_is_not_assembled(svc, link):
    put_settings(svc, svc.auth, upload_expiry_hours=1)
    fresh = partial_upload(svc, link["token"], b"fresh|")
    stale = partial_upload(svc, link["token"], b"stale")
    assert near(expires_of(head(svc, stale)[1]), 1)
    backdate(svc, upload_id(stale), 2)
    status, _, body = svc.request("POST", COLLECTION, None, TUS | {
        "Upload-Concat": f"final;{fresh} {stale}", "Upload-Metadata": metadata(token=link["token"], filename="whole.txt")})
    assert (status, body) == (400, b"partial upload not found\n")
    assert staged_files(svc, upload_id(stale)) == []
    assert len(staged_files(svc, upload_id(fresh))) == 2
    assert file_records(svc, link["id"]) == []
