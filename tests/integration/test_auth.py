"""Sign-in, the own profile, token validation and the request authentication as a client sees them."""
import threading
import time

import pytest

from identity_helpers import ADMIN_PASSWORD, bearer, create_user, db_exec, forge, login

HS256 = {"alg": "HS256", "typ": "JWT"}


def claims(sub, exp_offset=3600, **extra):
    now = int(time.time())
    c = {"username": "admin", "iss": "uploader", "sub": str(sub), "exp": now + exp_offset, "iat": now}
    c.update(extra)
    return c


def test_login_returns_token_and_profile_and_me_matches(service):
    status, body = service.json("POST", "/api/v1/auth/login", {"username": "admin", "password": ADMIN_PASSWORD})
    assert status == 200
    assert list(body) == ["token", "user"]
    profile = body["user"]
    assert list(profile) == ["id", "username", "email", "first_name", "last_name", "display_name", "roles",
                             "permissions"]
    assert profile["username"] == "admin"
    assert profile["display_name"] == "Administrator"
    assert profile["roles"] == ["admin"]
    assert "users:write" in profile["permissions"] and len(set(profile["permissions"])) == len(profile["permissions"])
    status, me = service.json("GET", "/api/v1/auth/me", headers=bearer(body["token"]))
    assert status == 200 and me == profile
    assert db_exec(service, "SELECT last_login_at IS NOT NULL FROM users WHERE username = 'admin'") == [(1,)]


@pytest.mark.parametrize("username,password", [
    ("admin", "wrong-password"),
    ("Admin", ADMIN_PASSWORD),
    ("nobody", ADMIN_PASSWORD),
    ("system", ADMIN_PASSWORD),
    ("admin' OR '1'='1", "x' OR '1'='1"),
    ("a" * 5000, "p" * 100000),
])
def test_failed_logins_answer_401(service, username, password):
    status, body = service.json("POST", "/api/v1/auth/login", {"username": username, "password": password})
    assert (status, body) == (401, {"error": "ungültige Anmeldedaten"})


def test_system_user_cannot_sign_in_even_with_its_password(service):
    # Give the system account a known password; the login must still refuse it.
    admin_hash = db_exec(service, "SELECT password_hash FROM users WHERE username = 'admin'")[0][0]
    db_exec(service, "UPDATE users SET password_hash = ? WHERE username = 'system'", (admin_hash,))
    status, body = service.json("POST", "/api/v1/auth/login", {"username": "system", "password": ADMIN_PASSWORD})
    assert (status, body) == (401, {"error": "ungültige Anmeldedaten"})


@pytest.mark.parametrize("raw,want", [
    (b"{not json", "ungültiger Request-Body"),
    (b"[]", "ungültiger Request-Body"),
    (b'{"username": 5, "password": "x"}', "ungültiger Request-Body"),
    (b'{"username": "admin", "password": "x"} trailing', "ungültiger Request-Body"),
    (b"", "ungültiger Request-Body"),
    (b'{"username": "admin"}', "username und password sind erforderlich"),
    (b'{"username": "", "password": "x"}', "username und password sind erforderlich"),
    (b"{}", "username und password sind erforderlich"),
])
def test_login_bad_bodies(service, raw, want):
    status, _, body = service.request("POST", "/api/v1/auth/login", raw, {"Content-Type": "application/json"})
    assert status == 400
    assert body.decode() == '{"error":"%s"}' % want


def test_english_login_failure(service):
    status, body = service.json("POST", "/api/v1/auth/login", {"username": "admin", "password": "nope-nope"},
                                {"Accept-Language": "en"})
    assert (status, body) == (401, {"error": "Invalid credentials"})


def test_deactivated_user_is_refused_and_its_token_stops_working(service):
    admin = login(service)
    create_user(service, admin, "dora", password="dora-password")
    token = login(service, "dora", "dora-password")
    db_exec(service, "UPDATE users SET active = 0 WHERE username = 'dora'")
    for password in ("dora-password", "wrong-password"):
        status, body = service.json("POST", "/api/v1/auth/login", {"username": "dora", "password": password})
        assert (status, body) == (401, {"error": "ungültige Anmeldedaten"})
    assert service.json("GET", "/api/v1/auth/me", headers=bearer(token))[0] == 401


