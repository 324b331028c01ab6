// The SMTP dialogue over Asio. Every wait runs the private io_context until the operation finishes,
// the deadline passes or the caller gives up, so a silent server cannot hold a delivery forever.

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "mail/mail.hpp"
#include "mail/recipients.hpp"
#include "metrics/registry.hpp"

namespace uploader::mail {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono;

// Longest reply line and longest multi-line reply we accept; more is garbage, not a reason to grow
// without bound until the deadline.
constexpr std::size_t kMaxReplyLine = 64 * 1024;
// Counts the joined text over all lines, so a reply of many short lines is bounded too.
constexpr std::size_t kMaxReply = 256 * 1024;
// How often a wait looks at the caller's stop request.
constexpr auto kStopPoll = milliseconds(200);

const Error& timeoutError() {
    static const Error e("i/o timeout");
    return e;
}

bool isLoopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// One server reply; as an error it reads like "550 5.1.1 unknown user".
struct Reply {
    int code = 0;
    std::string text;  // the lines' texts joined with LF
};

Error replyError(const Reply& r) { return Error(fmt::format("{:03d} {}", r.code, r.text)); }

// Drops the value and keeps the outcome, so deliver can hold the results of Hello and Command in
// one variable.
template <class T>
Status asStatus(const Result<T>& r) {
    if (!r) return fail(r.error());
    return {};
}

// One connection and its protocol state. The order is Connect, SetDeadline, Expect for the
// greeting, then commands; Connect has its own deadline, while later reads and writes use
// deadline_. A wait that times out or is stopped closes the socket, which ends the session. The
// Context and Config are held by reference and must outlive it.
class Session {
public:
    Session(const Context& ctx, const Config& cfg)
        : ctx_(ctx), cfg_(cfg), tls_(ssl::context::tls_client), stream_(io_, tls_) {}

    ~Session() { close(); }

    // Resolves, connects and, for implicit TLS, completes the handshake before deadline.
    Status Connect(Deadline deadline) {
        tcp::resolver resolver(io_);
        tcp::resolver::results_type endpoints;
        error_code ec;
        bool done = false;
        resolver.async_resolve(cfg_.Host, std::to_string(cfg_.Port), tcp::resolver::numeric_service,
                               [&](const error_code& e, tcp::resolver::results_type r) {
                                   ec = e;
                                   endpoints = std::move(r);
                                   done = true;
                               });
        // Closing the socket would not end a name lookup, so this wait cancels the resolver as
        // well. The handler writes to ec, endpoints and done in this stack frame, which is why
        // wait drains it before returning.
        if (auto r = wait(done, deadline, [&] { resolver.cancel(); }); !r) return r;
        if (ec) return fail(ioError(ec));

        done = false;
        // Tries the resolved endpoints in turn until one connects. next_layer() is the plain TCP
        // socket underneath the TLS stream.
        asio::async_connect(stream_.next_layer(), endpoints, [&](const error_code& e, const tcp::endpoint&) {
            ec = e;
            done = true;
        });
        if (auto r = wait(done, deadline); !r) return r;
        if (ec) return fail(ioError(ec));
        // Implicit TLS has to be in place before the greeting, which deliver reads next. With
        // other Security values the connection starts in plain text.
        if (cfg_.Security == "tls") return handshake(deadline);
        return {};
    }

    void SetDeadline(Deadline d) { deadline_ = d; }

