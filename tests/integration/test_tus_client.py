"""The real tus client (tus-js-client in Node) against the executable."""
import json
import os
import re
import time

import pytest

from tus_client_helpers import CLIENT_DIR, MiB, digest, entry, make_file, run_client, start_client
from tus_helpers import file_records, head, link, svc, upload_path  # noqa: F401 (fixtures)


@pytest.fixture(scope="module", autouse=True)
def client_installed():
    if not (CLIENT_DIR / "node_modules" / "tus-js-client").is_dir():
        pytest.fail("tus-js-client is missing: run `npm ci` in tests/tus-client (make integration does)")


def assert_placed(link, rel, source):
    placed = os.path.join(link["target_dir"], rel)
    assert os.path.getsize(placed) == os.path.getsize(source)
    assert digest(placed) == digest(source)


def data_size(svc, name):
    try:
        return os.path.getsize(svc.data_dir / "tus-staging" / name)
    except FileNotFoundError:  # completed meanwhile
        return 0


def staging(svc):
    return os.listdir(svc.data_dir / "tus-staging")


def test_folder_with_nested_paths(svc, link, tmp_path):
    tree = {"Ordner/a.txt": 10, "Ordner/sub/b.bin": 3 * MiB + 5, "Ordner/sub/tiefer/c.txt": 9 * MiB, "Ordner/leer.txt": 0,
            "Ordner/Über uns.md": 100}
    files = [entry(link, make_file(tmp_path / "src" / rel, size), rel) for rel, size in tree.items()]
    results = run_client(svc, files)
    assert all(r["ok"] for r in results.values()), results
    for rel in tree:
        assert_placed(link, rel, tmp_path / "src" / rel)
    records = file_records(svc, link["id"])
    assert sorted((r[0], r[2], r[7]) for r in records) == sorted((rel, "complete", 1) for rel in tree)
    assert staging(svc) == []


def test_interrupted_upload_resumes_from_the_servers_offset(svc, link, tmp_path):
    source = make_file(tmp_path / "big.bin", 20 * MiB + 3)
    first = run_client(svc, [entry(link, source, "big.bin")], abortAfter=8 * MiB)[str(source)]
    assert not first["ok"] and first["url"]
    offset = int(head(svc, upload_path(first["url"]))[1]["Upload-Offset"])
    assert 8 * MiB <= offset < source.stat().st_size
    second = run_client(svc, [entry(link, source, "big.bin", uploadUrl=first["url"])])[str(source)]
    assert second["ok"] and second["startOffset"] == offset
    assert_placed(link, "big.bin", source)


def test_upload_survives_a_killed_server(svc, link, tmp_path):
    source = make_file(tmp_path / "huge.bin", 256 * MiB)
    client = start_client(svc, [entry(link, source, "huge.bin")], options={"chunkSize": 4 * MiB})
    deadline = time.time() + 60
    while time.time() < deadline:
        sizes = [data_size(svc, n) for n in staging(svc) if re.fullmatch(r"[0-9a-f]{32}", n)]
        if sizes and sizes[0] >= 16 * MiB:
            break
        time.sleep(0.005)
    svc.stop(sig=9)
    svc.start()
    out, err = client.communicate(timeout=300)
    result = json.loads(out.splitlines()[0])
    assert result["ok"], (result, err)
    assert_placed(link, "huge.bin", source)
    assert [r[2] for r in file_records(svc, link["id"])] == ["complete"]
    assert staging(svc) == []


def test_completed_upload_is_not_sent_again(svc, link, tmp_path):
    # A client that lost the answer to its last byte resumes at the same URL: it must learn that the
    # upload is done instead of creating a second one, which would be placed as "name (2)".
    source = make_file(tmp_path / "once.bin", 3 * MiB + 7)
    first = run_client(svc, [entry(link, source, "once.bin")])[str(source)]
    assert first["ok"]
    again = run_client(svc, [entry(link, source, "once.bin", uploadUrl=first["url"])])[str(source)]
    assert again["ok"] and again["url"] == first["url"] and again["startOffset"] is None
    assert sorted(os.listdir(link["target_dir"])) == ["once.bin"]
    assert [r[2] for r in file_records(svc, link["id"])] == ["complete"]


def test_termination(svc, link, tmp_path):
    source = make_file(tmp_path / "t.bin", 20 * MiB)
    result = run_client(svc, [entry(link, source, "t.bin")], abortAfter=8 * MiB, terminate=True)[str(source)]
    assert result["url"] and result["error"] is None
    assert head(svc, upload_path(result["url"]))[0] == 404
    assert staging(svc) == []
    assert [r[2] for r in file_records(svc, link["id"])] == ["uploading"]


def test_deferred_length(svc, link, tmp_path):
    source = make_file(tmp_path / "stream.bin", 10 * MiB + 1)
    result = run_client(svc, [entry(link, source, "stream.bin", deferLength=True)])[str(source)]
    assert result["ok"], result
    assert_placed(link, "stream.bin", source)


def test_parallel_uploads_use_concatenation(svc, link, tmp_path):
    source = make_file(tmp_path / "par.bin", 30 * MiB + 7)
    options = {"parallelUploads": 3, "metadataForPartialUploads": {"token": link["token"]}}
    result = run_client(svc, [entry(link, source, "par.bin")], options=options)[str(source)]
    assert result["ok"], result
    assert_placed(link, "par.bin", source)
    assert [(r[0], r[1], r[2]) for r in file_records(svc, link["id"])] == [("par.bin", source.stat().st_size, "complete")]
    assert staging(svc) == []


def test_refusals_reach_the_client(svc, link, tmp_path):
    wrong = entry(link, make_file(tmp_path / "bad.bin", 1000), "bad.bin")
    wrong["metadata"]["checksum"] = "0" * 64
    unknown = entry(link, make_file(tmp_path / "x.bin", 10), "x.bin")
    unknown["metadata"]["token"] = "nope"
    results = run_client(svc, [wrong, unknown], concurrency=1)
    assert [(r["status"], r["body"]) for r in results.values()] == [
        (460, "ERR_CHECKSUM_MISMATCH: Die Datei kam beschädigt an und wurde verworfen. Bitte erneut hochladen.\n"),
        (404, "ERR_LINK_UNKNOWN: Upload-Link ist ungültig.\n")]
