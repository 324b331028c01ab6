"""Users and roles through the API: listing, creation rules, role replacement, deletion and the guards."""
import pytest

from identity_helpers import add_role, bearer, create_user, db_exec, login

SYSTEM_MSG = "system-benutzer können nicht verändert oder gelöscht werden"


def user_id(svc, token, name):
    return next(u["id"] for u in svc.json("GET", "/api/v1/users", headers=bearer(token))[1] if u["username"] == name)


def test_list_and_get_carry_full_roles_without_hashes(service):
    admin = login(service)
    status, users = service.json("GET", "/api/v1/users", headers=bearer(admin))
    assert status == 200
    assert [u["username"] for u in users] == ["system", "admin"]
    admin_user = users[1]
    assert list(admin_user) == ["id", "created_at", "updated_at", "username", "email", "first_name", "last_name",
                                "is_system", "active", "last_login_at", "roles"]
    assert admin_user["roles"][0]["name"] == "admin"
    assert {"id", "code", "description"} <= set(admin_user["roles"][0]["permissions"][0])
    raw = service.request("GET", "/api/v1/users", headers=bearer(admin))[2].decode()
    assert "argon2" not in raw and "password" not in raw
    assert service.json("GET", f"/api/v1/users/{admin_user['id']}", headers=bearer(admin)) == (200, admin_user)
    assert service.json("GET", "/api/v1/users/999", headers=bearer(admin)) == (404, {"error": "nicht gefunden"})
    for bad in ("abc", "-1", "1.0", "99999999999"):
        assert service.json("GET", f"/api/v1/users/{bad}", headers=bearer(admin)) == (400, {"error": "ungültige ID"})


def test_roles_list(service):
    admin = login(service)
    status, roles = service.json("GET", "/api/v1/roles", headers=bearer(admin))
    assert status == 200
    assert [r["name"] for r in roles] == ["admin", "user", "system"]
    assert [p["code"] for p in roles[1]["permissions"]] == ["tutorial:read", "tutorial:write"]


def test_create_normalises_and_login_uses_the_stored_name(service):
    admin = login(service)
    created = create_user(service, admin, "  Alice ", password="1234567890", roles=["user"],
                          first_name="Ann'; DROP TABLE users; --", last_name="O\"Brien")
    assert created["username"] == "alice"
    assert created["first_name"] == "Ann'; DROP TABLE users; --" and created["last_name"] == 'O"Brien'
    assert created["active"] is True and created["is_system"] is False
    assert [r["name"] for r in created["roles"]] == ["user"]
    assert [r["name"] for r in create_user(service, admin, "twice", roles=["user", "user"])["roles"]] == ["user"]
    assert login(service, "alice", "1234567890")
    status, _ = service.json("POST", "/api/v1/auth/login", {"username": "Alice", "password": "1234567890"})
    assert status == 401
    long_password = "p" * 200_000
    create_user(service, admin, "longpw", password=long_password)
    assert login(service, "longpw", long_password)


@pytest.mark.parametrize("username,password,status,message", [
    ("ab", "long-enough-pw", 422, "benutzername muss 3-32 Zeichen lang sein (a-z, 0-9, _, -)"),
    ("a" * 33, "long-enough-pw", 422, "benutzername muss 3-32 Zeichen lang sein (a-z, 0-9, _, -)"),
    ("a" * 100_000, "long-enough-pw", 422, "benutzername muss 3-32 Zeichen lang sein (a-z, 0-9, _, -)"),
    ("al.ice", "long-enough-pw", 422, "benutzername muss 3-32 Zeichen lang sein (a-z, 0-9, _, -)"),
    ("jürgen", "long-enough-pw", 422, "benutzername muss 3-32 Zeichen lang sein (a-z, 0-9, _, -)"),
    ("al ice", "long-enough-pw", 422, "benutzername muss 3-32 Zeichen lang sein (a-z, 0-9, _, -)"),
    ("x' or 1=1--", "long-enough-pw", 422, "benutzername muss 3-32 Zeichen lang sein (a-z, 0-9, _, -)"),
    ("ab", "short", 422, "benutzername muss 3-32 Zeichen lang sein (a-z, 0-9, _, -)"),
    ("carl", "123456789", 422, "passwort muss mindestens 10 Zeichen lang sein"),
    ("admin", "long-enough-pw", 422, "benutzername ist bereits vergeben"),
    (" ADMIN", "long-enough-pw", 422, "benutzername ist bereits vergeben"),
])
def test_create_rules(service, username, password, status, message):
    admin = login(service)
    body = {"username": username, "password": password, "roles": []}
    assert service.json("POST", "/api/v1/users", body, bearer(admin)) == (status, {"error": message})


def test_unknown_role_creates_nothing(service):
    admin = login(service)
    body = {"username": "dora", "password": "long-enough-pw", "roles": ["admin", "nope"]}
    assert service.json("POST", "/api/v1/users", body, bearer(admin)) == (422, {"error": "unbekannte Rolle: nope"})
    assert db_exec(service, "SELECT count(*) FROM users WHERE username = 'dora'") == [(0,)]


