"""Upload links, storage overview, storage health and purging through the executable."""
import os
import re

import pytest

from identity_helpers import db_exec
from link_helpers import add_file, admin, create_link, future, past, set_storage
from tus_helpers import sha256, upload

LINK_KEYS = ["id", "created_at", "updated_at", "token", "label", "target_dir", "expires_at", "source",
             "uploader_name", "created_by_id", "self_service_code_id", "active", "note", "file_count",
             "complete_count", "expired"]


@pytest.fixture
def svc(service):
    service.auth = admin(service)
    return service


@pytest.fixture
def base(svc, tmp_path):
    path = tmp_path / "storage"
    set_storage(svc, svc.auth, path)
    return path


def test_create_link_below_base_path(svc, base):
    link = create_link(svc, svc.auth, "kunden/mueller", label="  Müller  ", note=" n ")
    assert list(link) == LINK_KEYS
    assert link["target_dir"] == str(base / "kunden" / "mueller")
    assert (base / "kunden" / "mueller").is_dir()
    assert oct((base / "kunden" / "mueller").stat().st_mode & 0o777) == oct(0o750 & ~current_umask())
    assert re.fullmatch(r"[A-Za-z0-9_-]{32}", link["token"])
    assert link["label"] == "Müller" and link["note"] == "n" and link["source"] == "manual"
    assert link["active"] is True and link["expired"] is False and link["created_by_id"] == db_exec(svc, "SELECT id FROM users WHERE username = 'admin'")[0][0]
    assert link["file_count"] == 0 and link["self_service_code_id"] is None


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("body,message", [
    ({"label": "x", "target_dir": "a"}, "Das Ablaufdatum muss in der Zukunft liegen."),
    ({"label": "x", "target_dir": "a", "expires_at": past()}, "Das Ablaufdatum muss in der Zukunft liegen."),
    ({"label": "   ", "target_dir": "a", "expires_at": past()}, "Bitte eine Bezeichnung angeben."),
    ({"label": "x", "target_dir": "../a", "expires_at": past()}, "Der Pfad darf das Basisverzeichnis {base} nicht verlassen."),
    ({"label": "x", "target_dir": ".", "expires_at": future()}, "Bitte einen Unterordner angeben, nicht das Basisverzeichnis selbst."),
    ({"label": "x", "target_dir": "", "expires_at": future()}, "Bitte ein Verzeichnis angeben — es wird unterhalb von {base} angelegt."),
])
def test_create_link_rejections(svc, base, body, message):
    status, out = svc.json("POST", "/api/v1/links", body, svc.auth)
    assert (status, out) == (422, {"error": message.format(base=base)})
    assert db_exec(svc, "SELECT COUNT(*) FROM upload_links") == [(0,)]


def test_without_base_path_only_absolute_targets(svc, tmp_path):
    status, out = svc.json("POST", "/api/v1/links", {"label": "x", "target_dir": "daten/x", "expires_at": future()}, svc.auth)
    assert (status, out) == (422, {"error": "Das Zielverzeichnis muss ein absoluter Pfad sein, z. B. /daten/uploads/kunde."})
    link = create_link(svc, svc.auth, str(tmp_path / "abs") + "/")
    assert link["target_dir"] == str(tmp_path / "abs") and (tmp_path / "abs").is_dir()


CONTROL_CHARACTERS = ["\u0000", "\n", "\u001f", "\u007f", "\u0085"]
CONTROL_REFUSAL = {"error": "Das Zielverzeichnis darf keine Steuerzeichen enthalten."}


