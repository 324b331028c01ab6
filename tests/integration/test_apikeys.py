"""API keys: creation, use in X-API-Key, read-only scope, revocation, expiry and the guards."""
import re
from datetime import datetime, timedelta

import pytest

from identity_helpers import bearer, create_user, db_exec, login


def create_key(svc, token, **body):
    body.setdefault("name", "script")
    status, created = svc.json("POST", "/api/v1/apikeys", body, bearer(token))
    assert status == 201, (status, created)
    return created


def test_create_shows_key_once_and_it_authenticates(service):
    admin = login(service)
    created = create_key(service, admin, name="deploy'); DROP TABLE api_keys; --")
    key = created["key"]
    assert re.fullmatch(r"upl_[A-Za-z0-9_-]{43}", key)
    api_key = created["api_key"]
    assert list(api_key) == ["id", "created_at", "updated_at", "name", "prefix", "display_prefix", "user_id", "scope",
                             "last_used_at", "expires_at", "revoked"]
    assert api_key["name"] == "deploy'); DROP TABLE api_keys; --"
    assert api_key["prefix"] == "upl_" and api_key["scope"] == "readwrite"
    assert api_key["display_prefix"] == key[:12]
    assert api_key["expires_at"] is None and api_key["revoked"] is False and api_key["last_used_at"] is None

    status, me = service.json("GET", "/api/v1/auth/me", headers={"X-API-Key": key})
    assert status == 200 and me["username"] == "admin"

    status, keys = service.json("GET", "/api/v1/apikeys", headers=bearer(admin))
    assert status == 200 and len(keys) == 1
    assert keys[0]["last_used_at"] is not None
    raw = service.request("GET", "/api/v1/apikeys", headers=bearer(admin))[2].decode()
    assert keys[0]["display_prefix"] == key[:12]
    assert key[12:] not in raw and "key_hash" not in raw


def test_read_only_key_cannot_mutate(service):
    admin = login(service)
    key = create_key(service, admin, scope="read")["key"]
    headers = {"X-API-Key": key}
    assert service.json("GET", "/api/v1/apikeys", headers=headers)[0] == 200
    assert service.request("HEAD", "/api/v1/auth/me", headers=headers)[0] == 200
    for method, path, body in [("POST", "/api/v1/apikeys", {"name": "x"}), ("PUT", "/api/v1/users/2/roles", {"roles": []}),
                               ("DELETE", "/api/v1/apikeys/1", None), ("PATCH", "/api/v1/apikeys/1", None)]:
        status, answer = service.json(method, path, body, headers)
        assert (status, answer) == (403, {"error": "API-Key hat nur Lese-Rechte (scope: read)"}), method
    assert service.json("POST", "/api/v1/apikeys", {"name": "x"}, {**headers, "Accept-Language": "en"}) == (
        403, {"error": "This API key is read-only (scope: read)"})
    assert len(service.json("GET", "/api/v1/apikeys", headers=bearer(admin))[1]) == 1


def test_readwrite_key_can_mutate(service):
    admin = login(service)
    key = create_key(service, admin, scope="")["key"]
    status, created = service.json("POST", "/api/v1/apikeys", {"name": "second"}, {"X-API-Key": key})
    assert status == 201 and created["api_key"]["scope"] == "readwrite"


def test_revoke(service):
    admin = login(service)
    created = create_key(service, admin)
    key_id = created["api_key"]["id"]
    status, _, body = service.request("DELETE", f"/api/v1/apikeys/{key_id}", headers=bearer(admin))
    assert (status, body) == (204, b"")
    assert service.json("GET", "/api/v1/auth/me", headers={"X-API-Key": created["key"]})[0] == 401
    keys = service.json("GET", "/api/v1/apikeys", headers=bearer(admin))[1]
    assert [k["revoked"] for k in keys] == [True]
    assert service.json("DELETE", "/api/v1/apikeys/999", headers=bearer(admin)) == (404, {"error": "nicht gefunden"})
    for bad in ("abc", "-1", "4294967296", "1.5"):
        assert service.json("DELETE", f"/api/v1/apikeys/{bad}", headers=bearer(admin)) == (
            400, {"error": "ungültige ID"}), bad


