"""Link owners hear about new files: a signed webhook to a real local receiver and a mail through a
real SMTP server, batched per quiet link, retried when the receiver fails, resumed after a restart,
and never in the way of an upload."""
import email
import email.policy
import time

import pytest

from identity_helpers import bearer, login
from link_helpers import create_link, put_settings, set_storage
from mail_helpers import MailServer
from tus_helpers import upload
from webhook_receiver import Receiver, signed_json

# Batches go out one second after the link's last file; failures are retried after 1, 5, 15 ... seconds.
FAST = {"notification_quiet_seconds": 1, "notification_retry_seconds": 1}


@pytest.fixture
def receivers():
    made = []

    def make(*answers):
        r = Receiver(answers or (200,))
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


@pytest.fixture
def fast(service_factory, tmp_path):
    svc = service_factory(config=FAST)
    svc.auth = bearer(login(svc))
    set_storage(svc, svc.auth, tmp_path / "storage")
    return svc


def notifications_path(link):
    return f"/api/v1/links/{link['id']}/notifications"


def set_webhook(svc, link, url):
    status, body = svc.json("PUT", notifications_path(link), {"webhook_url": url}, svc.auth)
    assert status == 200, body
    return body["webhook_secret"]


def deliveries(svc, link):
    status, body = svc.json("GET", notifications_path(link), headers=svc.auth)
    assert status == 200, body
    return body["deliveries"]


