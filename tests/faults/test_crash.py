"""SIGKILL of the server while uploads run, at random moments and inside the completion, then restart."""
import json
import os
import random
import sqlite3
import threading
import time

import pytest

from fault_helpers import (MiB, digest, entry, files_below, integrity, make_file, results, staging,
                           start_client)
from identity_helpers import db_exec
from tus_helpers import admit, file_records, head, link, patch, sha256, svc  # noqa: F401 (fixtures)

# Long enough for every restart: the client keeps retrying until the server is back.
RETRIES = [100, 200, 300, 500] + [500] * 120


class DatabaseLock:
    """Holds SQLite's write lock from outside, so a completion stops at its record update."""

    def __init__(self, svc):
        self.con = sqlite3.connect(str(svc.data_dir / "app.db"), timeout=10, isolation_level=None)
        self.con.execute("BEGIN IMMEDIATE")

    def release(self):
        self.con.execute("ROLLBACK")
        self.con.close()


def staged(svc):
    """(data files with their sizes, info files as parsed JSON) of the staging directory, tolerating races."""
    root = svc.data_dir / "tus-staging"
    data, infos = {}, {}
    for name in staging(svc):
        try:
            if name.endswith(".info"):
                infos[name[:-5]] = json.loads((root / name).read_text())
            elif "." not in name:
                data[name] = os.path.getsize(root / name)
        except (OSError, ValueError):
            pass
    return data, infos


def wait_for(predicate, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.001)
    return False


def complete_in_staging(svc, seen):
    """An upload not seen before holds all its bytes and is not placed yet: its completion runs."""
    data, infos = staged(svc)
    hits = {i for i, info in infos.items() if info.get("Size", 0) > 0 and data.get(i) == info["Size"]} - seen
    seen |= hits
    return bool(hits)


def placed_not_recorded(lock, target, seen):
    """A file not seen before is in the target directory while its record is not complete yet."""
    complete = {r[0] for r in lock.con.execute("SELECT relative_path FROM uploaded_files WHERE status = 'complete'")}
    hits = set(files_below(target)) - complete - seen
    seen |= hits
    return bool(hits)


def progress(svc, target):
    data, _ = staged(svc)
    placed = 0
    for rel in files_below(target):
        try:
            placed += os.path.getsize(os.path.join(target, rel))
        except OSError:
            pass
    return sum(data.values()) + placed


def test_twenty_uploads_survive_repeated_kills(svc, link, tmp_path):
    seed = int(os.environ.get("FAULT_SEED", time.time()))
    rng = random.Random(seed)
    sizes = [rng.randint(1, 24) * MiB + rng.randint(0, 4096) for _ in range(20)]
    names = [f"ordner/datei-{i:02d}.bin" for i in range(len(sizes))]
    sources = {rel: make_file(tmp_path / "src" / rel, size) for rel, size in zip(names, sizes)}
    client = start_client(svc, [entry(link, p, rel) for rel, p in sources.items()], concurrency=20,
                          options={"chunkSize": 1 * MiB, "retryDelays": RETRIES})
    target = link["target_dir"]
    total = sum(sizes)
    # A third of the kills at random points of the transfer, a third while an upload's completion runs
    # (all bytes arrived, file not yet moved), a third between the move and the record update.
    thresholds = sorted(rng.uniform(0.02, 0.9) * total for _ in range(8))
    kills, kinds = 0, []
    # A completion that a kill interrupted stays visible until its client resumes: each file counts once.
    completing, moving = set(), set()
    for round_ in range(30):
        if client.poll() is not None:
            break
        mode = round_ % 3
        lock = None
        if mode == 0:
            hit = thresholds and wait_for(lambda: progress(svc, target) >= thresholds[0], 10)
            thresholds = thresholds[1:]
            kind = "transfer" if hit else "random"
        elif mode == 1:
            kind = "completion" if wait_for(lambda: complete_in_staging(svc, completing), 5) else "random"
        else:
            lock = DatabaseLock(svc)
            kind = "placement" if wait_for(lambda: placed_not_recorded(lock, target, moving), 4) else "random"
        if kind == "random":
            time.sleep(rng.uniform(0, 0.3))
        svc.stop(sig=9)
        if lock:
            lock.release()
        kills += 1
        kinds.append(kind)
        svc.start()
    done = results(client, timeout=240)
    print("seed:", seed, "kills:", kinds)
    assert kills >= 20, kinds
    assert "completion" in kinds and "placement" in kinds, kinds
    assert all(r["ok"] for r in done.values()), [r for r in done.values() if not r["ok"]]

    # Every file once, complete and intact; nothing else in the target directory.
    assert files_below(target) == sorted(names)
    for rel, source in sources.items():
        assert digest(os.path.join(target, rel)) == digest(source), rel
    # One record per file, complete, verified, agreeing with the disk.
    records = file_records(svc, link["id"])
    assert sorted((r[0], r[1], r[2], r[6], r[7]) for r in records) == sorted(
        (rel, os.path.getsize(p), "complete", digest(p), 1) for rel, p in sources.items())
    assert integrity(svc) == [("ok",)]
    # Nothing of a completed upload is left in staging.
    left = {name.split(".")[0] for name in staging(svc)}
    assert not left & {r[3] for r in records}, staging(svc)