    // One reply, single- or multi-line ("250-..." lines up to a "250 ..." line).
    Result<Reply> ReadReply() {
        Reply reply;
        for (bool first = true;; first = false) {
            auto line = readLine();
            if (!line) return fail(line.error());
            const std::string& l = *line;
            const auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(l[i])) != 0; };
            // The size test comes first so that the digit checks and l[3] stay inside short lines.
            // "250", "250 ok" and "250-ok" pass; "25", "650 ok" and "250ok" do not. Three digits
            // also mean that stoi below cannot throw.
            const bool wellFormed = l.size() >= 3 && digit(0) && digit(1) && digit(2) && l[0] >= '1' &&
                                    l[0] <= '5' && (l.size() == 3 || l[3] == ' ' || l[3] == '-');
            const int code = wellFormed ? std::stoi(l.substr(0, 3)) : 0;
            if (!wellFormed || (!first && code != reply.code)) {
                return fail("unverständliche Antwort des Servers: " + core::Quote(l));
            }
            reply.code = code;
            if (!first) reply.text += '\n';
            // The text starts after the code and its separator: "250-SIZE 100" followed by "250
            // STARTTLS" gives "SIZE 100", LF, "STARTTLS".
            if (l.size() > 4) reply.text += l.substr(4);
            if (reply.text.size() > kMaxReply) return fail("Antwort des Servers zu lang");
            if (l.size() == 3 || l[3] == ' ') return reply;
        }
    }

    // Reads a reply and checks that its code starts with want ("2", "25", "354").
    Result<Reply> Expect(std::string_view want) {
        // Separates a complete but unwanted reply from a lost connection or an unreadable answer.
        // Hello needs the difference to decide whether HELO is worth trying.
        refused_ = false;
        auto r = ReadReply();
        if (!r) return r;
        // A prefix match: "25" accepts 250 and 251, while "354" accepts just that code.
        if (!fmt::format("{:03d}", r->code).starts_with(want)) {
            refused_ = true;
            return fail(replyError(*r));
        }
        return r;
    }

    // Sends one command line and reads the answer.
    Result<Reply> Command(std::string_view line, std::string_view want) {
        // Values reach commands only after the address checks; this guards the protocol itself.
        if (line.find_first_of("\r\n") != std::string_view::npos) return fail("Zeilenumbruch in einem SMTP-Befehl");
        if (auto r = Write(std::string(line) + "\r\n"); !r) return fail(r.error());
        return Expect(want);
    }

    // asio::buffer refers to data without copying it, so the string must live until the operation
    // ends; waiting here before returning ensures that.
    Status Write(const std::string& data) {
        error_code ec;
        bool done = false;
        const auto handler = [&](const error_code& e, std::size_t) {
            ec = e;
            done = true;
        };
        // The same socket serves both cases; encrypted_ decides whether the bytes pass through the
        // TLS layer, as in readLine.
        if (encrypted_) {
            asio::async_write(stream_, asio::buffer(data), handler);
        } else {
            asio::async_write(stream_.next_layer(), asio::buffer(data), handler);
        }
        if (auto r = wait(done, deadline_); !r) return r;
        if (ec) return fail(ioError(ec));
        return {};
    }

    // EHLO (HELO when the server refuses it), once, before the first command that needs it.
    Status Hello() {
        if (helloDone_) return {};
        auto ehlo = Command("EHLO localhost", "250");
        if (ehlo) {
            readExtensions(ehlo->text);
        } else {
            // After a refusal the connection still works, so HELO is tried; a timeout or broken
            // connection is returned as it is. HELO brings no extension list, so HasExtension then
            // answers false.
            if (!refused_) return fail(ehlo.error());
            auto helo = Command("HELO localhost", "250");
            if (!helo) return fail(helo.error());
        }
        helloDone_ = true;
        return {};
    }

    bool HasExtension(const std::string& name) const { return extensions_.contains(name); }

    Status StartTLS() {
        if (auto r = Command("STARTTLS", "220"); !r) return fail(r.error());
        if (auto r = handshake(deadline_); !r) return r;
        // What the server offered before the upgrade counts no more.
        extensions_.clear();
        helloDone_ = false;
        // Unlike Hello, this has no HELO fallback: a refused EHLO fails the upgrade.
        auto ehlo = Command("EHLO localhost", "250");
        if (!ehlo) return fail(ehlo.error());
        readExtensions(ehlo->text);
        helloDone_ = true;
        return {};
    }

    bool Encrypted() const { return encrypted_; }

