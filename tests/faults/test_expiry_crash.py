"""SIGKILL of the server in the middle of the clean-up of abandoned uploads, then a restart that finishes it."""
import json
import os
import secrets
import sqlite3
import time

from fault_helpers import files_below, integrity, staging
from identity_helpers import db_exec
from link_helpers import put_settings
from tus_helpers import admit, file_records, head, link, patch, sha256, svc, upload  # noqa: F401 (fixtures)

ABANDONED = 1500
COMPLETED = 10
OLD = "2026-01-01 00:00:00+00:00"


def clone_abandoned(svc, link, model, count):
    """Copies of one abandoned upload, each with its own ID, data, info file and "uploading" record."""
    stage = svc.data_dir / "tus-staging"
    info = json.loads((stage / (model + ".info")).read_text())
    data = (stage / model).read_bytes()
    rows = []
    for _ in range(count):
        uid = secrets.token_hex(16)
        info.update(ID=uid)
        info["Storage"].update(Path=str(stage / uid), InfoPath=str(stage / (uid + ".info")),
                               HashPath=str(stage / (uid + ".sha256")))
        (stage / uid).write_bytes(data)
        (stage / (uid + ".info")).write_text(json.dumps(info))
        rows.append((OLD, OLD, link["id"], uid + ".bin", len(data), uid))
    con = sqlite3.connect(str(svc.data_dir / "app.db"), timeout=10)
    with con:
        con.executemany("INSERT INTO uploaded_files (created_at, updated_at, upload_link_id, relative_path, size, status, "
                        "tus_id) VALUES (?, ?, ?, ?, ?, 'uploading', ?)", rows)
    con.close()


def backdate_staging(svc, hours):
    when = time.time() - hours * 3600
    for p in (svc.data_dir / "tus-staging").iterdir():
        os.utime(p, (when, when))


def wait_for_output(svc, text, count, timeout=60):
    deadline = time.time() + timeout
    while svc.output().count(text) < count:
        assert time.time() < deadline, svc.output()[-3000:]
        time.sleep(0.01)


def test_kill_during_clean_up_loses_no_completed_file(svc, link):
    put_settings(svc, svc.auth, upload_expiry_hours=1)
    completed = {}
    for i in range(COMPLETED):
        data = f"completed file {i}\n".encode() * (i + 1)
        path, answer = upload(svc, link["token"], f"done-{i}.txt", data)
        assert answer[0] == 204
        completed[f"done-{i}.txt"] = (path, sha256(data))
    model = admit(svc, link["token"], "abandoned.bin", b"x" * 100, checksum=False)
    assert patch(svc, model, 0, b"x" * 40)[0] == 204
    svc.stop()
    clone_abandoned(svc, link, model.rsplit("/", 1)[1], ABANDONED - 1)
    backdate_staging(svc, 2)
    db_exec(svc, "UPDATE uploaded_files SET updated_at = ? WHERE status = 'uploading'", (OLD,))
    total = len(staging(svc))

    # Killed once the clean-up has removed a few uploads and long before it is through.
    svc.start(wait=False)
    deadline = time.time() + 60
    while len(staging(svc)) > total - 20:
        assert time.time() < deadline, svc.output()[-3000:]
        time.sleep(0.001)
    svc.stop(sig=9)
    left = len(staging(svc))
    assert 0 < left < total, "the kill missed the clean-up"
    assert integrity(svc) == [("ok",)]

    before = svc.output().count("staging clean-up done")
    svc.start()
    wait_for_output(svc, "staging clean-up done", before + 1)

    assert staging(svc) == []
    records = file_records(svc, link["id"])
    assert sorted((r[0], r[2], r[6]) for r in records) == sorted((name, "complete", digest) for name, (_, digest) in completed.items())
    assert files_below(link["target_dir"]) == sorted(completed)
    for name, (path, digest) in completed.items():
        with open(os.path.join(link["target_dir"], name), "rb") as f:
            assert sha256(f.read()) == digest
        assert head(svc, path)[0] == 200
    # Each abandoned upload is logged as removed once. The one upload the kill caught in the middle of
    # its removal may go unlogged (killed before its line) or be logged by both runs (files, then record).
    removals = [line.split(" id=", 1)[1].split(" ", 1)[0] for line in svc.output().splitlines()
                if "expired upload removed" in line]
    assert len(removals) - len(set(removals)) <= 1
    assert ABANDONED - 1 <= len(set(removals)) <= ABANDONED
