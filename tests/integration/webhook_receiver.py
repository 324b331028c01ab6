"""A small local HTTP receiver for webhook tests: records every request and answers as told."""
import hashlib
import hmac
import http.server
import json
import threading
import time


class Receiver:
    """Answers each POST by the next entry of `answers` (the last one repeats): an HTTP status, ("hang",
    seconds) or ("redirect", location)."""

    def __init__(self, answers=(200,)):
        self.answers = list(answers)
        self.requests = []
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with receiver.lock:
                    receiver.requests.append({"headers": dict(self.headers), "body": body, "at": time.time()})
                    answer = receiver.answers[min(len(receiver.requests), len(receiver.answers)) - 1]
                if isinstance(answer, tuple) and answer[0] == "hang":
                    time.sleep(answer[1])
                    answer = 200
                if isinstance(answer, tuple) and answer[0] == "redirect":
                    self.send_response(302)
                    self.send_header("Location", answer[1])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(answer)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/hook"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_for(self, count, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if len(self.requests) >= count:
                    return list(self.requests)
            time.sleep(0.05)
        raise AssertionError(f"{count} requests expected, got {len(self.requests)}")

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def signed_json(request, secret):
    """The request's JSON body after checking its signature header."""
    want = "sha256=" + hmac.new(secret.encode(), request["body"], hashlib.sha256).hexdigest()
    assert request["headers"]["X-Uploader-Signature"] == want
    assert request["headers"]["Content-Type"] == "application/json"
    return json.loads(request["body"])
