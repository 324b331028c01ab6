"""Self-service codes, the public start page and the public link view through the executable."""
import concurrent.futures
import datetime
import threading

import pytest

from identity_helpers import db_exec
from link_helpers import add_file, admin, create_link, future, past, put_settings, set_storage


@pytest.fixture
def svc(service, tmp_path):
    service.auth = admin(service)
    service.base = tmp_path / "storage"
    set_storage(service, service.auth, service.base)
    return service


def create_code(svc, **changes):
    body = {"label": "Messe", "password": "geheim-123", "base_target_dir": "messe", "link_ttl_hours": 0,
            "active": True, "expires_at": None}
    body.update(changes)
    return svc.json("POST", "/api/v1/self-service-codes", body, svc.auth)


def events(svc, kind):
    return db_exec(svc, "SELECT ip, detail FROM security_events WHERE kind = ?", (kind,))


def test_start_mints_a_link_into_a_dated_folder(svc):
    status, code = create_code(svc)
    assert status == 201, code
    assert code["link_ttl_hours"] == 24 and "password" not in code and "password_hash" not in code
    status, started = svc.json("POST", "/api/v1/self-service/start", {"name": "  Anna Müller ", "password": "geheim-123"})
    assert status == 201, started
    assert list(started) == ["token", "label", "expires_at"] and started["label"] == "Anna Müller (Messe)"
    today = datetime.date.today().isoformat()
    folder = svc.base / "messe" / f"anna-müller-{today}"
    assert folder.is_dir()
    expires = datetime.datetime.fromisoformat(started["expires_at"])
    remaining = expires - datetime.datetime.now(datetime.timezone.utc)
    assert datetime.timedelta(hours=23, minutes=59) < remaining <= datetime.timedelta(hours=24)
    status, info = svc.json("GET", f"/api/v1/upload/{started['token']}")
    assert (status, info["uploader_name"], info["self_service"], info["files"]) == (200, "Anna Müller", True, [])
    _, links = svc.json("GET", "/api/v1/links", headers=svc.auth)
    link = links["links"][0]
    assert (link["source"], link["self_service_code_id"], link["target_dir"]) == ("self_service", code["id"], str(folder))


@pytest.mark.parametrize("body,status,message,recorded", [
    ({"name": "Max", "password": "falsch-falsch"}, 401, "Name oder Passwort ist ungültig.", 1),
    ({"name": "Max", "password": ""}, 401, "Name oder Passwort ist ungültig.", 1),
    ({"name": "  ", "password": "geheim-123"}, 422, "Bitte einen Namen angeben.", 0),
])
def test_start_refusals(svc, body, status, message, recorded):
    create_code(svc)
    assert svc.json("POST", "/api/v1/self-service/start", body) == (status, {"error": message})
    assert events(svc, "bad_password") == [("127.0.0.1", "falsches passwort auf der startseite")] * recorded


def test_start_with_inactive_code_and_punctuation_name(svc):
    create_code(svc, active=False, password="inaktiv-pw")
    assert svc.json("POST", "/api/v1/self-service/start", {"name": "Max", "password": "inaktiv-pw"})[0] == 401
    create_code(svc, label="Offen", base_target_dir="offen")
    status, started = svc.json("POST", "/api/v1/self-service/start", {"name": "!!!", "password": "geheim-123"})
    assert status == 201, started
    assert (svc.base / "offen" / f"upload-{datetime.date.today().isoformat()}").is_dir()


def start(svc, name="Anna Müller", password="geheim-123"):
    return svc.json("POST", "/api/v1/self-service/start", {"name": name, "password": password})


def test_the_same_visitor_gets_the_same_link_that_day(svc):
    create_code(svc)
    status, first = start(svc)
    assert status == 201, first
    assert start(svc, name="\t Anna Müller  ") == (200, first)
    assert len(db_exec(svc, "SELECT id FROM upload_links")) == 1


@pytest.mark.parametrize("other", [
    {"name": "Berta"},
    {"name": "anna müller"},  # the same folder, but another name
    {"password": "zweites-pw"},  # another code with the same base directory
], ids=["other name", "other spelling", "other code"])
def test_another_visitor_or_code_gets_a_link_of_its_own(svc, other):
    create_code(svc)
    create_code(svc, label="Zweiter Eingang", password="zweites-pw")
    status, first = start(svc)
    assert status == 201, first
    status, second = start(svc, **other)
    assert status == 201, second
    assert second["token"] != first["token"]
    assert start(svc, **other) == (200, second)
    assert start(svc) == (200, first)


def expire(svc, link, code):
    db_exec(svc, "UPDATE upload_links SET expires_at = '2020-01-01 00:00:00+00:00' WHERE token = ?", (link["token"],))


