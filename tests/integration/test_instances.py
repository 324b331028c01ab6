"""Two instances of the service on one PostgreSQL database and one staging directory, as behind a load
balancer without sticky sessions: uploads move between them, and what one of them changes the other
sees at once."""
import os
import socket
import time
from pathlib import Path

import pytest

from identity_helpers import bearer, db_exec, login
from link_helpers import admin, create_link, put_settings, set_storage
from mail_helpers import MailServer
from tus_helpers import admit, head, patch

ADMIN_PASSWORD = "admin-password-123"
LEADER = "this instance runs the background tasks"


@pytest.fixture
def pair(service_factory, postgres_url, tmp_path):
    """Instances a and b, started together on one database and one staging directory."""
    config = {"database_url": postgres_url, "tus_staging_dir": str(tmp_path / "staging")}
    a = service_factory(config=config, data_dir=tmp_path / "a", start=False)
    b = service_factory(config=config, data_dir=tmp_path / "b", start=False)
    a.start(wait=False)
    b.start(wait=False)
    a.wait_ready()
    b.wait_ready()
    a.auth = admin(a)
    set_storage(a, a.auth, tmp_path / "storage")
    a.storage = tmp_path / "storage"
    a.staging = tmp_path / "staging"
    return a, b


def eventually(check, timeout=3.0):
    """Polls check until it returns a true value; returns the last value."""
    deadline = time.time() + timeout
    while True:
        value = check()
        if value or time.time() >= deadline:
            return value
        time.sleep(0.05)


