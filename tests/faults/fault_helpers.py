"""Shared pieces of the fault tests: the real tus client, checks of disk against records."""
import os
import sqlite3
from pathlib import Path

from tus_client_helpers import MiB, digest, entry, make_file, results, start_client  # noqa: F401 (re-exported)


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