@pytest.mark.parametrize("raw", [b"{", b'{"username": "x", "roles": "admin"}', b'{"roles": [1]}', b"42"])
def test_create_malformed_bodies(service, raw):
    admin = login(service)
    status, _, body = service.request("POST", "/api/v1/users", raw, {**bearer(admin), "Content-Type": "application/json"})
    assert (status, body) == (400, '{"error":"ungültiger Request-Body"}'.encode())


def test_escalation_rule(service):
    admin = login(service)
    add_role(service, "clerk", ["users:read", "users:write"])
    create_user(service, admin, "clerk", password="clerk-password", roles=["clerk"])
    clerk = login(service, "clerk", "clerk-password")
    body = {"username": "eve", "password": "long-enough-pw", "roles": ["admin"]}
    assert service.json("POST", "/api/v1/users", body, bearer(clerk)) == (
        403, {"error": "eine zugewiesene Rolle enthält Rechte, die der Aufrufer selbst nicht besitzt"})
    assert service.json("POST", "/api/v1/users", body, {**bearer(clerk), "Accept-Language": "en"}) == (
        403, {"error": "One of the assigned roles carries permissions the caller does not hold"})
    status, eve = service.json("POST", "/api/v1/users", {**body, "roles": []}, bearer(clerk))
    assert status == 201 and eve["roles"] == []
    # roles:write is missing for the clerk
    assert service.json("PUT", f"/api/v1/users/{eve['id']}/roles", {"roles": []}, bearer(clerk)) == (
        403, {"error": "fehlende Berechtigung: roles:write"})


def test_update_roles(service):
    admin = login(service)
    bob = create_user(service, admin, "bob", roles=["user"])
    cases = [
        (user_id(service, admin, "system"), {"roles": ["user"]}, 403, {"error": SYSTEM_MSG}),
        (user_id(service, admin, "admin"), {"roles": ["user"]}, 403,
         {"error": "der Administrator-Zugang kann nicht entmachtet werden"}),
        (999, {"roles": []}, 404, {"error": "nicht gefunden"}),
        ("abc", {"roles": []}, 400, {"error": "ungültige ID"}),
        (bob["id"], {"roles": ["ghost"]}, 422, {"error": "unbekannte Rolle: ghost"}),
        (bob["id"], {"roles": {"a": 1}}, 400, {"error": "ungültiger Request-Body"}),
    ]
    for target, body, status, answer in cases:
        assert service.json("PUT", f"/api/v1/users/{target}/roles", body, bearer(admin)) == (status, answer), target
    status, updated = service.json("PUT", f"/api/v1/users/{bob['id']}/roles", {"roles": ["admin", "user"]},
                                   bearer(admin))
    assert status == 200 and [r["name"] for r in updated["roles"]] == ["admin", "user"]
    status, updated = service.json("PUT", f"/api/v1/users/{bob['id']}/roles", {"roles": []}, bearer(admin))
    assert status == 200 and updated["roles"] == []


def test_delete(service):
    admin = login(service)
    for name in ("system", "admin"):
        assert service.json("DELETE", f"/api/v1/users/{user_id(service, admin, name)}", headers=bearer(admin)) == (
            403, {"error": SYSTEM_MSG})
    victim = create_user(service, admin, "victim", password="victim-password", roles=["admin"])
    token = login(service, "victim", "victim-password")
    status, created = service.json("POST", "/api/v1/apikeys", {"name": "k"}, bearer(token))
    assert status == 201
    status, _, body = service.request("DELETE", f"/api/v1/users/{victim['id']}", headers=bearer(admin))
    assert (status, body) == (204, b"")
    assert service.json("GET", "/api/v1/auth/me", headers=bearer(token))[0] == 401
    assert service.json("GET", "/api/v1/auth/me", headers={"X-API-Key": created["key"]})[0] == 401
    assert db_exec(service, "SELECT count(*) FROM api_keys") == [(0,)]
    assert service.json("DELETE", f"/api/v1/users/{victim['id']}", headers=bearer(admin)) == (
        404, {"error": "nicht gefunden"})
    for bad in ("abc", "-1"):
        assert service.json("DELETE", f"/api/v1/users/{bad}", headers=bearer(admin)) == (400, {"error": "ungültige ID"})


def test_guards(service):
    admin = login(service)
    create_user(service, admin, "plain", password="plain-password", roles=["user"])
    plain = login(service, "plain", "plain-password")
    routes = [("GET", "/api/v1/users", None, "users:read"), ("GET", "/api/v1/users/1", None, "users:read"),
              ("POST", "/api/v1/users", {}, "users:write"), ("PUT", "/api/v1/users/1/roles", {}, "roles:write"),
              ("DELETE", "/api/v1/users/1", None, "users:write"), ("GET", "/api/v1/roles", None, "roles:read")]
    for method, path, body, code in routes:
        assert service.json(method, path, body) == (401, {"error": "Anmeldung erforderlich"}), path
        assert service.json(method, path, body, bearer(plain)) == (
            403, {"error": "fehlende Berechtigung: " + code}), path