private:
    // Runs the loop until done, the deadline or a stop request; on the latter two the pending
    // operation is cancelled and its handler drained before returning.
    template <class Cancel>
    Status wait(bool& done, Deadline deadline, Cancel cancel) {
        // done is tested first, so an operation that has finished counts as finished even if the
        // deadline has just passed.
        while (!done) {
            const bool stopped = ctx_.stop.stop_requested();
            const auto now = steady_clock::now();
            if (stopped || now >= deadline) {
                cancel();
                close();
                drain(done);
                return fail(stopped ? Error("context canceled") : timeoutError());
            }
            // A context that ran out of work is stopped and would run no further handler until
            // restarted.
            if (io_.stopped()) io_.restart();
            // Runs at most one handler and blocks for 200 ms at the longest, so a stop request is
            // noticed soon. Near the deadline the shorter time wins: with 50 ms left, it blocks
            // for up to 50 ms.
            io_.run_one_until(std::min(deadline, now + kStopPoll));
        }
        return {};
    }
    Status wait(bool& done, Deadline deadline) {
        return wait(done, deadline, [] {});
    }

    // The pending handler refers to locals of the function that called wait, so it has to run
    // before they go out of scope. A result of 0 from run_one means no work is left and ends the
    // loop, which would otherwise spin.
    void drain(bool& done) {
        while (!done) {
            if (io_.stopped()) io_.restart();
            if (io_.run_one() == 0) break;
        }
    }

    // May run twice, in wait and again in the destructor, so the error is ignored. It closes the
    // TCP socket directly, without a TLS shutdown exchange.
    void close() {
        error_code ignored;
        stream_.next_layer().close(ignored);
    }

    // Serves both implicit TLS and STARTTLS. The verification settings must be made before
    // async_handshake, because the certificate is judged during it. encrypted_ changes only on
    // success, and from then on reads and writes go through TLS.
    Status handshake(Deadline deadline) {
        error_code ec;
        // Certificates are checked against the system's roots (SSL_CERT_FILE and SSL_CERT_DIR apply).
        tls_.set_default_verify_paths(ec);
        if (ec) return fail(ioError(ec));
        SSL* ssl = stream_.native_handle();
        SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
        stream_.set_verify_mode(ssl::verify_peer, ec);
        if (ec) return fail(ioError(ec));
        // The certificate must name Host: an address literal as an IP entry, anything else as a DNS
        // name; server name indication carries host names only.
        error_code notAddress;
        // Used only as a test, the parsed address is discarded: "::1" takes the IP branch,
        // "localhost" sets notAddress and takes the name branch.
        asio::ip::make_address(cfg_.Host, notAddress);
        if (notAddress) {
            // Refuses certificate names with a wildcard inside a label, such as "m*.example.org";
            // "*.example.org" can still match.
            X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set1_host(ssl, cfg_.Host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, cfg_.Host.c_str()) != 1) {
                return fail("TLS: unbrauchbarer Servername " + core::Quote(cfg_.Host));
            }
        } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), cfg_.Host.c_str()) != 1) {
            return fail("TLS: unbrauchbare Serveradresse " + core::Quote(cfg_.Host));
        }

        bool done = false;
        stream_.async_handshake(ssl::stream_base::client, [&](const error_code& e) {
            ec = e;
            done = true;
        });
        if (auto r = wait(done, deadline); !r) return r;
        if (ec) {
            // OpenSSL's verify result names the reason, for example an expired certificate, where
            // ec reports just a failed handshake.
            const long verify = SSL_get_verify_result(stream_.native_handle());
            if (verify != X509_V_OK) {
                return fail(std::string("TLS-Zertifikat abgelehnt: ") + X509_verify_cert_error_string(verify));
            }
            return fail(ioError(ec));
        }
        encrypted_ = true;
        return {};
    }

    Result<std::string> readLine() {
        for (;;) {
            // One read can bring several lines, so buffered ones are returned before the socket is
            // read again.
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (buffer_.size() > kMaxReplyLine) return fail("Antwortzeile des Servers zu lang");
            error_code ec;
            std::size_t n = 0;
            bool done = false;
            char chunk[4096];
            const auto handler = [&](const error_code& e, std::size_t got) {
                ec = e;
                n = got;
                done = true;
            };
            if (encrypted_) {
                stream_.async_read_some(asio::buffer(chunk), handler);
            } else {
                stream_.next_layer().async_read_some(asio::buffer(chunk), handler);
            }
            if (auto r = wait(done, deadline_); !r) return fail(r.error());
            buffer_.append(chunk, n);
            // Bytes that arrive together with an error are used first; the loop ends here only
            // when an error brings no data.
            if (ec && n == 0) return fail(ioError(ec));
        }
    }

    // The first line is the server's own greeting, so scanning starts at the first LF. The lines
    // "mx", "SIZE 1000" and "starttls" give SIZE and STARTTLS: parameters after the first space
    // are dropped. A one-line reply leaves the set empty.
    void readExtensions(const std::string& text) {
        extensions_.clear();
        std::size_t start = text.find('\n');
        while (start != std::string::npos) {
            const std::size_t end = text.find('\n', start + 1);
            const std::string line =
                text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
            std::string keyword = core::AsciiUpper(line.substr(0, line.find(' ')));
            if (!keyword.empty()) extensions_.insert(std::move(keyword));
            start = end;
        }
    }

    static Error ioError(const error_code& ec) {
        if (ec == asio::error::eof) return Error("EOF");
        if (ec == ssl::error::stream_truncated) return Error("unexpected EOF");
        if (ec.category() == boost::system::system_category()) return Error(core::SysErrorText(ec.value()));
        return Error(ec.message());
    }

    const Context& ctx_;
    const Config& cfg_;
    asio::io_context io_;
    ssl::context tls_;
    // Declared after io_ and tls_ because it is constructed from both and must be destroyed before
    // them.
    ssl::stream<tcp::socket> stream_;
    // Starts at the clock's epoch, so a read or write before SetDeadline would time out at once.
    Deadline deadline_{};
    bool encrypted_ = false;
    bool helloDone_ = false;
    bool refused_ = false;  // the last reply was complete but not the expected one
    std::set<std::string> extensions_;  // EHLO keywords, upper case
    std::string buffer_;
};