def test_kill_between_move_and_record_update_is_finished_on_resume(svc, link):
    """The completion moved the file and was killed before it marked the record: the client resuming
    with HEAD must be told the upload is done, and the file must stay single."""
    data = os.urandom(3 * MiB + 17)
    path = admit(svc, link["token"], "bericht.pdf", data)
    assert patch(svc, path, 0, data[:MiB])[0] == 204
    lock = DatabaseLock(svc)
    last = threading.Thread(target=lambda: _swallow(lambda: patch(svc, path, MiB, data[MiB:])), daemon=True)
    last.start()
    placed = os.path.join(link["target_dir"], "bericht.pdf")
    assert wait_for(lambda: os.path.exists(placed), 10)
    svc.stop(sig=9)
    lock.release()
    last.join(10)
    svc.start()

    status, hdrs, _ = head(svc, path)
    assert (status, hdrs["Upload-Offset"], hdrs["Upload-Length"]) == (200, str(len(data)), str(len(data)))
    assert files_below(link["target_dir"]) == ["bericht.pdf"]
    assert digest(placed) == sha256(data)
    assert [(r[0], r[2], r[6], r[7]) for r in file_records(svc, link["id"])] == [("bericht.pdf", "complete", sha256(data), 1)]
    assert placed_paths(svc, link) == ["bericht.pdf"]
    assert staging(svc) == []
    # Once finished, its staging files are gone, and asking again still answers that it is done.
    status, hdrs, _ = head(svc, path)
    assert (status, hdrs["Upload-Offset"], hdrs["Upload-Length"]) == (200, str(len(data)), str(len(data)))


def placed_paths(svc, link):
    return [r[0] for r in db_exec(svc, "SELECT placed_path FROM uploaded_files WHERE upload_link_id = ?", (link["id"],))]


def _swallow(call):
    try:
        call()
    except OSError:
        pass


# Staging states a completion can be stopped in, rebuilt by hand while the server is down:
# (case, data file still in staging, what is at the recorded name, files expected in the target directory)
INTERRUPTED = [
    ("moved, record not updated", False, "same", ["akte.bin"]),
    ("copied and named, source not removed", True, "same", ["akte.bin"]),
    ("name recorded, not moved", True, None, ["akte.bin"]),
    ("name recorded, then taken by another file", True, "other", ["akte (2).bin", "akte.bin"]),
]


@pytest.mark.parametrize("case,in_staging,at_name,expected", INTERRUPTED, ids=[c[0] for c in INTERRUPTED])
def test_interrupted_completion_finishes_once(svc, link, case, in_staging, at_name, expected):
    data = os.urandom(MiB + 99)
    path = admit(svc, link["token"], "akte.bin", data)
    assert patch(svc, path, 0, data[:-1])[0] == 204
    svc.stop(sig=9)
    upload_id = path.rstrip("/").rsplit("/", 1)[1]
    root = svc.data_dir / "tus-staging"
    name = os.path.join(link["target_dir"], "akte.bin")
    other = os.urandom(100)
    if at_name:
        with open(name, "wb") as f:
            f.write(data if at_name == "same" else other)
    if in_staging:
        with open(root / upload_id, "ab") as f:
            f.write(data[-1:])
    else:
        os.unlink(root / upload_id)
    info = json.loads((root / f"{upload_id}.info").read_text())
    info["Storage"].update(PlacedPath=name, ServerChecksum=sha256(data))
    (root / f"{upload_id}.info").write_text(json.dumps(info))
    svc.start()

    status, hdrs, _ = head(svc, path)
    assert (status, hdrs["Upload-Offset"]) == (200, str(len(data)))
    assert files_below(link["target_dir"]) == expected
    mine = os.path.join(link["target_dir"], expected[0])
    assert digest(mine) == sha256(data)
    if at_name == "other":
        assert open(name, "rb").read() == other
    assert [(r[2], r[6], r[7]) for r in file_records(svc, link["id"])] == [("complete", sha256(data), 1)]
    assert staging(svc) == []
    # The record knows where its file went, so a purge takes that file and no other.
    assert placed_paths(svc, link) == [expected[0]]
    status, body = svc.json("DELETE", f"/api/v1/links/{link['id']}/files", headers=svc.auth)
    assert (status, body["deleted_files"], body["skipped_files"]) == (200, 1, 0)
    assert files_below(link["target_dir"]) == expected[1:]
