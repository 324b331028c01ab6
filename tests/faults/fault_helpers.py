"""Shared pieces of the fault tests: files, digests, the real tus client, checks of disk against records."""
import hashlib
import json
import os
import sqlite3
import subprocess
from pathlib import Path

CLIENT_DIR = Path(__file__).resolve().parents[1] / "tus-client"
MiB = 1 << 20


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(4 * MiB), b""):
            h.update(block)
    return h.hexdigest()


def make_file(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(os.urandom(size))
    return path


def entry(link, path, rel):
    meta = {"token": link["token"], "filename": os.path.basename(rel), "relativePath": rel,
            "filetype": "application/octet-stream", "checksum": digest(path)}
    return {"path": str(path), "metadata": meta}


def start_client(svc, files, **extra):
    job = json.dumps({"endpoint": svc.url("/api/v1/upload/tus/"), "files": files, **extra})
    return subprocess.Popen(["node", "upload.mjs", job], cwd=CLIENT_DIR, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def results(client, timeout):
    out, err = client.communicate(timeout=timeout)
    assert client.returncode == 0, err
    return {r["path"]: r for r in map(json.loads, out.splitlines())}


def files_below(root):
    """Every file below root, as paths relative to it."""
    root = Path(root)
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def staging(svc, staging_dir=None):
    return sorted(os.listdir(staging_dir or svc.data_dir / "tus-staging"))


def integrity(svc):
    con = sqlite3.connect(str(svc.data_dir / "app.db"), timeout=10)
    try:
        return con.execute("PRAGMA integrity_check").fetchall()
    finally:
        con.close()
