"""Helpers shared by the link and public-page tests."""
import datetime

from identity_helpers import bearer, db_exec, login


def future(hours=24):
    return (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=hours)).isoformat()


def past(hours=1):
    return future(-hours)


def admin(svc):
    return bearer(login(svc))


def put_settings(svc, auth, **changes):
    """Changes settings through the settings API, keeping every other setting."""
    status, body = svc.json("GET", "/api/v1/security/settings", headers=auth)
    assert status == 200, body
    body = {k: v for k, v in body.items() if not k.endswith("_set") and k not in ("id", "created_at", "updated_at")}
    body.update(changes)
    status, saved = svc.json("PUT", "/api/v1/security/settings", body, auth)
    assert status == 200, saved


def set_storage(svc, auth, path):
    put_settings(svc, auth, storage_base_path=str(path))


def create_link(svc, auth, target_dir, label="Kunde", expires_at=None, note=""):
    status, link = svc.json("POST", "/api/v1/links", {
        "label": label, "target_dir": target_dir, "expires_at": expires_at or future(), "note": note}, auth)
    assert status == 201, link
    return link


def add_file(svc, link_id, rel, status="complete", size=0, checksum="", verified=False, created="2026-01-01 00:00:00+00:00"):
    db_exec(svc, "INSERT INTO uploaded_files (created_at, updated_at, upload_link_id, relative_path, size, status, "
                 "tus_id, completed_at, checksum, server_checksum, checksum_verified) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (created, created, link_id, rel, size, status, "", created if status == "complete" else None,
             checksum, checksum if verified else "", 1 if verified else 0))
