"""A real SMTP server (Debian's aiosmtpd) for the mail tests, and a test certificate authority."""
import asyncio
import ssl
import subprocess
import threading
from pathlib import Path

from aiosmtpd.smtp import SMTP, AuthResult


class CertAuthority:
    """A CA made with the openssl command line, with one certificate for localhost/127.0.0.1 ("good")
    and one for another name ("wrong")."""

    def __init__(self, directory):
        self.dir = Path(directory)
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        self._openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                      "-subj", "/CN=Uploader Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign")
        for name, san in (("good", "DNS:localhost,IP:127.0.0.1"), ("wrong", "DNS:mail.example.org")):
            (self.dir / f"{name}.ext").write_text(f"subjectAltName={san}\n")
            self._openssl("req", *key, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
            self._openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                          "-CAcreateserial", "-days", "2", "-out", f"{name}.pem", "-extfile", f"{name}.ext")
        self.root = str(self.dir / "ca.pem")

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], cwd=self.dir, check=True, capture_output=True)

    def server_context(self, name="good"):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(str(self.dir / f"{name}.pem"), str(self.dir / f"{name}.key"))
        return ctx


def encrypted(server):
    """Whether the session runs over TLS, implicit or after STARTTLS."""
    return server.transport.get_extra_info("ssl_object") is not None


class MailServer:
    """aiosmtpd on its own event loop thread. mode: "plain", "starttls" or "tls" (implicit). AUTH PLAIN
    accepts user/secret; recipients in reject are refused with 550; delay holds each message that many
    seconds before accepting it."""

    def __init__(self, mode="plain", host="127.0.0.1", tls_context=None, reject=(), delay=0):
        self.delay = delay
        self.messages = []
        self.auths = []
        self.reject = set(reject)
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        starttls = tls_context if mode == "starttls" else None
        implicit = tls_context if mode == "tls" else None

        def factory():
            return SMTP(self, hostname="mail.test", tls_context=starttls, require_starttls=False,
                        authenticator=self._authenticate, auth_require_tls=False, enable_SMTPUTF8=True,
                        decode_data=False)

        async def start():
            return await self.loop.create_server(factory, host=host, port=0, ssl=implicit)

        self.server = asyncio.run_coroutine_threadsafe(start(), self.loop).result(10)
        self.port = self.server.sockets[0].getsockname()[1]

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        self.auths.append({"mechanism": mechanism, "login": auth_data.login, "password": auth_data.password,
                           "tls": encrypted(server)})
        return AuthResult(success=auth_data.login == b"user" and auth_data.password == b"secret", handled=False)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.reject:
            return "550 5.1.1 Empfaenger unbekannt"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        await asyncio.sleep(self.delay)
        self.messages.append({"from": envelope.mail_from, "to": list(envelope.rcpt_tos),
                              "options": list(envelope.mail_options), "tls": encrypted(server),
                              "content": envelope.original_content})
        return "250 OK queued"

    def close(self):
        async def shutdown():
            self.server.close()
            sessions = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in sessions:
                task.cancel()
            await asyncio.gather(*sessions, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(shutdown(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()
