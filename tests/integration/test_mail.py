"""Mail delivery through the real executable to a real SMTP server: the test message endpoint in the
three connection modes, with unsaved form values and its refusals, and the daily report sent by the
background task."""
import base64
import json
import re
import time
from datetime import datetime, timedelta, timezone

import pytest

from conftest import free_port
from identity_helpers import bearer, db_exec, login
from mail_helpers import MailServer, CertAuthority

TEST_PATH = "/api/v1/security/report/test"
RECIPIENTS = "Max Müller <max@example.org>, b@example.org"


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return CertAuthority(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def servers():
    started = []

    def make(*args, **kwargs):
        s = MailServer(*args, **kwargs)
        started.append(s)
        return s

    yield make
    for s in started:
        s.close()


def saved_settings(svc, auth):
    """The settings as saved, in the form an update takes (every field, passwords left out)."""
    status, current = svc.json("GET", "/api/v1/security/settings", headers=auth)
    assert status == 200, current
    return {k: v for k, v in current.items()
            if k not in ("id", "created_at", "updated_at", "report_last_sent_on", "crowdsec_password_set",
                         "smtp_password_set")}


def configure(svc, auth, **smtp):
    """Saves the settings as they are with the given fields changed (the update takes every field)."""
    body = saved_settings(svc, auth)
    body.update({"report_recipients": RECIPIENTS, "smtp_user": "user", "smtp_password": "secret",
                 "smtp_from": "Uploader <uploader@example.org>", "smtp_security": "none"})
    body.update(smtp)
    status, saved = svc.json("PUT", "/api/v1/security/settings", body, auth)
    assert status == 200, saved


def send_test(svc, auth):
    return svc.json("POST", TEST_PATH, headers=auth)


def split_message(content):
    head, _, body = content.partition(b"\r\n\r\n")
    return head.decode(), body.decode()


def test_requires_security_permission(service):
    status, body = service.json("POST", TEST_PATH)
    assert status == 401, body


def test_test_message_over_plain_text_to_localhost(service, servers):
    mail = servers("plain")
    auth = bearer(login(service))
    configure(service, auth, smtp_host="localhost", smtp_port=mail.port)

    status, body = send_test(service, auth)
    assert (status, body) == (200, {"gesendet": True})

    assert mail.auths == [{"mechanism": "PLAIN", "login": b"user", "password": b"secret", "tls": False}]
    assert len(mail.messages) == 1
    m = mail.messages[0]
    assert m["from"] == "uploader@example.org"
    assert m["to"] == ["max@example.org", "b@example.org"]
    assert m["options"] == ["BODY=8BITMIME", "SMTPUTF8"]
    content = m["content"]
    assert b"\n" not in content.replace(b"\r\n", b""), "every line ends with CRLF"
    head, text = split_message(content)
    lines = head.split("\r\n")
    assert lines[0] == "From: Uploader <uploader@example.org>"
    assert lines[1] == "To: " + RECIPIENTS
    assert lines[2] == "Subject: =?utf-8?q?Uploader_=E2=80=94_Testnachricht?="
    assert re.fullmatch(r"Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}",
                        lines[3]), lines[3]
    assert lines[4:] == ["MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8",
                         "Content-Transfer-Encoding: 8bit", "Auto-Submitted: auto-generated",
                         "X-Auto-Response-Suppress: All"]
    body_lines = text.split("\r\n")
    assert body_lines[:5] == ["Dies ist eine Testnachricht des Uploaders.", "",
                              "Kommt sie an, stimmen SMTP-Zugang und Empfänger — der Tagesbericht",
                              "wird auf demselben Weg verschickt.", ""]
    assert re.fullmatch(r"Gesendet: \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d", body_lines[5]), body_lines[5]
    assert body_lines[6] == f"Server:   localhost:{mail.port} (ohne Verschlüsselung)"


@pytest.mark.parametrize("mode,security,host,label", [
    ("starttls", "starttls", "127.0.0.1", "STARTTLS"),
    ("tls", "tls", "localhost", "TLS"),
])
def test_test_message_encrypted(service_factory, servers, ca, mode, security, host, label):
    mail = servers(mode, tls_context=ca.server_context())
    svc = service_factory(env={"SSL_CERT_FILE": ca.root})
    auth = bearer(login(svc))
    configure(svc, auth, smtp_host=host, smtp_port=mail.port, smtp_security=security)

    status, body = send_test(svc, auth)
    assert (status, body) == (200, {"gesendet": True})
    assert [a["tls"] for a in mail.auths] == [True]
    assert len(mail.messages) == 1 and mail.messages[0]["tls"]
    assert split_message(mail.messages[0]["content"])[1].endswith(f"({label})\r\n")


def refusal_cases():
    plaintext = "SMTP-Passwort über eine unverschlüsselte Verbindung — bitte STARTTLS oder TLS wählen"
    no_starttls = ("der Server bietet kein STARTTLS an — bitte \"Ohne Verschlüsselung\" oder Port 465 (TLS) "
                   "wählen")
    return [
        # (server kwargs, settings, expected error as a regular expression, whether AUTH took place)
        pytest.param(dict(mode="tls", cert="wrong"), dict(smtp_host="localhost", smtp_security="tls"),
                     r"Verbindung zu localhost:\d+: .*hostname mismatch", False, id="wrong-host-certificate"),
        pytest.param(dict(mode="starttls", cert="wrong"), dict(smtp_host="localhost", smtp_security="starttls"),
                     r"STARTTLS: .*hostname mismatch", False, id="wrong-host-certificate-starttls"),
        pytest.param(dict(mode="plain"), dict(smtp_host="127.0.0.1", smtp_security="starttls"),
                     re.escape(no_starttls), False, id="no-starttls"),
        pytest.param(dict(mode="plain", host="127.0.0.2"), dict(smtp_host="127.0.0.2"),
                     re.escape(plaintext), False, id="password-in-clear"),
        pytest.param(dict(mode="plain", reject={"b@example.org"}), dict(smtp_host="127.0.0.1"),
                     re.escape('Empfänger "b@example.org": 550 5.1.1 Empfaenger unbekannt'), True,
                     id="second-rcpt"),
        pytest.param(dict(mode="plain"), dict(smtp_host="127.0.0.1", report_recipients=" , "),
                     re.escape("Empfänger: kein Empfänger angegeben"), False, id="no-recipient"),
        pytest.param(dict(mode="plain"), dict(smtp_host="127.0.0.1", smtp_password="falsch"),
                     r"Anmeldung am Mailserver: 535 .*", True, id="wrong-password"),
    ]


@pytest.mark.parametrize("server,settings,error,authenticated", refusal_cases())
def test_test_message_refusals(service_factory, servers, ca, server, settings, error, authenticated):
    server = dict(server)
    cert = server.pop("cert", None)
    mail = servers(tls_context=ca.server_context(cert) if cert else None, **server)
    svc = service_factory(env={"SSL_CERT_FILE": ca.root})
    auth = bearer(login(svc))
    configure(svc, auth, smtp_port=mail.port, **settings)

    status, body = send_test(svc, auth)
    assert status == 422, body
    assert re.fullmatch(error, body["error"]), body["error"]
    assert mail.messages == []
    assert len(mail.auths) == (1 if authenticated else 0)


def form_values(svc, auth, **changes):
    """The body the security page sends: every setting as it is saved, with the given fields typed in."""
    body = saved_settings(svc, auth)
    body.update({"smtp_password": "", "crowdsec_machine_password": ""})
    body.update(changes)
    return body


def test_test_message_with_form_values_that_are_not_saved(service, servers):
    mail = servers("plain")
    auth = bearer(login(service))
    before = service.json("GET", "/api/v1/security/settings", headers=auth)[1]
    form = form_values(service, auth, report_recipients=RECIPIENTS, smtp_host=" localhost ", smtp_port=mail.port,
                       smtp_user="user", smtp_password="secret", smtp_from="uploader@example.org",
                       smtp_security="none")
    status, _, raw = service.request("POST", TEST_PATH, form, auth)
    assert (status, json.loads(raw)) == (200, {"gesendet": True})
    assert b"secret" not in raw
    assert [a["password"] for a in mail.auths] == [b"secret"]
    assert len(mail.messages) == 1
    assert split_message(mail.messages[0]["content"])[1].endswith(f"localhost:{mail.port} (ohne Verschlüsselung)\r\n")
    assert service.json("GET", "/api/v1/security/settings", headers=auth)[1] == before


def test_the_stored_password_is_tried_only_with_its_own_server_and_user(service, servers):
    saved, other = servers("plain"), servers("plain")
    auth = bearer(login(service))
    configure(service, auth, smtp_host="127.0.0.1", smtp_port=saved.port)

    assert service.json("POST", TEST_PATH, form_values(service, auth), auth)[0] == 200
    assert [a["password"] for a in saved.auths] == [b"secret"]

    for changes in ({"smtp_host": "localhost", "smtp_port": other.port},
                    {"smtp_port": other.port, "smtp_user": "jemand"}):
        assert service.json("POST", TEST_PATH, form_values(service, auth, **changes), auth)[0] == 200
    assert other.auths == [] and len(other.messages) == 2


@pytest.mark.parametrize("changes,status,error", [
    ({"smtp_port": 0}, 422, "Der SMTP-Port muss zwischen 1 und 65535 liegen."),
    ({"smtp_port": 65536}, 422, "Der SMTP-Port muss zwischen 1 und 65535 liegen."),
    ({"smtp_security": "STARTTLS"}, 422, "Unbekannte SMTP-Verschlüsselung \"STARTTLS\"."),
    ({"report_recipients": ""}, 422, "Empfänger: kein Empfänger angegeben"),
    ({"smtp_port": "25"}, 400, "ungültiger Request-Body"),
])
def test_form_values_are_checked_before_anything_is_sent(service, servers, changes, status, error):
    mail = servers("plain")
    auth = bearer(login(service))
    configure(service, auth, smtp_host="127.0.0.1", smtp_port=mail.port)
    assert service.json("POST", TEST_PATH, form_values(service, auth, **changes), auth) == (status, {"error": error})
    assert mail.auths == [] and mail.messages == []


def test_a_typed_password_that_fails_is_not_echoed(service, servers):
    mail = servers("plain")
    auth = bearer(login(service))
    configure(service, auth, smtp_host="127.0.0.1", smtp_port=mail.port)
    typed = "Tippfehler-4711"
    status, _, raw = service.request("POST", TEST_PATH, form_values(service, auth, smtp_password=typed), auth)
    assert status == 422
    assert json.loads(raw)["error"].startswith("Anmeldung am Mailserver: 535 ")
    assert typed.encode() not in raw and base64.b64encode(typed.encode()) not in raw
    assert [a["password"] for a in mail.auths] == [typed.encode()]


def local_today():
    now = datetime.now(timezone.utc)
    midnight = now.replace(hour=0, minute=0, second=0, microsecond=0)
    return now, midnight


def test_daily_report_sent_by_the_task_once_per_day(service_factory, servers):
    now, midnight = local_today()
    # Files of today, stored with different offsets; one of yesterday and one unfinished.
    done = [midnight + (now - midnight) * f for f in (0.25, 0.5, 0.75)]
    svc = service_factory(env={"TZ": "UTC"})
    auth = bearer(login(svc))
    dead_port = free_port()
    configure(svc, auth, smtp_host="127.0.0.1", smtp_port=dead_port, smtp_password="",
              report_enabled=True, report_hour=0)
    svc.stop()

    def link(label, target, name):
        db_exec(svc, "INSERT INTO upload_links (created_at, updated_at, token, label, target_dir, expires_at, "
                     "source, uploader_name) VALUES ('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', ?, ?, "
                     "?, '2099-01-01 00:00:00+00:00', 'manual', ?)", (label + name, label, target, name))
        return db_exec(svc, "SELECT max(id) FROM upload_links")[0][0]

    def file(link_id, path, size, at, status="complete", verified=1):
        db_exec(svc, "INSERT INTO uploaded_files (created_at, updated_at, upload_link_id, relative_path, size, "
                     "status, completed_at, checksum_verified) VALUES ('2026-01-01 00:00:00+00:00', "
                     "'2026-01-01 00:00:00+00:00', ?, ?, ?, ?, ?, ?)", (link_id, path, size, status, at, verified))

    plus2 = timezone(timedelta(hours=2))
    kunde, erika = link("Kunde", "kunde", ""), link("Kunde", "kunde/erika", "Erika")
    file(kunde, "a.txt", 10, done[0].strftime("%Y-%m-%d %H:%M:%S.%f+00:00"), verified=0)
    file(erika, "b/c.pdf", 1536, done[1].astimezone(plus2).strftime("%Y-%m-%d %H:%M:%S+02:00"))
    file(kunde, "gestern.txt", 1, (midnight - timedelta(seconds=1)).astimezone(plus2)
         .strftime("%Y-%m-%d %H:%M:%S+02:00"))
    file(kunde, "offen.txt", 1, done[2].strftime("%Y-%m-%d %H:%M:%S+00:00"), status="uploading")

    # No server yet: the check at start-up fails and leaves the day open.
    svc.start()
    svc.wait_for_output("Tagesbericht konnte nicht verschickt werden")
    svc.stop()
    assert db_exec(svc, "SELECT report_last_sent_on FROM settings")[0][0] in ("", None)

    mail = servers("plain", host="127.0.0.1")
    db_exec(svc, "UPDATE settings SET smtp_port = ?", (mail.port,))
    svc.start()
    svc.wait_for_output("Tagesbericht verschickt")
    day = now.strftime("%d.%m.%Y")
    assert len(mail.messages) == 1
    head, text = split_message(mail.messages[0]["content"])
    assert f"\r\nSubject: Uploader: 2 Dateien am {day}\r\n" in head
    assert text == (
        f"Uploads am {day}\r\n" + "=" * 40 + "\r\n\r\n"
        "2 Dateien von 2 Zugängen, zusammen 1.5 KB.\r\n\r\n"
        "Kunde\r\n  Ablage: kunde\r\n"
        f"  {done[0]:%H:%M}       10 B  a.txt  [ohne Prüfsumme]\r\n"
        "  (1 Dateien, 10 B)\r\n\r\n"
        "Kunde (Erika)\r\n  Ablage: kunde/erika\r\n"
        f"  {done[1]:%H:%M}     1.5 KB  b/c.pdf\r\n"
        "  (1 Dateien, 1.5 KB)\r\n\r\n" + "-" * 40 + "\r\n"
        "Automatisch erzeugt vom Uploader. Es wird nur berichtet,\r\n"
        "wenn an dem Tag tatsächlich etwas hochgeladen wurde.\r\n")
    assert 'dateien=2 empfaenger="Max Müller <max@example.org>, b@example.org"' in svc.output()
    assert db_exec(svc, "SELECT report_last_sent_on FROM settings")[0][0] == now.strftime("%Y-%m-%d")

    # A restart the same day sends nothing more.
    svc.stop()
    svc.start()
    time.sleep(1.5)
    assert len(mail.messages) == 1


def test_two_instances_on_one_database_send_the_day_once(service_factory, servers, tmp_path):
    mail = servers("plain", host="127.0.0.1", delay=3)
    first = service_factory(env={"TZ": "UTC"})
    auth = bearer(login(first))
    configure(first, auth, smtp_host="127.0.0.1", smtp_port=mail.port, smtp_password="",
              report_enabled=True, report_hour=0)
    first.stop()
    stamp = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M:%S+00:00")
    db_exec(first, "INSERT INTO upload_links (created_at, updated_at, token, label, target_dir, expires_at, source) "
                   "VALUES (?, ?, 'tok', 'Kunde', 'kunde', '2099-01-01 00:00:00+00:00', 'manual')", (stamp, stamp))
    db_exec(first, "INSERT INTO uploaded_files (created_at, updated_at, upload_link_id, relative_path, size, status, "
                   "completed_at, checksum_verified) VALUES (?, ?, 1, 'a.txt', 3, 'complete', ?, 1)",
            (stamp, stamp, stamp))

    # The first instance's check at start-up is still waiting for the slow server when the second
    # instance, on the same data directory, makes its own check at start-up.
    first.start()
    second = service_factory(data_dir=first.data_dir, env={"TZ": "UTC"}, start=False)
    second.port = free_port()
    second.env["UPLOADER_PORT"] = str(second.port)
    second.output_path = tmp_path / "second.log"
    second.start()
    deadline = time.time() + 20
    while not mail.messages and time.time() < deadline:
        time.sleep(0.1)
    time.sleep(mail.delay + 1.5)
    assert len(mail.messages) == 1, first.output() + second.output()
    today = datetime.now(timezone.utc).strftime("%Y-%m-%d")
    assert db_exec(first, "SELECT report_last_sent_on FROM settings")[0][0] == today

    # An admin's save on one instance keeps the day, and the day does not undo the save.
    configure(second, bearer(login(second)), smtp_host="127.0.0.1", smtp_port=mail.port, smtp_password="",
              report_enabled=True, report_hour=0, max_link_guesses=17)
    assert db_exec(first, "SELECT report_last_sent_on, max_link_guesses FROM settings")[0] == (today, 17)