@pytest.mark.parametrize("char", CONTROL_CHARACTERS, ids=ascii)
def test_target_dir_with_a_control_character_is_refused_and_creates_nothing(svc, tmp_path, char):
    # Without a base path the absolute target is taken as typed.
    absolute = str(tmp_path / "abs") + char + "x"
    status, out = svc.json("POST", "/api/v1/links", {"label": "x", "target_dir": absolute, "expires_at": future()},
                           svc.auth)
    assert (status, out) == (422, CONTROL_REFUSAL)
    assert not (tmp_path / "abs").exists()

    base = tmp_path / "storage"
    set_storage(svc, svc.auth, base)
    for target in ("kunde" + char + "x", "kunde/x" + char + "y/z"):
        body = {"label": "x", "target_dir": target, "expires_at": future()}
        status, out = svc.json("POST", "/api/v1/links", body, svc.auth)
        assert (status, out) == (422, CONTROL_REFUSAL), ascii(target)
        status, out = svc.json("POST", "/api/v1/links", body, {**svc.auth, "Accept-Language": "en"})
        assert (status, out) == (422, {"error": "The target directory must not contain control characters."})
    assert list(base.iterdir()) == []
    assert db_exec(svc, "SELECT COUNT(*) FROM upload_links") == [(0,)]


def test_white_space_around_a_target_dir_is_trimmed_not_refused(svc, base):
    link = create_link(svc, svc.auth, "\n\tkunde/x \r\n")
    assert link["target_dir"] == str(base / "kunde" / "x")


@pytest.mark.parametrize("expires_at", [
    "2999-01-01T00:00:00Z",
    "2262-04-11T23:47:16.854775808Z",
    "2999-06-30T23:30:00.5+02:00",
    "9999-12-31T23:59:59.999999999Z",
])
def test_expiry_far_ahead_is_kept_exactly(svc, base, expires_at):
    link = create_link(svc, svc.auth, "fern", expires_at=expires_at)
    assert link["expires_at"] == expires_at and link["expired"] is False
    status, got = svc.json("GET", f"/api/v1/links/{link['id']}", headers=svc.auth)
    assert status == 200 and got["expires_at"] == expires_at and got["expired"] is False
    status, info = svc.json("GET", f"/api/v1/upload/{link['token']}")
    assert (status, info["expires_at"]) == (200, expires_at)


@pytest.mark.parametrize("expires_at,status,message", [
    ("0001-01-01T00:00:00Z", 422, "Das Ablaufdatum muss in der Zukunft liegen."),
    ("0000-12-31T23:59:59Z", 400, "ungültiger Request-Body"),
    ("10000-01-01T00:00:00Z", 400, "ungültiger Request-Body"),
    ("0001-01-01T00:30:00+01:00", 400, "ungültiger Request-Body"),  # the year 0000 in UTC
    ("9999-12-31T23:30:00-01:00", 400, "ungültiger Request-Body"),  # the year 10000 in UTC
])
def test_expiry_outside_the_years_0001_to_9999(svc, base, expires_at, status, message):
    got = svc.json("POST", "/api/v1/links", {"label": "x", "target_dir": "a", "expires_at": expires_at}, svc.auth)
    assert got == (status, {"error": message})
    assert db_exec(svc, "SELECT COUNT(*) FROM upload_links") == [(0,)]


def test_unreadable_body_and_ids(svc, base):
    status, _, raw = svc.request("POST", "/api/v1/links", b"{", {"Content-Type": "application/json", **svc.auth})
    assert status == 400 and "ungültiger Request-Body" in raw.decode()
    assert svc.json("GET", "/api/v1/links/abc", headers=svc.auth) == (400, {"error": "ungültige ID"})
    for method, path in [("GET", "/api/v1/links/999999"), ("GET", "/api/v1/links/999999/files"),
                         ("DELETE", "/api/v1/links/999999"), ("DELETE", "/api/v1/links/999999/files")]:
        assert svc.json(method, path, headers=svc.auth) == (404, {"error": "nicht gefunden"}), path
    assert svc.json("PUT", "/api/v1/links/999999/active", {"active": True}, svc.auth) == (404, {"error": "nicht gefunden"})