def switch_off(svc, link, code):
    link_id = db_exec(svc, "SELECT id FROM upload_links WHERE token = ?", (link["token"],))[0][0]
    assert svc.json("PUT", f"/api/v1/links/{link_id}/active", {"active": False}, svc.auth)[0] == 200


def move_code(svc, link, code):
    body = {"label": "", "password": "", "base_target_dir": "messe-neu", "link_ttl_hours": 0, "active": True,
            "expires_at": None}
    assert svc.json("PUT", f"/api/v1/self-service-codes/{code['id']}", body, svc.auth)[0] == 200


@pytest.mark.parametrize("change", [expire, switch_off, move_code])
def test_an_earlier_link_that_no_longer_fits_is_not_reused(svc, change):
    _, code = create_code(svc)
    status, first = start(svc)
    assert status == 201, first
    change(svc, first, code)
    status, second = start(svc)
    assert status == 201, second
    assert second["token"] != first["token"]
    assert start(svc) == (200, second)


def test_concurrent_starts_with_the_same_name_all_succeed(svc):
    create_code(svc)
    barrier = threading.Barrier(4)

    def racer(_):
        barrier.wait()
        return start(svc)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        answers = list(pool.map(racer, range(4)))
    assert {status for status, _ in answers} <= {200, 201} and 201 in {status for status, _ in answers}, answers
    oldest = db_exec(svc, "SELECT token FROM upload_links ORDER BY id LIMIT 1")[0][0]
    assert oldest in {body["token"] for _, body in answers}
    status, later = start(svc)
    assert (status, later["token"]) == (200, oldest)


def test_code_management(svc):
    assert svc.json("GET", "/api/v1/self-service-codes", headers=svc.auth) == (
        200, {"codes": [], "storage_base_path": str(svc.base)})
    assert create_code(svc, password="1234567") == (422, {"error": "Das Passwort muss mindestens 8 Zeichen lang sein."})
    status, code = create_code(svc, password="12345678", expires_at=future(), link_ttl_hours=5)
    assert status == 201
    status, updated = svc.json("PUT", f"/api/v1/self-service-codes/{code['id']}",
                               {"label": "", "password": "", "base_target_dir": "", "link_ttl_hours": 0,
                                "active": True, "expires_at": None}, svc.auth)
    assert status == 200
    assert (updated["label"], updated["link_ttl_hours"], updated["expires_at"]) == ("Messe", 5, None)
    assert svc.json("POST", "/api/v1/self-service/start", {"name": "A", "password": "12345678"})[0] == 201
    for method in ("PUT", "DELETE"):
        assert svc.json(method, "/api/v1/self-service-codes/999", {} if method == "PUT" else None, svc.auth) == (
            404, {"error": "nicht gefunden"})
    assert svc.json("PUT", "/api/v1/self-service-codes/x", {}, svc.auth) == (400, {"error": "ungültige ID"})
    assert svc.request("DELETE", f"/api/v1/self-service-codes/{code['id']}", headers=svc.auth)[0] == 204
    assert svc.json("GET", "/api/v1/self-service-codes") == (401, {"error": "Anmeldung erforderlich"})


@pytest.mark.parametrize("char", ["\u0000", "\n", "\u001f", "\u007f"], ids=ascii)
def test_code_base_dir_with_a_control_character_is_refused(svc, char):
    refusal = (422, {"error": "Das Zielverzeichnis darf keine Steuerzeichen enthalten."})
    assert create_code(svc, base_target_dir="messe" + char + "x") == refusal
    assert db_exec(svc, "SELECT COUNT(*) FROM self_service_codes") == [(0,)]

    status, code = create_code(svc)
    assert status == 201, code
    body = {"label": "", "password": "", "base_target_dir": "neu" + char + "x", "link_ttl_hours": 0, "active": True,
            "expires_at": None}
    assert svc.json("PUT", f"/api/v1/self-service-codes/{code['id']}", body, svc.auth) == refusal
    assert db_exec(svc, "SELECT base_target_dir FROM self_service_codes") == [(code["base_target_dir"],)]
    assert sorted(p.name for p in svc.base.iterdir()) == ["messe"]