// Runs one delivery in protocol order, and the first failing step ends it with an error that
// mostly names the step; Session's destructor then closes the connection. Since all recipients are
// announced before DATA, one refused recipient stops the message for everyone.
Status deliver(const Client& client, const Context& ctx, const Message& msg, const Config& cfg) {
    if (auto r = cfg.validate(); !r) return r;
    if (msg.To.empty()) return fail("kein Empfänger angegeben");
    // Entries reach the header and the RCPT command; only complete addresses without line breaks may.
    std::vector<std::string> envelopeTo;
    for (const std::string& to : msg.To) {
        auto bare = EnvelopeAddress(to);
        if (!bare) return fail(core::Quote(to) + " ist keine gültige E-Mail-Adresse");
        envelopeTo.push_back(std::move(*bare));
    }
    const std::string envelopeFrom = EnvelopeAddress(cfg.From).value_or(cfg.From);

    const std::string address = dialAddress(cfg.Host, cfg.Port);
    Deadline connectBy = steady_clock::now() + duration_cast<steady_clock::duration>(client.ConnectTimeout);
    // The earlier limit wins: with a ConnectTimeout of 10 s and a caller's deadline in 4 s,
    // connecting may take 4 s.
    if (ctx.deadline && *ctx.deadline < connectBy) connectBy = *ctx.deadline;

    Session s(ctx, cfg);
    if (auto r = s.Connect(connectBy); !r) return fail(wrap("Verbindung zu " + address, r.error()));
    // A caller's deadline covers the whole delivery; DialogueTimeout counts only without one, and
    // starts once the connection stands.
    s.SetDeadline(ctx.deadline.value_or(steady_clock::now() +
                                        duration_cast<steady_clock::duration>(client.DialogueTimeout)));

    if (auto r = s.Expect("220"); !r) return fail(wrap("SMTP-Begrüßung", r.error()));

    if (cfg.Security == "starttls") {
        if (auto r = s.Hello(); !r) return fail(wrap("STARTTLS", r.error()));
        // Without the offer the delivery ends here instead of going on unencrypted.
        if (!s.HasExtension("STARTTLS")) {
            return fail(
                "der Server bietet kein STARTTLS an — bitte \"Ohne Verschlüsselung\" oder Port 465 (TLS) wählen");
        }
        if (auto r = s.StartTLS(); !r) return fail(wrap("STARTTLS", r.error()));
    }

    if (!cfg.Password.empty()) {
        if (!s.Encrypted() && !isLoopbackName(cfg.Host)) return fail(ErrPlaintextPassword);
        // The layout is an empty authorization identity, NUL, user name, NUL, password. The NULs
        // are added as characters because a string literal would end at them. User "max" with
        // password "pw" gives 1 + 3 + 1 + 2 = 7 bytes.
        const std::string plain = std::string(1, '\0') + cfg.Username + '\0' + cfg.Password;
        // SASL wants padded base64.
        const std::string initial = core::EncodeBase64(plain, core::Base64Alphabet::Standard, core::Base64Pad::Written);
        Status r = s.Hello();
        if (r) r = asStatus(s.Command("AUTH PLAIN " + initial, "235"));
        if (!r) return fail(wrap("Anmeldung am Mailserver", r.error()));
    }

    {
        Status r = s.Hello();
        if (r) {
            std::string cmd = "MAIL FROM:<" + envelopeFrom + ">";
            // Both parameters are sent only when offered, since a server that does not know them
            // may reject the command.
            if (s.HasExtension("8BITMIME")) cmd += " BODY=8BITMIME";
            if (s.HasExtension("SMTPUTF8")) cmd += " SMTPUTF8";
            r = asStatus(s.Command(cmd, "250"));
        }
        if (!r) return fail(wrap("Absender " + core::Quote(cfg.From), r.error()));
    }

    // The loop above added one envelope address per entry or returned, so index i means the same
    // recipient in both lists. The command takes the bare address, the error message the text as
    // typed.
    for (std::size_t i = 0; i < envelopeTo.size(); ++i) {
        if (auto r = s.Command("RCPT TO:<" + envelopeTo[i] + ">", "25"); !r) {
            return fail(wrap("Empfänger " + core::Quote(msg.To[i]), r.error()));
        }
    }

    if (auto r = s.Command("DATA", "354"); !r) return fail(wrap("Datenkanal", r.error()));
    std::string data = dotStuff(msg.build(cfg.From));
    if (auto r = s.Write(data); !r) return fail(wrap("Nachricht schreiben", r.error()));
    // The final dot needs a line of its own. Data ending in CRLF is followed by ".\r\n"; data
    // ending in "Hi" first needs its line closed, hence "\r\n.\r\n".
    const std::string end = data.empty() || data.ends_with("\r\n") ? ".\r\n" : "\r\n.\r\n";
    if (auto r = s.Write(end); !r) return fail(wrap("Nachricht abschließen", r.error()));
    if (auto r = s.Expect("250"); !r) return fail(wrap("Nachricht abschließen", r.error()));

    if (auto r = s.Command("QUIT", "221"); !r) return fail(r.error());
    return {};
}

}  // namespace

// Raises one counter per call, also when validation fails before any connection is made. Standard
// exceptions from the delivery become an error result, so callers handle a single kind of failure.
Status Client::Send(const Context& ctx, const Message& msg, const Config& cfg) const {
    Status result;
    try {
        result = deliver(*this, ctx, msg, cfg);
    } catch (const std::exception& e) {
        result = fail(std::string("SMTP: ") + e.what());
    }
    (result ? metrics::Global().mailsSent : metrics::Global().mailsFailed).Inc();
    return result;
}

Status Send(const Context& ctx, const Message& msg, const Config& cfg) { return Client{}.Send(ctx, msg, cfg); }

}  // namespace uploader::mail