def test_list_get_files_setactive_delete(svc, base):
    assert svc.json("GET", "/api/v1/links", headers=svc.auth) == (200, {"links": [], "storage_base_path": str(base)})
    first = create_link(svc, svc.auth, "a")
    second = create_link(svc, svc.auth, "b")
    add_file(svc, first["id"], "x.txt", status="complete")
    add_file(svc, first["id"], "y.txt", status="uploading")
    status, body = svc.json("GET", "/api/v1/links", headers=svc.auth)
    assert status == 200 and [l["id"] for l in body["links"]] == [second["id"], first["id"]]
    assert (body["links"][1]["file_count"], body["links"][1]["complete_count"]) == (2, 1)
    assert (body["links"][0]["file_count"], body["links"][0]["complete_count"]) == (0, 0)

    status, got = svc.json("GET", f"/api/v1/links/{first['id']}", headers=svc.auth)
    assert status == 200 and got["token"] == first["token"] and got["file_count"] == 0
    status, files = svc.json("GET", f"/api/v1/links/{first['id']}/files", headers=svc.auth)
    assert status == 200 and [f["relative_path"] for f in files] == ["x.txt", "y.txt"]
    assert list(files[0]) == ["id", "created_at", "updated_at", "upload_link_id", "relative_path", "size", "status",
                              "tus_id", "completed_at", "checksum", "server_checksum", "checksum_verified", "placed_path"]
    assert svc.json("GET", f"/api/v1/links/{second['id']}/files", headers=svc.auth) == (200, [])

    status, off = svc.json("PUT", f"/api/v1/links/{first['id']}/active", {"active": False}, svc.auth)
    assert status == 200 and off["active"] is False and "public_base_url" not in off
    assert svc.json("GET", f"/api/v1/upload/{first['token']}") == (403, {"error": "Dieser Upload-Link wurde deaktiviert."})
    status, on = svc.json("PUT", f"/api/v1/links/{first['id']}/active", {"active": True}, svc.auth)
    assert status == 200 and on["active"] is True
    assert svc.json("GET", f"/api/v1/upload/{first['token']}")[0] == 200

    assert svc.request("DELETE", f"/api/v1/links/{first['id']}", headers=svc.auth)[0] == 204
    assert svc.json("DELETE", f"/api/v1/links/{first['id']}", headers=svc.auth) == (404, {"error": "nicht gefunden"})
    assert db_exec(svc, "SELECT COUNT(*) FROM uploaded_files") == [(0,)]
    assert (base / "a").is_dir()


def test_public_base_url_is_shown(service_factory, tmp_path):
    svc = service_factory(config={"public_base_url": "https://up.example.org"})
    auth = admin(svc)
    link = create_link(svc, auth, str(tmp_path / "t"))
    assert link["public_base_url"] == "https://up.example.org"
    status, body = svc.json("GET", "/api/v1/links", headers=auth)
    assert list(body) == ["links", "storage_base_path", "public_base_url"]
    assert body["links"][0]["public_base_url"] == "https://up.example.org"


def test_links_need_permission(svc):
    assert svc.json("GET", "/api/v1/links") == (401, {"error": "Anmeldung erforderlich"})


def test_storage_overview_on_real_directory(svc, base):
    status, report = svc.json("GET", "/api/v1/security/storage", headers=svc.auth)
    assert status == 200
    assert list(report) == ["path", "available", "total_bytes", "free_bytes", "used_bytes", "used_percent",
                            "uploads_bytes", "uploads_files", "staging_uploads", "staging_bytes", "staging_oldest",
                            "upload_expiry_hours"]
    st = os.statvfs(base)
    assert report["path"] == str(base) and report["available"] is True
    assert report["total_bytes"] == st.f_frsize * st.f_blocks
    assert report["used_bytes"] == report["total_bytes"] - report["free_bytes"]
    assert 0 <= report["used_percent"] <= 100
    link = create_link(svc, svc.auth, "k")
    add_file(svc, link["id"], "a", status="complete", size=100)
    add_file(svc, link["id"], "b", status="corrupt", size=7)
    _, report = svc.json("GET", "/api/v1/security/storage", headers=svc.auth)
    assert (report["uploads_bytes"], report["uploads_files"]) == (100, 1)


def test_storage_overview_without_and_with_missing_base(svc, base):
    base.rmdir()
    _, report = svc.json("GET", "/api/v1/security/storage", headers=svc.auth)
    assert report["available"] is False
    assert report["error"] == f"diskinfo: {base}: no such file or directory"