def test_code_expiry_far_ahead_and_far_back_is_kept_exactly(svc):
    status, late = create_code(svc, label="Spät", password="spaet-1234", base_target_dir="spaet",
                               expires_at="2999-01-01T00:00:00Z")
    assert status == 201 and late["expires_at"] == "2999-01-01T00:00:00Z"
    status, early = create_code(svc, label="Früh", password="frueh-1234", base_target_dir="frueh",
                                expires_at="0001-01-01T00:00:00Z")
    assert status == 201 and early["expires_at"] == "0001-01-01T00:00:00Z"
    status, listed = svc.json("GET", "/api/v1/self-service-codes", headers=svc.auth)
    assert status == 200
    assert sorted(c["expires_at"] for c in listed["codes"]) == ["0001-01-01T00:00:00Z", "2999-01-01T00:00:00Z"]

    # The code of 2999 still admits visitors, the one that ended in the year 1 does not.
    status, started = svc.json("POST", "/api/v1/self-service/start", {"name": "Anna", "password": "spaet-1234"})
    assert status == 201, started
    assert svc.json("POST", "/api/v1/self-service/start", {"name": "Anna", "password": "frueh-1234"})[0] == 401

    body = {"label": "", "password": "", "base_target_dir": "", "link_ttl_hours": 0, "active": True,
            "expires_at": "9999-12-31T23:59:59.999999999Z"}
    status, updated = svc.json("PUT", f"/api/v1/self-service-codes/{early['id']}", body, svc.auth)
    assert (status, updated["expires_at"]) == (200, "9999-12-31T23:59:59.999999999Z")
    body["expires_at"] = "0000-01-01T00:00:00Z"
    assert svc.json("PUT", f"/api/v1/self-service-codes/{early['id']}", body, svc.auth) == (
        400, {"error": "ungültiger Request-Body"})
    assert db_exec(svc, "SELECT expires_at FROM self_service_codes WHERE id = ?", (early["id"],)) == [
        ("9999-12-31 23:59:59.999999999+00:00",)]


def test_a_link_lifetime_past_the_year_9999_ends_there(svc):
    status, code = create_code(svc, link_ttl_hours=2**62)
    assert status == 201, code
    status, started = svc.json("POST", "/api/v1/self-service/start", {"name": "Anna", "password": "geheim-123"})
    assert status == 201, started
    assert started["expires_at"].startswith("9999-12-31T"), started["expires_at"]
    status, info = svc.json("GET", f"/api/v1/upload/{started['token']}")
    assert (status, info["expires_at"]) == (200, started["expires_at"])


def test_link_info_names_the_current_size_limit(svc):
    link = create_link(svc, svc.auth, "k", label="Kunde")
    url = f"/api/v1/upload/{link['token']}"
    assert svc.json("GET", url)[1]["max_upload_bytes"] == 0
    # A change of the setting shows at once, also in the answer a recent lookup of the link serves.
    put_settings(svc, svc.auth, max_upload_bytes=5 * 2**40)
    assert svc.json("GET", url)[1]["max_upload_bytes"] == 5 * 2**40
    put_settings(svc, svc.auth, max_upload_bytes=1000)
    assert svc.json("GET", url)[1]["max_upload_bytes"] == 1000


def test_link_info_states_and_link_guess(svc):
    link = create_link(svc, svc.auth, "k", label="Kunde")
    add_file(svc, link["id"], "a.txt", status="complete", size=3, checksum="abc", verified=True,
             created="2026-01-01 00:00:00+00:00")
    add_file(svc, link["id"], "b.txt", status="corrupt", size=4, checksum="def", created="2026-01-02 00:00:00+00:00")
    add_file(svc, link["id"], "c.txt", status="uploading", size=5, created="2026-01-03 00:00:00+00:00")
    status, info = svc.json("GET", f"/api/v1/upload/{link['token']}")
    assert status == 200 and list(info) == [
        "label", "uploader_name", "expires_at", "self_service", "files", "max_upload_bytes"]
    assert info["self_service"] is False
    assert [(f["relative_path"], f["status"], f["verified"]) for f in info["files"]] == [
        ("a.txt", "complete", True), ("b.txt", "corrupt", False), ("c.txt", "uploading", False)]
    assert list(info["files"][0]) == ["relative_path", "size", "status", "completed_at", "checksum", "verified"]
    assert info["files"][2]["completed_at"] is None

    assert svc.json("GET", "/api/v1/upload/" + "A" * 32) == (404, {"error": "nicht gefunden"})
    assert events(svc, "link_guess") == [("127.0.0.1", "zugriff auf unbekannten upload-link")]

    db_exec(svc, "UPDATE upload_links SET expires_at = '2020-01-01 00:00:00+00:00' WHERE id = ?", (link["id"],))
    assert svc.json("GET", f"/api/v1/upload/{link['token']}") == (410, {"error": "Dieser Upload-Link ist abgelaufen."})
    db_exec(svc, "UPDATE upload_links SET active = 0 WHERE id = ?", (link["id"],))
    assert svc.json("GET", f"/api/v1/upload/{link['token']}") == (403, {"error": "Dieser Upload-Link wurde deaktiviert."})
    assert len(events(svc, "link_guess")) == 1