def patch_in_flight(a, name):
    """An upload of 4 MiB whose PATCH on a has sent half its body and is still running: (link, data,
    path, socket); the caller closes the socket."""
    link = create_link(a, a.auth, "kunde")
    data = os.urandom(4 << 20)
    path = admit(a, link["token"], name, data)
    sock = socket.create_connection(("127.0.0.1", a.port), timeout=30)
    sock.sendall((f"PATCH {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n"
                  f"Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                  f"Content-Length: {len(data)}\r\n\r\n").encode())
    sock.sendall(data[:2 << 20])
    assert eventually(lambda: staged_bytes(a.staging, path) >= 1 << 20, 10)
    return link, data, path, sock


def staged_bytes(staging, path):
    data = Path(staging) / path.rstrip("/").rsplit("/", 1)[1]
    return data.stat().st_size if data.exists() else 0


def finish(svc, path, data):
    """Resumes the upload where the service says it stands and sends the rest."""
    status, hdrs, _ = head(svc, path)
    assert status == 200
    offset = int(hdrs["Upload-Offset"])
    status, _, body = patch(svc, path, offset, data[offset:])
    assert status == 204, body
    return offset


def placed(a, link, name, data):
    """The upload is in its place, whole, and recorded as complete and verified."""
    assert (a.storage / link["target_dir"] / name).read_bytes() == data
    rows = db_exec(a, "SELECT status, checksum_verified FROM uploaded_files WHERE upload_link_id = ? "
                      "AND relative_path = ?", (link["id"], name))
    assert [tuple(r) for r in rows] == [("complete", 1)]


def test_both_start_together_on_one_fresh_database(pair):
    a, b = pair
    # One of them set the database up; both then serve the same accounts.
    assert a.json("GET", "/api/v1/auth/me", headers=a.auth)[0] == 200
    assert b.json("GET", "/api/v1/auth/me", headers=a.auth)[0] == 200
    assert db_exec(a, "SELECT count(*) FROM users WHERE username = 'admin'")[0][0] == 1
    leaders = [svc for svc in pair if LEADER in svc.output()]
    assert len(leaders) == 1, a.output() + b.output()


def test_an_upload_begun_on_one_instance_is_resumed_and_verified_on_the_other(pair):
    a, b = pair
    link = create_link(a, a.auth, "kunde")
    data = os.urandom(3 << 20)
    path = admit(a, link["token"], "begonnen.bin", data)
    assert patch(a, path, 0, data[:1 << 20])[0] == 204
    assert finish(b, path, data) == 1 << 20
    placed(a, link, "begonnen.bin", data)


def test_two_patches_on_both_instances_at_once_one_wins_and_the_file_stays_whole(pair):
    a, b = pair
    link, data, path, sock = patch_in_flight(a, "zugleich.bin")
    try:
        # b asks a to stop its request; a lets go at its next buffer, well within b's wait of 3 s,
        # and b then finds the upload further on than its offset.
        started = time.time()
        status, _, body = patch(b, path, 0, data[:16 << 10])
        assert time.time() - started < 2.5
        assert status == 409, (status, body)
    finally:
        sock.close()
    finish(b, path, data)
    placed(a, link, "zugleich.bin", data)


def test_an_upload_survives_its_instance_being_killed(pair):
    a, b = pair
    link, data, path, sock = patch_in_flight(a, "abgebrochen.bin")
    a.proc.kill()
    a.proc.wait()
    sock.close()
    # The killed instance's lock went with its database session: b goes on at once.
    started = time.time()
    finish(b, path, data)
    assert time.time() - started < 5
    placed(a, link, "abgebrochen.bin", data)


def test_a_block_set_on_one_instance_is_enforced_on_the_other_at_once(pair):
    a, b = pair
    b_auth = admin(b)
    # b has looked its blocks up, so they are cached there.
    assert b.json("GET", "/api/v1/security/blocked", headers=b_auth) == (200, [])
    for _ in range(5):
        assert a.json("POST", "/api/v1/auth/login", {"username": "admin", "password": "falsch"})[0] == 401
    assert eventually(lambda: b.json("POST", "/api/v1/auth/login",
                                     {"username": "admin", "password": ADMIN_PASSWORD})[0] == 403, 2)
    assert b.request("DELETE", "/api/v1/security/blocked/127.0.0.1", headers=b_auth)[0] == 204
    assert eventually(lambda: a.json("POST", "/api/v1/auth/login",
                                     {"username": "admin", "password": ADMIN_PASSWORD})[0] == 200, 2)


def test_a_settings_change_on_one_instance_is_seen_on_the_other_at_once(pair):
    a, b = pair
    b_auth = admin(b)

    def guesses():
        return b.json("GET", "/api/v1/security/settings", headers=b_auth)[1]["max_link_guesses"]

    before = guesses()
    put_settings(a, a.auth, max_link_guesses=before + 7)
    assert eventually(lambda: guesses() == before + 7, 2)


def test_the_background_role_moves_when_its_instance_stops(pair):
    a, b = pair
    leader, other = (a, b) if LEADER in a.output() else (b, a)
    assert LEADER not in other.output()
    leader.proc.kill()
    leader.proc.wait()
    assert eventually(lambda: LEADER in other.output(), 30), other.output()


def test_the_daily_report_is_sent_once_with_two_instances_running(service_factory, postgres_url, tmp_path):
    mail = MailServer("plain", host="127.0.0.1", delay=1)
    try:
        config = {"database_url": postgres_url, "tus_staging_dir": str(tmp_path / "staging")}
        first = service_factory(config=config, data_dir=tmp_path / "a", env={"TZ": "UTC"})
        auth = bearer(login(first))
        put_settings(first, auth, report_recipients="a@example.org", smtp_host="127.0.0.1", smtp_port=mail.port,
                     smtp_from="Uploader <uploader@example.org>", smtp_security="none", smtp_user="",
                     report_enabled=True, report_hour=0, storage_base_path=str(tmp_path / "storage"))
        link = create_link(first, auth, "kunde")
        stamp = time.strftime("%Y-%m-%d %H:%M:%S+00:00", time.gmtime())
        db_exec(first, "INSERT INTO uploaded_files (created_at, updated_at, upload_link_id, relative_path, size, "
                       "status, completed_at, checksum_verified) VALUES (?, ?, ?, 'a.txt', 3, 'complete', ?, 1)",
                (stamp, stamp, link["id"], stamp))
        first.stop()
        a = service_factory(config=config, data_dir=tmp_path / "a", env={"TZ": "UTC"}, start=False)
        b = service_factory(config=config, data_dir=tmp_path / "b", env={"TZ": "UTC"}, start=False)
        a.start(wait=False)
        b.start(wait=False)
        a.wait_ready()
        b.wait_ready()
        assert eventually(lambda: mail.messages, 20)
        time.sleep(mail.delay + 2)
        assert len(mail.messages) == 1, a.output() + b.output()
    finally:
        mail.close()
