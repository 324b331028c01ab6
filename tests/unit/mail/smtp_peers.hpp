/*
 * Gives the mail tests a server to talk to and a record of what it saw. TestCA makes the key and
 * certificate files, and SmtpPeer passes their paths to a Python child process, which reports its
 * port through a pipe and its events through a file. ScriptedServer needs neither: a thread plays
 * fixed replies and keeps the received lines under a mutex. Both servers are ready when their
 * constructor returns and are stopped by their destructor, and a TestCA must exist before an
 * SmtpPeer can be built.
 */
#pragma once

// Peers for the SMTP client tests: Debian's aiosmtpd as the real server (plain, STARTTLS or implicit
// TLS, with AUTH PLAIN), a test certificate authority made with the openssl command line, and a
// scripted socket server for silent, broken and odd servers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "test_support/temp_dir.hpp"

extern char** environ;

namespace uploader::testing {

// An absolute path, because posix_spawn does not search PATH. The tool check below names the same
// interpreter, so it tests the one that will run.
inline constexpr const char* kPython = "/usr/bin/python3";

inline bool HaveSmtpPeerTools() {
    return std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0 &&
           std::system("openssl version >/dev/null 2>&1") == 0;
}

// A CA and two server certificates signed by it: one for localhost and 127.0.0.1, one for another name.
class TestCA {
public:
    TestCA() {
        const std::string d = dir_.Path().string();
        // The temporary stream closes at the end of the statement, so openssl later reads a
        // complete file. These files, not the subject CN, give the names that each certificate is
        // valid for.
        std::ofstream(d + "/good.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        std::ofstream(d + "/wrong.ext") << "subjectAltName=DNS:mail.example.org\n";
        // -nodes leaves the keys unencrypted; otherwise openssl would ask for a passphrase.
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::string script = "cd " + d + " && openssl req -x509 " + key +
                             " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Uploader Test CA'"
                             " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
        for (const char* name : {"good", "wrong"}) {
            const std::string n = name;
            script += " && openssl req " + key + " -keyout " + n + ".key -out " + n + ".csr -subj '/CN=" + n + "'" +
                      " && openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " +
                      n + ".pem -extfile " + n + ".ext";
        }
        // The parentheses make the redirection cover the whole chain. Its parts are joined with
        // &&, so the first failing command skips the rest and leaves ok_ false.
        ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }
    bool Ok() const { return ok_; }
    std::string Root() const { return dir_.File("ca.pem"); }
    std::string Cert(const std::string& name) const { return dir_.File(name + ".pem"); }
    std::string Key(const std::string& name) const { return dir_.File(name + ".key"); }

private:
    TempDir dir_;
    bool ok_ = false;
};

// The port is printed after the socket is bound, so whoever reads it can connect. record() closes
// the file before the handler answers, so an event is readable once the client has its reply.
// Logins are recorded before they are judged, so refused ones show up too. handle_RCPT must append
// an accepted address itself, and a rejected one stays out of the envelope. Base64 carries the raw
// message bytes through JSON unchanged.
inline constexpr const char* kPeerScript = R"PY(
import asyncio, base64, json, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult

host, mode, cert, key, reject, out = sys.argv[1:7]
rejected = set(filter(None, reject.split(',')))

def record(entry):
    with open(out, 'a') as f:
        f.write(json.dumps(entry) + '\n')

class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in rejected:
            return '550 5.1.1 Empfaenger unbekannt'
        envelope.rcpt_tos.append(address)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        record({'event': 'data', 'from': envelope.mail_from, 'options': envelope.mail_options,
                'to': envelope.rcpt_tos, 'tls': server.transport.get_extra_info('ssl_object') is not None,
                'content': base64.b64encode(envelope.original_content).decode()})
        return '250 OK queued'

def authenticator(server, session, envelope, mechanism, auth_data):
    record({'event': 'auth', 'mechanism': mechanism, 'login': auth_data.login.decode(),
            'password': auth_data.password.decode(), 'tls': server.transport.get_extra_info('ssl_object') is not None})
    return AuthResult(success=auth_data.login == b'user' and auth_data.password == b'secret', handled=False)

async def main():
    ctx = None
    if mode in ('starttls', 'tls'):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(cert, key)
    def factory():
        return SMTP(Handler(), hostname='mail.test', tls_context=ctx if mode == 'starttls' else None,
                    require_starttls=False, authenticator=authenticator, auth_require_tls=False,
                    enable_SMTPUTF8=True, decode_data=False)
    server = await asyncio.get_running_loop().create_server(factory, host=host, port=0,
                                                            ssl=ctx if mode == 'tls' else None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()

asyncio.run(main())
)PY";

// aiosmtpd on a loopback address; every AUTH attempt and every accepted message is one JSON line.
class SmtpPeer {
public:
    // mode: "plain", "starttls" or "tls"; reject: comma-separated recipients answered with 550.
    SmtpPeer(const TestCA& ca, const std::string& host, const std::string& mode, const std::string& cert = "good",
             const std::string& reject = "") {
        std::ofstream(dir_.File("peer.py")) << kPeerScript;
        int out[2];
        // An early return leaves port_ at 0, which is how a caller learns that the server did not
        // start.
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe, where the script prints
        // its port.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // Named strings keep the pointers in argv valid until posix_spawn has returned.
        const std::string script = dir_.File("peer.py"), certFile = ca.Cert(cert), keyFile = ca.Key(cert),
                          log = dir_.File("events.jsonl");
        // The order must match the script's sys.argv[1:7]: host, mode, cert, key, reject, out. An
        // empty reject is still passed as an argument and so holds its place.
        const char* argv[] = {kPython,         script.c_str(), host.c_str(), mode.c_str(),
                              certFile.c_str(), keyFile.c_str(), reject.c_str(), log.c_str(), nullptr};
        const int rc = posix_spawn(&pid_, kPython, &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            // After a failed spawn the value of pid_ is unspecified, and the destructor would
            // signal whatever it holds.
            pid_ = 0;
            ::close(out[0]);
            return;
        }
        // The parent's write end is closed by now, so a child that dies early ends the loop with
        // EOF instead of blocking it. Each byte may take up to 15 s. "40123\n" becomes port 40123,
        // and an empty line becomes 0.
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 15000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~SmtpPeer() {
        // The guard matters because kill with pid 0 signals the caller's own process group.
        // waitpid then reaps the child, so no zombie stays behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;

    int Port() const { return port_; }

    std::vector<core::Json> Events(const std::string& kind) const {
        std::vector<core::Json> out;
        std::istringstream in(ReadText(dir_.File("events.jsonl")));
        for (std::string line; std::getline(in, line);) {
            // With exceptions switched off, a line that is not valid JSON comes back as discarded
            // and is skipped below.
            auto j = core::Json::parse(line, nullptr, false);
            if (!j.is_discarded() && j["event"] == kind) out.push_back(j);
        }
        return out;
    }

private:
    TempDir dir_;
    pid_t pid_ = 0;
    int port_ = 0;
};

// A server on 127.0.0.1 that answers one connection from a script: the first reply on connect, then
// one reply per line received (after DATA's 354, the message up to "." counts as one line). When the
// script runs out it closes the connection, or stays silent when hang is set.
class ScriptedServer {
public:
    ScriptedServer(std::vector<std::string> replies, bool hang) : replies_(std::move(replies)), hang_(hang) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and bind picks a free one, which getsockname then reads back.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started in the body, when all members exist. mu_ and received_ are declared after
        // thread_, so a start in the initializer list could let serve() use them before they are
        // constructed.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        // The flag goes first, so that the woken thread sees it. The loops in serve() wait at most
        // 100 ms at a time, which bounds the join, and the listener is closed after it because the
        // thread may still use it.
        done_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int Port() const { return port_; }
    std::vector<std::string> Received() {
        std::lock_guard lock(mu_);
        return received_;
    }

private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        while (!done_ && ::poll(&p, 1, 100) == 0) {}
        if (done_) return;
        const int conn = ::accept(listener_, nullptr, nullptr);
        if (conn < 0) return;
        std::size_t next = 0;
        // Returns false when the script is used up or the send fails. MSG_NOSIGNAL turns a
        // connection closed by the client into an error instead of a SIGPIPE that would kill the
        // test program.
        const auto reply = [&] {
            if (next >= replies_.size()) return false;
            const std::string r = replies_[next++] + "\r\n";
            return ::send(conn, r.data(), r.size(), MSG_NOSIGNAL) >= 0;
        };
        bool data = false;
        std::string buf;
        if (reply()) {
            // Ends as soon as the last reply is out, without waiting for another line. With an
            // empty script the loop is not entered at all, and the connection goes straight to
            // silence or close.
            while (!done_ && next < replies_.size()) {
                pollfd q{conn, POLLIN, 0};
                if (::poll(&q, 1, 100) == 0) continue;
                char chunk[4096];
                const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                buf.append(chunk, static_cast<std::size_t>(n));
                // One read may bring several lines or a part of one; the incomplete rest waits in
                // buf for the next read.
                for (;;) {
                    // In a message the end mark is the dot line. For "Text\r\n..\r\n.\r\n" it is
                    // found at 8: 13 bytes leave the buffer and the item keeps the first 10, with
                    // their last CRLF. The doubled dot does not match.
                    const std::size_t end = data ? buf.find("\r\n.\r\n") : buf.find("\r\n");
                    if (end == std::string::npos) break;
                    const std::size_t len = data ? end + 5 : end + 2;
                    const std::string item = buf.substr(0, data ? end + 2 : end);
                    buf.erase(0, len);
                    {
                        std::lock_guard lock(mu_);
                        received_.push_back(item);
                    }
                    // Must run before reply() advances next, since it looks at the reply about to
                    // be sent. A DATA answered with 451 stays in line mode, and a finished message
                    // switches back to it.
                    data = !data && item == "DATA" && next < replies_.size() && replies_[next].starts_with("354");
                    if (!reply()) break;
                }
            }
        }
        while (hang_ && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(conn);
    }

    std::vector<std::string> replies_;
    bool hang_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
    // Guards received_, which the server thread fills while a test may read it. replies_ and hang_
    // do not change after construction and need no lock.
    std::mutex mu_;
    std::vector<std::string> received_;
};

}  // namespace uploader::testing
