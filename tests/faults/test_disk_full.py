"""Staging and storage on small file systems: a full disk is refused clearly and the upload resumes later."""
import os
import subprocess

import pytest

from fault_helpers import MiB, digest, entry, files_below, make_file, results, staging, start_client
from link_helpers import admin, create_link, set_storage
from tus_helpers import admit, file_records, head, patch, send, sha256

CHUNK = 256 * 1024  # one server read buffer: the refused PATCH has no unread body left


@pytest.fixture
def small_fs(tmp_path):
    """Mounts 16 MiB file systems on demand and always unmounts them again."""
    mounted = []

    def mount(name):
        d = tmp_path / name
        d.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0755", "tmpfs", str(d)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"cannot mount a small file system here: {done.stderr.strip()}")
        mounted.append(d)
        return d

    yield mount
    for d in reversed(mounted):
        subprocess.run(["umount", "-l", str(d)], check=False)


def fill(fs, leave):
    """Occupies the file system so that about `leave` bytes stay free."""
    st = os.statvfs(fs)
    filler = fs / "filler"
    with open(filler, "wb") as f:
        f.write(b"\0" * max(0, st.f_bavail * st.f_frsize - leave))
    return filler


# (layout, where the small file system is, where the refusal comes)
LAYOUTS = [
    ("staging and storage on one small file system", "shared", "patch"),
    ("only staging on a small file system", "staging", "patch"),
    ("only storage on a small file system", "storage", "completion"),
]


@pytest.mark.parametrize("layout,small,refused_at", LAYOUTS, ids=[l[1] for l in LAYOUTS])
def test_full_disk_is_refused_and_the_upload_resumes(small_fs, service_factory, tmp_path, layout, small, refused_at):
    fs = small_fs("small")
    config = {}
    if small in ("shared", "staging"):
        config["tus_staging_dir"] = str(fs / "staging")
    storage = fs / "storage" if small in ("shared", "storage") else tmp_path / "storage"
    svc = service_factory(config=config)
    auth = admin(svc)
    set_storage(svc, auth, storage)
    link = create_link(svc, auth, "kunde")
    staging_dir = config.get("tus_staging_dir", svc.data_dir / "tus-staging")

    data = os.urandom(8 * MiB + 123)
    path = admit(svc, link["token"], "gross.bin", data)
    filler = fill(fs, 4 * MiB)
    status, _, body = send(svc, path, data, chunk=CHUNK)
    assert status == 507, (status, body)
    assert body.decode().startswith("ERR_STORAGE_FULL: "), body

    # Nothing partial reaches the target directory; the offset is exactly what staging holds.
    assert files_below(link["target_dir"]) == []
    status, hdrs, _ = head(svc, path)
    stored = os.path.getsize(os.path.join(staging_dir, path.rstrip("/").rsplit("/", 1)[1]))
    if refused_at == "patch":
        assert (status, int(hdrs["Upload-Offset"])) == (200, stored)
        assert stored < len(data)
    else:
        # The completion is tried again on HEAD and refused the same way while the disk is full.
        assert status == 507 and stored == len(data)
        assert files_below(link["target_dir"]) == []
    # Other requests keep working.
    assert svc.json("GET", "/api/v1/links", headers=auth)[0] == 200
    assert [r[2] for r in file_records(svc, link["id"])] == ["uploading"]

    filler.unlink()
    status, hdrs, _ = head(svc, path)
    assert status == 200
    offset = int(hdrs["Upload-Offset"])
    if offset < len(data):
        status, hdrs, body = resume(svc, path, data, offset)
        assert status == 204, (status, body)
    assert files_below(link["target_dir"]) == ["gross.bin"]
    assert digest(os.path.join(link["target_dir"], "gross.bin")) == sha256(data)
    assert [(r[2], r[7]) for r in file_records(svc, link["id"])] == [("complete", 1)]
    assert staging(svc, staging_dir) == []


def resume(svc, path, data, offset):
    """PATCHes the rest from offset in chunks; returns the last answer."""
    result = None
    while offset < len(data):
        piece = data[offset:offset + CHUNK]
        result = patch(svc, path, offset, piece)
        if result[0] != 204:
            return result
        offset += len(piece)
    return result


def test_real_client_waits_out_a_full_disk(small_fs, service_factory, tmp_path):
    fs = small_fs("small")
    svc = service_factory(config={"tus_staging_dir": str(fs / "staging")})
    auth = admin(svc)
    set_storage(svc, auth, fs / "storage")
    link = create_link(svc, auth, "kunde")
    source = make_file(tmp_path / "src" / "film.bin", 8 * MiB + 1)
    filler = fill(fs, 4 * MiB)
    client = start_client(svc, [entry(link, source, "film.bin")],
                          options={"chunkSize": MiB, "retryDelays": [500] * 60})
    svc.wait_for_output("could not write upload data", timeout=30)
    assert files_below(link["target_dir"]) == []
    filler.unlink()
    done = results(client, timeout=120)
    assert [r["ok"] for r in done.values()] == [True], done
    assert files_below(link["target_dir"]) == ["film.bin"]
    assert digest(os.path.join(link["target_dir"], "film.bin")) == digest(source)
    # The same upload went on: one record, complete and verified.
    assert [(r[2], r[7]) for r in file_records(svc, link["id"])] == [("complete", 1)]
    assert staging(svc, fs / "staging") == []