def wait_for_state(svc, link, state, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = deliveries(svc, link)
        if found and found[0]["state"] == state:
            return found[0]
        time.sleep(0.1)
    raise AssertionError(f"no delivery in state {state}: {deliveries(svc, link)}")


def test_files_of_a_busy_link_arrive_as_one_signed_batch(fast, receivers):
    hook = receivers()
    link = create_link(fast, fast.auth, "kunde", label="Kanzlei Meier")
    secret = set_webhook(fast, link, hook.url)
    status, view = fast.json("GET", notifications_path(link), headers=fast.auth)
    assert "webhook_secret" not in view and view["webhook_secret_set"] is True

    upload(fast, link["token"], "a.txt", b"alpha")
    upload(fast, link["token"], "b.txt", b"bravo!", checksum=False)
    payload = signed_json(hook.wait_for(1)[0], secret)
    assert payload["event"] == "files.completed"
    assert payload["link"]["label"] == "Kanzlei Meier"
    assert [(f["path"], f["size"], f["verified"]) for f in payload["files"]] == [("a.txt", 5, True), ("b.txt", 6, False)]
    assert payload["total_bytes"] == 11

    sent = wait_for_state(fast, link, "sent")
    assert (sent["kind"], sent["files"], sent["attempts"], sent["last_error"]) == ("webhook", 2, 1, "")
    assert payload["delivery_id"] == sent["id"]
    assert hook.requests[0]["headers"]["X-Uploader-Delivery"] == str(sent["id"])
    time.sleep(1.5)
    assert len(hook.requests) == 1
    fast.wait_for_output("notification delivered")


@pytest.mark.parametrize("answers, error", [
    ((500, 500, 200), None),
    ((("redirect", "http://127.0.0.1:9/elsewhere"), 200), None),
])
def test_a_failing_receiver_is_tried_again(fast, receivers, answers, error):
    hook = receivers(*answers)
    link = create_link(fast, fast.auth, "kunde")
    set_webhook(fast, link, hook.url)
    upload(fast, link["token"], "a.txt", b"alpha")
    sent = wait_for_state(fast, link, "sent", timeout=40)
    assert sent["attempts"] == len(answers)
    requests = hook.wait_for(len(answers))
    assert len({r["body"] for r in requests}) == 1, "every attempt carries the same batch"
    fast.wait_for_output("notification failed, will retry")


def test_a_redirect_is_not_followed_and_the_reason_is_kept(fast, receivers):
    target = receivers()
    hook = receivers(("redirect", target.url))
    link = create_link(fast, fast.auth, "kunde")
    set_webhook(fast, link, hook.url)
    upload(fast, link["token"], "a.txt", b"alpha")
    pending = wait_for_state(fast, link, "pending")
    assert pending["last_error"] == f'Post "{hook.url}": Antwort 302, einer Weiterleitung wird nicht gefolgt'
    assert target.requests == []


def test_a_hanging_receiver_is_cut_off_and_uploads_go_on(fast, receivers):
    hook = receivers(("hang", 30))
    link = create_link(fast, fast.auth, "kunde")
    set_webhook(fast, link, hook.url)
    upload(fast, link["token"], "a.txt", b"alpha")
    hook.wait_for(1)
    quiet = create_link(fast, fast.auth, "andere")
    started = time.time()
    _, (status, _, _) = upload(fast, quiet["token"], "b.txt", b"bravo")
    assert status == 204 and time.time() - started < 5
    pending = wait_for_state(fast, link, "pending", timeout=20)
    assert pending["last_error"] == f'Post "{hook.url}": Client.Timeout exceeded (10s)'


def test_a_pending_delivery_survives_a_restart(service_factory, receivers, tmp_path):
    hook = receivers(503)
    svc = service_factory(config=FAST)
    svc.auth = bearer(login(svc))
    set_storage(svc, svc.auth, tmp_path / "storage")
    link = create_link(svc, svc.auth, "kunde")
    secret = set_webhook(svc, link, hook.url)
    upload(svc, link["token"], "a.txt", b"alpha")
    wait_for_state(svc, link, "pending")
    svc.stop()

    hook.answers = [200]
    count = len(hook.requests)
    again = service_factory(data_dir=svc.data_dir)
    again.auth = svc.auth
    payload = signed_json(hook.wait_for(count + 1)[-1], secret)
    assert [f["path"] for f in payload["files"]] == ["a.txt"]
    assert wait_for_state(again, link, "sent")["attempts"] >= 2


def test_the_owner_gets_one_mail_per_batch(fast):
    mail = MailServer("plain")
    try:
        put_settings(fast, fast.auth, smtp_host="127.0.0.1", smtp_port=mail.port, smtp_security="none",
                     smtp_from="Uploader <uploader@example.org>")
        link = create_link(fast, fast.auth, "kunde", label="Praxis Weber")
        status, body = fast.json("PUT", notifications_path(link),
                                 {"notify_email": True, "notify_addresses": "Team <team@example.org>"}, fast.auth)
        assert status == 200, body
        upload(fast, link["token"], "befund.pdf", b"%PDF" * 100)
        upload(fast, link["token"], "scan.jpg", b"\xff\xd8" * 10)
        sent = wait_for_state(fast, link, "sent")
        assert (sent["kind"], sent["files"]) == ("mail", 2)
        assert len(mail.messages) == 1
        message = mail.messages[0]
        assert message["to"] == ["team@example.org"]
        parsed = email.message_from_bytes(message["content"], policy=email.policy.default)
        assert parsed["Subject"] == "Uploader: 2 neue Dateien für „Praxis Weber“"
        text = parsed.get_content()
        assert "befund.pdf" in text and "scan.jpg" in text
    finally:
        mail.close()


@pytest.mark.parametrize("body, status, error", [
    ({"webhook_url": "ftp://127.0.0.1/hook"}, 422, "Die Webhook-Adresse muss eine vollständige http- oder https-Adresse sein."),
    ({"webhook_url": "http://127.0.0.1:{port}/api/v1/health"}, 422, "Die Webhook-Adresse zeigt auf diesen Dienst selbst."),
    ({"webhook_url": "http://localhost:{port}/"}, 422, "Die Webhook-Adresse zeigt auf diesen Dienst selbst."),
    ({"notify_email": True}, 422, "Der Mailversand ist noch nicht eingerichtet (SMTP-Server und Absender in den Einstellungen)."),
    ({"notify_email": "ja"}, 400, "ungültiger Request-Body"),
])
def test_bad_settings_are_refused(fast, body, status, error):
    link = create_link(fast, fast.auth, "kunde")
    body = {k: v.format(port=fast.port) if isinstance(v, str) else v for k, v in body.items()}
    got, answer = fast.json("PUT", notifications_path(link), body, fast.auth)
    assert (got, answer) == (status, {"error": error})
    _, view = fast.json("GET", notifications_path(link), headers=fast.auth)
    assert (view["webhook_url"], view["notify_email"]) == ("", False)


def test_unknown_links_and_strangers_get_nothing(fast):
    assert fast.json("GET", "/api/v1/links/999/notifications", headers=fast.auth)[0] == 404
    link = create_link(fast, fast.auth, "kunde")
    assert fast.json("GET", notifications_path(link))[0] == 401
    assert fast.json("PUT", notifications_path(link), {"webhook_url": "http://127.0.0.1:9/"})[0] == 401


def test_refusals_speak_the_clients_language(fast):
    link = create_link(fast, fast.auth, "kunde")
    headers = {**fast.auth, "Accept-Language": "en-GB,en;q=0.8"}
    status, body = fast.json("PUT", notifications_path(link), {"webhook_url": f"http://127.0.0.1:{fast.port}/"}, headers)
    assert (status, body) == (422, {"error": "The webhook address points at this service itself."})
