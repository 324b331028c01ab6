"""Changing a link's label, note and expiry through PUT /api/v1/links/:id."""
from datetime import datetime

import pytest

from identity_helpers import bearer, create_user, db_exec, login
from link_helpers import admin, create_link, future, past, set_storage


@pytest.fixture
def svc(service, tmp_path):
    service.auth = admin(service)
    set_storage(service, service.auth, tmp_path / "storage")
    return service


@pytest.fixture
def link(svc):
    return create_link(svc, svc.auth, "kunde", label="Kunde", note="alt")


def stored(svc, link_id):
    return db_exec(svc, "SELECT label, note, expires_at, target_dir, token, active FROM upload_links WHERE id = ?",
                   (link_id,))[0]


def test_changes_label_note_and_expiry_and_keeps_the_rest(svc, link):
    new_expiry = future(24 * 30)
    status, out = svc.json("PUT", f"/api/v1/links/{link['id']}",
                           {"label": "  Kunde B  ", "note": " neu ", "expires_at": new_expiry}, svc.auth)
    assert status == 200, out
    assert (out["label"], out["note"], out["expired"]) == ("Kunde B", "neu", False)
    assert (out["id"], out["token"], out["target_dir"], out["active"]) == (
        link["id"], link["token"], link["target_dir"], True)
    assert datetime.fromisoformat(out["expires_at"]) == datetime.fromisoformat(new_expiry)
    assert datetime.fromisoformat(out["updated_at"]) > datetime.fromisoformat(link["updated_at"])
    assert svc.json("GET", f"/api/v1/links/{link['id']}", headers=svc.auth)[1]["expires_at"] == out["expires_at"]


@pytest.mark.parametrize("body,changed", [
    ({"note": "nur die Notiz"}, {"note": "nur die Notiz"}),
    ({"label": "Nur der Name", "note": None}, {"label": "Nur der Name"}),
    ({"note": ""}, {"note": ""}),
    ({}, {}),
])
def test_fields_missing_from_the_body_keep_their_value(svc, link, body, changed):
    status, out = svc.json("PUT", f"/api/v1/links/{link['id']}", body, svc.auth)
    assert status == 200, out
    want = {"label": link["label"], "note": link["note"], "expires_at": link["expires_at"]}
    want.update(changed)
    assert {k: out[k] for k in want} == want


def test_an_expired_link_keeps_its_date_while_its_label_changes_and_works_again_when_extended(svc, link):
    db_exec(svc, "UPDATE upload_links SET expires_at = '2020-01-01 00:00:00+00:00' WHERE id = ?", (link["id"],))
    status, out = svc.json("PUT", f"/api/v1/links/{link['id']}", {"label": "Archiv"}, svc.auth)
    assert (status, out["label"], out["expired"]) == (200, "Archiv", True)
    assert svc.json("GET", f"/api/v1/upload/{link['token']}")[0] == 410

    status, out = svc.json("PUT", f"/api/v1/links/{link['id']}", {"expires_at": future()}, svc.auth)
    assert (status, out["expired"]) == (200, False)
    assert svc.json("GET", f"/api/v1/upload/{link['token']}")[0] == 200


@pytest.mark.parametrize("body,language,status,message", [
    ({"label": "   "}, "de", 422, "Bitte eine Bezeichnung angeben."),
    ({"label": "", "expires_at": past()}, "en", 422, "Bitte eine Bezeichnung angeben."),
    ({"expires_at": past()}, "de", 422, "Das Ablaufdatum muss in der Zukunft liegen."),
    ({"expires_at": past()}, "en", 422, "The expiry date must be in the future."),
    ({"label": 5}, "de", 400, "ungültiger Request-Body"),
    ({"note": ["x"]}, "de", 400, "ungültiger Request-Body"),
    ({"expires_at": "morgen"}, "en", 400, "Invalid request body"),
    ([1, 2], "de", 400, "ungültiger Request-Body"),
])
def test_refusals_change_nothing(svc, link, body, language, status, message):
    before = stored(svc, link["id"])
    headers = {**svc.auth, "Accept-Language": language}
    assert svc.json("PUT", f"/api/v1/links/{link['id']}", body, headers) == (status, {"error": message})
    assert stored(svc, link["id"]) == before


@pytest.mark.parametrize("path,status,message", [
    ("/api/v1/links/999999", 404, "nicht gefunden"),
    ("/api/v1/links/abc", 400, "ungültige ID"),
])
def test_unknown_and_malformed_ids(svc, path, status, message):
    assert svc.json("PUT", path, {"label": "x"}, svc.auth) == (status, {"error": message})


def test_only_staff_with_uploads_manage_and_a_writing_key_may_change_links(svc, link):
    create_user(svc, login(svc), "ohne-links", roles=["user"])
    without = bearer(login(svc, "ohne-links", "long-enough-pw"))
    status, created = svc.json("POST", "/api/v1/apikeys", {"name": "lesen", "scope": "read"}, svc.auth)
    assert status == 201, created
    path = f"/api/v1/links/{link['id']}"
    assert svc.json("PUT", path, {"label": "x"}) == (401, {"error": "Anmeldung erforderlich"})
    assert svc.json("PUT", path, {"label": "x"}, without) == (403, {"error": "fehlende Berechtigung: uploads:manage"})
    assert svc.json("PUT", path, {"label": "x"}, {"X-API-Key": created["key"]}) == (
        403, {"error": "API-Key hat nur Lese-Rechte (scope: read)"})
    assert stored(svc, link["id"])[0] == "Kunde"
