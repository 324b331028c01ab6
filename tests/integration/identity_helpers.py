"""Helpers shared by the identity tests: sign-in, authorised requests, direct database edits."""
import base64
import hashlib
import hmac
import json

from pg_helpers import db_connect

ADMIN_PASSWORD = "admin-password-123"
JWT_SECRET = "x" * 48  # the secret the fixture writes into config.json


def login(svc, username="admin", password=ADMIN_PASSWORD):
    status, body = svc.json("POST", "/api/v1/auth/login", {"username": username, "password": password})
    assert status == 200, (status, body)
    return body["token"]


def bearer(token):
    return {"Authorization": "Bearer " + token}


def db_exec(svc, sql, params=()):
    """Runs one statement on the service's database, also while the service runs."""
    con = db_connect(svc)
    try:
        cur = con.execute(sql, params)
        rows = cur.fetchall() if cur.description else []
        con.commit()
        return rows
    finally:
        con.close()


def create_user(svc, token, username, password="long-enough-pw", roles=(), **extra):
    body = {"username": username, "email": f"{username}@example.org", "password": password, "roles": list(roles)}
    body.update(extra)
    status, user = svc.json("POST", "/api/v1/users", body, bearer(token))
    assert status == 201, (status, user)
    return user


def add_role(svc, name, codes):
    """A role with exactly these seeded permission codes, inserted directly (there is no role API)."""
    db_exec(svc, "INSERT INTO roles (created_at, updated_at, name, description) VALUES "
                 "('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', ?, '')", (name,))
    for code in codes:
        db_exec(svc, "INSERT INTO role_permissions (role_id, permission_id) SELECT r.id, p.id FROM roles r, "
                     "permissions p WHERE r.name = ? AND p.code = ?", (name, code))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def forge(header, claims, secret=JWT_SECRET, alg="sha256"):
    head = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
    if secret is None:
        return head + "."
    sig = hmac.new(secret.encode(), head.encode(), getattr(hashlib, alg)).digest()
    return head + "." + b64url(sig)