def test_storage_health(svc, tmp_path):
    assert svc.json("GET", "/api/v1/health/storage") == (200, {"status": "ok", "pfad": ""})
    base = tmp_path / "st"
    set_storage(svc, svc.auth, base)
    assert svc.json("GET", "/api/v1/health/storage") == (200, {"status": "ok", "pfad": str(base)})
    assert [p for p in os.listdir(base) if p.startswith(".health-")] == []
    base.rmdir()
    base.write_text("not a dir")
    status, body = svc.json("GET", "/api/v1/health/storage")
    assert (status, body) == (503, {"status": "gestört", "pfad": str(base), "fehler": "ist kein Verzeichnis"})
    base.unlink()
    status, body = svc.json("GET", "/api/v1/health/storage")
    assert status == 503 and body["fehler"].startswith("nicht erreichbar: ")


def test_purge_deletes_recorded_files_only_below_the_target(svc, base, tmp_path):
    link = create_link(svc, svc.auth, "kunde")
    target = base / "kunde"
    (target / "sub" / "deep").mkdir(parents=True)
    (target / "sub" / "deep" / "a.txt").write_bytes(b"12345")
    (target / "b.txt").write_bytes(b"123")
    (target / "keep.txt").write_bytes(b"k")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_bytes(b"secret")
    (outside / "victim.txt").write_bytes(b"victim")
    # Planted links: a directory link and a file link, both pointing out of the target directory.
    os.symlink(outside, target / "escape")
    os.symlink(outside / "victim.txt", target / "victim.txt")
    # Records from before placed paths were kept: their files go when the content is theirs.
    sums = {"sub/deep/a.txt": sha256(b"12345"), "b.txt": sha256(b"123"), "escape/secret.txt": sha256(b"secret"),
            "victim.txt": sha256(b"victim"), "../outside/secret.txt": sha256(b"secret"), "gone.txt": sha256(b"")}
    for rel in ["sub/deep/a.txt", "b.txt", "b.txt", "escape/secret.txt", "victim.txt", "../outside/secret.txt", "gone.txt"]:
        add_file(svc, link["id"], rel, checksum=sums[rel], verified=True)
    status, body = svc.json("DELETE", f"/api/v1/links/{link['id']}/files", headers=svc.auth)
    assert (status, body) == (200, {"deleted_files": 2, "deleted_bytes": 8, "skipped_files": 0})
    assert (outside / "secret.txt").read_bytes() == b"secret"
    assert (outside / "victim.txt").read_bytes() == b"victim"
    assert (target / "keep.txt").exists() and not (target / "b.txt").exists()
    assert not (target / "sub").exists()
    assert db_exec(svc, "SELECT COUNT(*) FROM uploaded_files") == [(0,)]
    assert svc.json("GET", f"/api/v1/links/{link['id']}", headers=svc.auth)[0] == 200


def test_purge_deletes_the_files_placed_for_the_link_and_no_other(svc, base):
    first = create_link(svc, svc.auth, "gemeinsam", label="A")
    second = create_link(svc, svc.auth, "gemeinsam", label="B")
    target = base / "gemeinsam"
    assert upload(svc, second["token"], "doc.txt", b"B's document")[1][0] == 204
    assert upload(svc, first["token"], "doc.txt", b"A's document")[1][0] == 204
    status, files = svc.json("GET", f"/api/v1/links/{first['id']}/files", headers=svc.auth)
    assert [(f["relative_path"], f["placed_path"]) for f in files] == [("doc.txt", "doc (2).txt")]
    # A record from before placed paths were kept, whose name now holds another link's file.
    add_file(svc, first["id"], "doc.txt", checksum=sha256(b"A's older document"), verified=True)
    status, body = svc.json("DELETE", f"/api/v1/links/{first['id']}/files", headers=svc.auth)
    assert (status, body) == (200, {"deleted_files": 1, "deleted_bytes": len(b"A's document"), "skipped_files": 1})
    assert sorted(os.listdir(target)) == ["doc.txt"]
    assert (target / "doc.txt").read_bytes() == b"B's document"