def test_forged_and_stale_tokens_leave_the_request_anonymous(service):
    admin = login(service)
    gone = create_user(service, admin, "gone")
    assert service.request("DELETE", f"/api/v1/users/{gone['id']}", headers=bearer(admin))[0] == 204
    admin_id = service.json("GET", "/api/v1/auth/me", headers=bearer(admin))[1]["id"]

    forged = {
        "control: our own valid token": (forge(HS256, claims(admin_id)), 200),
        "alg none, no signature": (forge({"alg": "none", "typ": "JWT"}, claims(admin_id), secret=None), 401),
        "alg none with signature": (forge({"alg": "none", "typ": "JWT"}, claims(admin_id)), 401),
        "HS512 with the right secret": (forge({"alg": "HS512", "typ": "JWT"}, claims(admin_id), alg="sha512"), 401),
        "another secret": (forge(HS256, claims(admin_id), secret="y" * 48), 401),
        "wrong issuer": (forge(HS256, claims(admin_id, iss="someone")), 401),
        "expired": (forge(HS256, claims(admin_id, exp_offset=-1)), 401),
        "not yet valid": (forge(HS256, claims(admin_id, nbf=int(time.time()) + 3600)), 401),
        "deleted user": (forge(HS256, claims(gone["id"])), 401),
        "unknown user": (forge(HS256, claims(987654)), 401),
        "subject not a number": (forge(HS256, claims("admin")), 401),
        "altered payload": (admin.split(".")[0] + "." + forge(HS256, claims(admin_id, exp_offset=99999)).split(".")[1]
                            + "." + admin.split(".")[2], 401),
    }
    for name, (token, want) in forged.items():
        status, body = service.json("GET", "/api/v1/auth/me", headers=bearer(token))
        assert status == want, name
        if want == 401:
            assert body == {"error": "Anmeldung erforderlich"}, name


def test_authorization_header_rules(service):
    token = login(service)
    cases = {
        "Bearer " + token: 200,
        "bearer " + token: 401,
        "Bearer  " + token: 401,
        "Token " + token: 401,
        token: 401,
    }
    for value, want in cases.items():
        assert service.request("GET", "/api/v1/auth/me", headers={"Authorization": value})[0] == want, value
    # A present X-API-Key decides alone, even when it is invalid and the token is valid.
    headers = {"X-API-Key": "upl_invalid", **bearer(token)}
    assert service.request("GET", "/api/v1/auth/me", headers=headers)[0] == 401


def test_role_changes_apply_to_existing_tokens(service):
    admin = login(service)
    user = create_user(service, admin, "rolf", password="rolf-password")
    token = login(service, "rolf", "rolf-password")
    assert service.json("GET", "/api/v1/users", headers=bearer(token))[0] == 403
    status, _ = service.json("PUT", f"/api/v1/users/{user['id']}/roles", {"roles": ["admin"]}, bearer(admin))
    assert status == 200
    assert service.json("GET", "/api/v1/users", headers=bearer(token))[0] == 200


def test_me_requires_sign_in(service):
    assert service.json("GET", "/api/v1/auth/me") == (401, {"error": "Anmeldung erforderlich"})


def test_health_answers_while_password_checks_run(service):
    """Argon2id runs on the worker pool: eight wrong-password logins keep every slot of the password-check
    limiter busy, and a health request is still answered before they are done."""
    finished = []
    lock = threading.Lock()

    def attempt():
        service.json("POST", "/api/v1/auth/login", {"username": "admin", "password": "wrong-password"})
        with lock:
            finished.append(time.monotonic())

    threads = [threading.Thread(target=attempt) for _ in range(8)]
    for t in threads:
        t.start()
    time.sleep(0.05)
    status, body = service.json("GET", "/api/v1/health")
    health_done = time.monotonic()
    for t in threads:
        t.join()
    assert (status, body) == (200, {"status": "ok"})
    assert len(finished) == 8
    assert health_done < max(finished), "health waited for all password checks"
