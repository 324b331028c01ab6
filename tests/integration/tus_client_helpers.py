"""Driving the real tus client (tus-js-client in Node, tests/tus-client) against the executable."""
import hashlib
import json
import os
import subprocess

from conftest import ROOT

CLIENT_DIR = ROOT / "tests" / "tus-client"
MiB = 1 << 20


def make_file(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        remaining = size
        while remaining > 0:
            piece = os.urandom(min(remaining, 4 * MiB))
            f.write(piece)
            remaining -= len(piece)
    return path


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(4 * MiB), b""):
            h.update(block)
    return h.hexdigest()


def entry(link, path, rel, **extra):
    meta = {"token": link["token"], "filename": os.path.basename(rel), "relativePath": rel,
            "filetype": "application/octet-stream", "checksum": digest(path)}
    return {"path": str(path), "metadata": meta, **extra}


def start_client(svc, files, **extra):
    job = json.dumps({"endpoint": svc.url("/api/v1/upload/tus/"), "files": files, **extra})
    return subprocess.Popen(["node", "upload.mjs", job], cwd=CLIENT_DIR, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def results(client, timeout):
    """Waits for the client; its result lines by source path."""
    out, err = client.communicate(timeout=timeout)
    assert client.returncode == 0, err
    return {r["path"]: r for r in map(json.loads, out.splitlines())}


def run_client(svc, files, timeout=300, **extra):
    return results(start_client(svc, files, **extra), timeout)
