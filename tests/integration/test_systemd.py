"""Readiness, status, watchdog heartbeats and stopping over the notification socket."""
import os
import socket


def receive_all(sock, count, timeout=10):
    sock.settimeout(timeout)
    return [sock.recv(512).decode() for _ in range(count)]


def bind(address):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(address)
    return sock


def test_ready_status_watchdog_and_stopping(service_factory, tmp_path):
    path = str(tmp_path / "notify.sock")
    sock = bind(path)
    svc = service_factory(env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "2000000"})
    assert receive_all(sock, 3) == ["READY=1", "STATUS=ready - 0.11.0 (Build 81)", "WATCHDOG=1"]
    assert 'msg="watchdog active" interval=1s systemd_limit=2s' in svc.output()
    assert svc.stop() == 0
    messages = receive_all(sock, 1)
    while messages[-1] == "WATCHDOG=1":
        messages = receive_all(sock, 1)
    assert messages == ["STOPPING=1"]


def test_abstract_socket_and_no_watchdog_for_another_pid(service_factory):
    name = f"uploader-test-{os.getpid()}"
    sock = bind("\0" + name)
    svc = service_factory(env={"NOTIFY_SOCKET": "@" + name, "WATCHDOG_USEC": "1000000", "WATCHDOG_PID": "1",
                               "LANG": "de_DE.UTF-8"})
    assert receive_all(sock, 2) == ["READY=1", "STATUS=Bereit - 0.11.0 (Build 81)"]
    svc.stop()
    assert receive_all(sock, 1) == ["STOPPING=1"]
    assert "Watchdog" not in svc.output()


def test_unreadable_watchdog_setting_is_a_warning(service_factory, tmp_path):
    sock = bind(str(tmp_path / "n.sock"))
    svc = service_factory(env={"NOTIFY_SOCKET": str(tmp_path / "n.sock"), "WATCHDOG_USEC": "abc"})
    assert receive_all(sock, 2)[0] == "READY=1"
    # the warning follows the status message, so it may still be on its way
    svc.wait_for_output('level=WARN msg="watchdog configuration unreadable" '
                        'error="health: WATCHDOG_USEC unbrauchbar: \\"abc\\""')


def test_missing_socket_is_only_a_warning(service_factory, tmp_path):
    svc = service_factory(env={"NOTIFY_SOCKET": str(tmp_path / "absent.sock")})
    assert svc.request("GET", "/api/v1/health")[0] == 200
    assert 'level=WARN msg="failed to signal readiness to systemd" error="health: verbindung zu systemd: ' in svc.output()