def test_expiry(service):
    admin = login(service)
    day = create_key(service, admin, expires_in_days=1)
    expires = datetime.fromisoformat(day["api_key"]["expires_at"])
    created = datetime.fromisoformat(day["api_key"]["created_at"])
    assert timedelta(hours=23) <= expires - created <= timedelta(hours=25)
    for days in (0, -3):
        assert create_key(service, admin, expires_in_days=days)["api_key"]["expires_at"] is None
    assert service.json("GET", "/api/v1/auth/me", headers={"X-API-Key": day["key"]})[0] == 200
    # One calendar day later: move the stored end of validity into the past.
    db_exec(service, "UPDATE api_keys SET expires_at = '2000-01-01 00:00:00+00:00' WHERE id = ?",
            (day["api_key"]["id"],))
    assert service.json("GET", "/api/v1/auth/me", headers={"X-API-Key": day["key"]})[0] == 401
    status, body = service.json("POST", "/api/v1/apikeys", {"name": "x", "expires_in_days": 10 ** 15}, bearer(admin))
    assert status == 422 and "expires_in_days" in body["error"]


@pytest.mark.parametrize("body,status,message", [
    ({"name": "x", "scope": "write"}, 422, "ungültiger Scope (erlaubt: read, readwrite)"),
    ({"name": "x", "scope": "READ"}, 422, "ungültiger Scope (erlaubt: read, readwrite)"),
    ({"name": "", "scope": "read"}, 400, "name ist erforderlich"),
    ({"scope": "read"}, 400, "name ist erforderlich"),
    ({"name": "x", "expires_in_days": "1"}, 400, "ungültiger Request-Body"),
    ({"name": "x", "expires_in_days": 1.5}, 400, "ungültiger Request-Body"),
    ({"name": 7}, 400, "ungültiger Request-Body"),
    ([], 400, "ungültiger Request-Body"),
])
def test_create_errors(service, body, status, message):
    admin = login(service)
    assert service.json("POST", "/api/v1/apikeys", body, bearer(admin)) == (status, {"error": message})


def test_guards_and_owner_deletion(service):
    admin = login(service)
    assert service.json("GET", "/api/v1/apikeys") == (401, {"error": "Anmeldung erforderlich"})
    assert service.json("GET", "/api/v1/apikeys/1/unknown") == (401, {"error": "Anmeldung erforderlich"})
    create_user(service, admin, "plain", password="plain-password", roles=["user"])
    token = login(service, "plain", "plain-password")
    assert service.json("GET", "/api/v1/apikeys", headers=bearer(token)) == (
        403, {"error": "fehlende Berechtigung: apikeys:manage"})

    owner = create_user(service, admin, "owner", password="owner-password", roles=["admin"])
    owner_key = create_key(service, login(service, "owner", "owner-password"))["key"]
    assert service.json("GET", "/api/v1/auth/me", headers={"X-API-Key": owner_key})[0] == 200
    assert service.request("DELETE", f"/api/v1/users/{owner['id']}", headers=bearer(admin))[0] == 204
    assert service.json("GET", "/api/v1/auth/me", headers={"X-API-Key": owner_key})[0] == 401
    assert service.json("GET", "/api/v1/apikeys", headers=bearer(admin)) == (200, [])


def test_keys_made_before_display_prefixes_were_kept_still_work(service):
    old = create_key(service, login(service), name="alt")["key"]
    service.stop()
    db_exec(service, "ALTER TABLE api_keys DROP COLUMN display_prefix")
    service.start()
    admin = login(service)
    assert service.json("GET", "/api/v1/auth/me", headers={"X-API-Key": old})[0] == 200
    new = create_key(service, admin, name="neu")["key"]
    keys = service.json("GET", "/api/v1/apikeys", headers=bearer(admin))[1]
    assert [(k["name"], k["prefix"], k["display_prefix"]) for k in keys] == [("alt", "upl_", ""), ("neu", "upl_", new[:12])]
