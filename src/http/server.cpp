// The HTTP/1.1 server on Beast. Connections are accepted on one thread and spread over N I/O threads;
// a connection's reads and writes all run on its thread, chains that may block run on the worker pool,
// and no body is buffered beyond its limit. Connections are capped in total and per client address.
#include "http/server.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cassert>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/end_of_batch.hpp"
#include "core/text.hpp"
#include "http/address_slots.hpp"
#include "http/body_pump.hpp"
#include "http/connection.hpp"
#include "http/response_head.hpp"

namespace uploader::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

namespace {

using Clock = std::chrono::steady_clock;

// Go writes errors of the operating system in lower case ("bind: address already in use").
std::string lowerFirst(std::string s) {
    // Only the first character changes, and the empty check keeps s[0] from touching a string that
    // has none.
    if (!s.empty()) s[0] = core::AsciiLower(s[0]);
    return s;
}

// True when the client sent something that is not valid HTTP, so that serve answers 400. Errors of
// the socket, such as a time-out or a reset, have another category and get no answer.
bool isParseError(const beast::error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) return false;
    // These four share the category but mean that the stream ended or that more input or room is
    // needed, not that the syntax is bad. header_limit and body_limit are not listed here, so
    // callers must test for those two before they ask this function.
    return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more &&
           ec != bhttp::error::need_buffer;
}

bool wantsContinue(std::string_view expect) { return core::EqualsIgnoringAsciiCase(expect, "100-continue"); }

// RFC 9112 3.2: an HTTP/1.1 request names its host exactly once; no request names it twice.
bool hostFieldValid(const bhttp::request<bhttp::empty_body>& h) {
    const auto [first, last] = h.equal_range(bhttp::field::host);
    const auto count = std::distance(first, last);
    // An HTTP/1.1 request without Host gives count 0 and fails, while the same request as HTTP/1.0
    // passes. Two Host fields fail for both.
    return h.version() >= 11 ? count == 1 : count <= 1;
}

// A body collected for an ordinary route is read in pieces of this size.
constexpr std::size_t kCollectBuffer = 64 * 1024;
// How long a client past its address's cap is told to wait.
constexpr std::string_view kRetryAfterSeconds = "10";

// The interim answer a client that sent "Expect: 100-continue" waits for before it sends the body.
awaitable<beast::error_code> writeContinue(Connection& c) {
    static constexpr std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    co_await asio::async_write(c.stream, asio::buffer(line.data(), line.size()), redirect_error(use_awaitable, ec));
    co_return ec;
}

// An awaitable starts only when it is awaited or spawned, so Serve runs on the executor given to
// co_spawn, here a worker thread. The references stay valid because serve keeps req and res in its
// own frame while it waits.
awaitable<void> runChain(const Application& app, Request& req, Response& res) {
    app.Serve(req, res);
    co_return;
}

awaitable<void> finishBody(const Application& app, Request& req, Response& res, const Error* broke) {
    app.FinishBody(req, res, broke);
    co_return;
}

// Gives a connection's address slot back when its coroutine ends, however it ends.
struct SlotRelease {
    AddressSlots& slots;
    Connection& c;
    // Reads the slot at the end rather than at the start, because serve may move a proxied
    // connection to another address between requests. An empty slot means that none is held.
    ~SlotRelease() {
        if (!c.slot.empty()) slots.Give(c.slot);
    }
};

}  // namespace

// Holds the state of one server. The acceptor, the grace timer and the round-robin index belong to
// the first queue's thread; a Connection's stream and flags belong to the thread of its own queue.
// Code on another thread reaches them by posting to that executor. Only conns_ is shared directly,
// under mu_.
class Server::Impl {
public:
    Impl(std::shared_ptr<Application> app, ServerLimits limits)
        : app_(std::move(app)), limits_(std::move(limits)), queues_(makeQueues(limits_.ioThreads)),
          control_(queues_.front()->get_executor()), grace_(control_),
          slots_(limits_.maxConnectionsPerAddress, limits_.onAddressFull) {}

    ~Impl() {
        // The pools exist only once Listen has bound its port, so each is checked before it is
        // joined.
        if (filePool_) filePool_->join();
        if (pool_) pool_->join();
    }

    Status Listen(const std::string& host, int port, const std::function<void(const std::string&)>& onBound);
    void Shutdown();

private:
    awaitable<void> acceptLoop();
    awaitable<void> serve(std::shared_ptr<Connection> c);
    awaitable<void> refuse(std::shared_ptr<Connection> c);
    awaitable<beast::error_code> readHeader(Connection& c, bhttp::request_parser<bhttp::empty_body>& parser);
    awaitable<beast::error_code> write(Connection& c, const Response& res, bool head, unsigned version, bool close);
    awaitable<void> answerError(Connection& c, Request& req, Error err);
    awaitable<void> lingeringClose(Connection& c);
    void finished(Connection* c);
    // Near the connection cap, closes the keep-alive connections that wait between requests, at most
    // once a second.
    void closeIdleWhenCrowded();

    static std::vector<std::unique_ptr<asio::io_context>> makeQueues(int threads) {
        // hardware_concurrency may return 0 when the number is unknown, and the max turns that
        // into one thread. There is thus at least one queue, which queues_.front() relies on.
        if (threads <= 0) threads = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
        std::vector<std::unique_ptr<asio::io_context>> queues;
        // The hint 1 tells Asio that a single thread will run this context, which holds because
        // Listen starts exactly one thread per queue. An io_context cannot be moved, hence the
        // pointers.
        for (int i = 0; i < threads; ++i) queues.push_back(std::make_unique<asio::io_context>(1));
        return queues;
    }

    std::shared_ptr<Application> app_;
    ServerLimits limits_;
    // One event queue per I/O thread; a connection stays on the queue that accepted it.
    std::vector<std::unique_ptr<asio::io_context>> queues_;
    std::vector<std::unique_ptr<QuickLane>> lanes_;  // one per queue, for the work its thread runs itself
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;  // until Shutdown
    std::size_t nextQueue_ = 0;  // acceptor only
    asio::io_context::executor_type control_;  // acceptor and grace timer, on the first queue
    std::optional<tcp::acceptor> acceptor_;
    asio::steady_timer grace_;
    std::atomic<bool> stopping_{false};
    AddressSlots slots_;
    Clock::time_point lastCrowdSweep_{};  // acceptor only
    std::mutex mu_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> conns_;
    // Created by Listen, so that constructing a server starts no thread (signal masks are inherited);
    // declared last: joined before the io objects go away.
    std::optional<asio::thread_pool> pool_;
    std::optional<asio::thread_pool> filePool_;
};

Status Server::Impl::Listen(const std::string& host, int port, const std::function<void(const std::string&)>& onBound) {
    const std::string address = host + ":" + std::to_string(port);
    // Catches IPv6 literals and a port written into the host, either of which would make the
    // joined address ambiguous. "::1" with port 80 would read "::1:80".
    if (host.find(':') != std::string::npos) {
        return fail("listen tcp4: address " + address + ": too many colons in address");
    }
    // Port 0 is allowed: the system then picks a free port, and onBound reports the real one from
    // local_endpoint.
    if (port < 0 || port > 65535) return fail("listen tcp4: address " + address + ": invalid port");
    beast::error_code ec;
    asio::ip::address_v4 ip = asio::ip::address_v4::any();
    if (!host.empty()) {
        // A name such as "localhost" is no address literal, so it fails here and goes to the
        // resolver, which sets ec anew. The first IPv4 address found is used. An empty host skips
        // all this and keeps 0.0.0.0.
        ip = asio::ip::make_address_v4(host, ec);
        if (ec) {
            tcp::resolver resolver(*queues_.front());
            const auto found = resolver.resolve(tcp::v4(), host, std::to_string(port), ec);
            if (ec || found.empty()) return fail("listen tcp4: lookup " + host + ": no such host");
            ip = found.begin()->endpoint().address().to_v4();
        }
    }
    tcp::acceptor acceptor(control_);
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    if (acceptor.open(tcp::v4(), ec); ec) return fail("listen tcp4 " + address + ": socket: " + lowerFirst(ec.message()));
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. A
    // failure here does not stop the start, since bind sets ec again.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec) return fail("listen tcp4 " + address + ": bind: " + lowerFirst(ec.message()));
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        return fail("listen tcp4 " + address + ": listen: " + lowerFirst(ec.message()));
    }
    const auto local = acceptor.local_endpoint(ec);
    // Stored only after open, bind and listen have succeeded, so a failed Listen leaves acceptor_
    // empty, and Shutdown checks for that.
    acceptor_.emplace(std::move(acceptor));
    // All lanes exist before the accept loop can run, because it indexes lanes_ with the queue's
    // number.
    for (std::size_t i = lanes_.size(); i < queues_.size(); ++i) lanes_.push_back(app_->NewQuickLane());
    if (onBound) onBound(local.address().to_string() + ":" + std::to_string(local.port()));

    pool_.emplace(static_cast<std::size_t>(limits_.workerThreads));
    filePool_.emplace(static_cast<std::size_t>(limits_.fileThreads));
    // This only queues the loop; it first runs when the first queue's thread calls run(). Clients
    // that connect before then wait in the listen backlog.
    asio::co_spawn(control_, acceptLoop(), asio::detached);
    // Without a guard, run() would return at once on a queue that has no connection yet, and its
    // thread would be gone when the acceptor hands it one.
    for (auto& queue : queues_) keepRunning_.push_back(asio::make_work_guard(*queue));
    std::vector<std::thread> threads;
    for (auto& queue : queues_) {
        threads.emplace_back([queue = queue.get()] {
            const core::EndOfBatchScope batches([queue](std::function<void()> task) { asio::post(*queue, std::move(task)); });
            queue->run();
        });
    }
    // Listen blocks here until Shutdown has reset the guards and each queue has run out of work.
    for (auto& t : threads) t.join();
    return {};
}

void Server::Impl::Shutdown() {
    // The exchange lets only the first call through, which makes repeated and concurrent calls
    // harmless.
    if (stopping_.exchange(true)) return;
    // Posted because the caller may be on any thread, while the acceptor, the guards and the timer
    // are used on the control queue.
    asio::post(control_, [this] {
        beast::error_code ec;
        if (acceptor_) acceptor_->close(ec);
        // Each queue now runs until its last connection is gone.
        for (auto& guard : keepRunning_) guard.reset();
        std::vector<std::shared_ptr<Connection>> live;
        {
            std::lock_guard lock(mu_);
            for (auto& [raw, weak] : conns_) {
                if (auto c = weak.lock()) live.push_back(std::move(c));
            }
        }
        // With no connection left the timer must not start: its pending wait would keep the first
        // queue running, and Listen blocked, for the whole grace period.
        if (live.empty()) return;
        for (auto& c : live) {
            // The idle flag is read on the connection's own thread, so it cannot change between
            // the test and the close. A connection that is busy now finishes its request and then
            // leaves serve's loop, because stopping_ is set.
            asio::post(c->stream.get_executor(), [c] {
                if (c->idle) c->stream.close();
            });
        }
        grace_.expires_after(limits_.shutdownGrace);
        // When the grace period is over, closing a stream ends its pending read or write with an
        // error, and its coroutine then finishes. If finished cancels the timer first, waitError
        // is set and nothing more is closed.
        grace_.async_wait([this](beast::error_code waitError) {
            if (waitError) return;
            std::lock_guard lock(mu_);
            for (auto& [raw, weak] : conns_) {
                if (auto c = weak.lock()) {
                    asio::post(c->stream.get_executor(), [c] { c->stream.close(); });
                }
            }
        });
    });
}

void Server::Impl::finished(Connection* c) {
    std::lock_guard lock(mu_);
    // Registered before its coroutine was spawned; that coroutine ends once.
    [[maybe_unused]] const auto erased = conns_.erase(c);
    assert(erased == 1);
    // The last connection to go during a shutdown cancels the grace timer, so that Listen returns
    // at once instead of after up to 30 seconds by default. The timer belongs to the control
    // queue, hence the post, and the map is looked at again there.
    if (stopping_ && conns_.empty()) {
        asio::post(control_, [this] {
            std::lock_guard inner(mu_);
            if (conns_.empty()) grace_.cancel();
        });
    }
}

void Server::Impl::closeIdleWhenCrowded() {
    const auto now = Clock::now();
    if (now - lastCrowdSweep_ < std::chrono::seconds(1)) return;
    lastCrowdSweep_ = now;
    std::lock_guard lock(mu_);
    for (auto& [raw, weak] : conns_) {
        if (auto c = weak.lock()) {
            asio::post(c->stream.get_executor(), [c] {
                // The served flag spares new connections whose first request has not begun to
                // arrive; only those kept alive after a request are closed.
                if (c->idle && c->served) c->stream.socket().close();
            });
        }
    }
}

awaitable<void> Server::Impl::acceptLoop() {
    // Nine tenths of the cap: 9000 for the default of 10000. For a cap of 1 the division gives 0,
    // which is raised to 1.
    const std::size_t crowded = std::max<std::size_t>(1, static_cast<std::size_t>(limits_.maxConnections) * 9 / 10);
    for (;;) {
        const std::size_t queue = nextQueue_;
        // Round robin: with four queues the sockets go to 0, 1, 2, 3, 0 and so on. A failed accept
        // uses up its turn too.
        nextQueue_ = (nextQueue_ + 1) % queues_.size();
        // The socket is created on the chosen queue's context, not on the acceptor's, and that
        // ties the connection's later reads and writes to that queue's thread.
        tcp::socket socket(*queues_[queue]);
        beast::error_code ec;
        co_await acceptor_->async_accept(socket, redirect_error(use_awaitable, ec));
        // An accept may succeed just as Shutdown begins; the flag catches that, and the new socket
        // closes when the coroutine returns.
        if (stopping_ || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors or similar: back off instead of spinning.
            asio::steady_timer pause(control_, std::chrono::milliseconds(50));
            co_await pause.async_wait(redirect_error(use_awaitable, ec));
            continue;
        }
        auto conn = std::make_shared<Connection>(std::move(socket));
        conn->lane = lanes_[queue].get();
        if (const auto remote = conn->stream.socket().remote_endpoint(ec); !ec) conn->peer = remote.address().to_string();
        // A trusted proxy speaks for many clients: its connections count for the client each request names.
        conn->proxied = app_->Config().proxy.Enabled() && app_->Config().proxy.TrustsPeer(conn->peer);
        // A direct client's slot is taken here. A proxied connection starts without one, and serve
        // takes it once a request has named the client.
        if (!conn->proxied) {
            if (!slots_.Take(conn->peer)) {
                auto executor = conn->stream.get_executor();  // before conn is moved away
                // A refused connection is not entered in conns_, so it does not count toward the
                // total cap and Shutdown does not look for it. Its own one-second deadline ends
                // it.
                asio::co_spawn(executor, refuse(std::move(conn)), asio::detached);
                continue;
            }
            conn->slot = conn->peer;
        }
        bool crowd = false;
        {
            std::lock_guard lock(mu_);
            if (static_cast<int>(conns_.size()) >= limits_.maxConnections) {
                // serve will not run for this connection, so its SlotRelease cannot return the
                // slot; it has to happen here.
                if (!conn->slot.empty()) slots_.Give(conn->slot);
                continue;  // the socket closes here
            }
            // Must come before the spawn, since finished expects to find the entry when the
            // coroutine ends.
            conns_[conn.get()] = conn;
            crowd = conns_.size() >= crowded;
        }
        if (crowd) closeIdleWhenCrowded();
        Connection* raw = conn.get();
        auto executor = conn->stream.get_executor();
        // conn is moved into the coroutine, so the raw pointer is taken first. It serves only as
        // the key to erase and is not dereferenced. The handler also runs when serve ends by an
        // exception.
        asio::co_spawn(executor, serve(std::move(conn)), [this, raw](std::exception_ptr) { finished(raw); });
    }
}

// A connection past its address's cap: told so at once, without reading its request.
awaitable<void> Server::Impl::refuse(std::shared_ptr<Connection> c) {
    Request req;
    req.peer = c->peer;
    req.SetTarget("/");
    Response res;
    app_->ServeError(req, res, Error::Status(503, "Service Unavailable"));
    res.headers.Set("Retry-After", kRetryAfterSeconds);
    c->head.clear();
    AppendResponseHead(c->head, res, 11, true);
    const std::string_view body = res.Body();
    const std::array<asio::const_buffer, 2> out{asio::buffer(c->head), asio::buffer(body.data(), body.size())};
    // The short deadline keeps a client that does not read from holding the refused connection
    // open.
    c->stream.expires_after(std::chrono::seconds(1));
    beast::error_code ec;
    co_await asio::async_write(c->stream, out, redirect_error(use_awaitable, ec));
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c->stream.close();
}

awaitable<void> Server::Impl::serve(std::shared_ptr<Connection> c) {
    const SlotRelease release{slots_, *c};
    beast::error_code ec;
    c->stream.socket().set_option(tcp::no_delay(true), ec);
    const std::size_t limit = app_->Config().bodyLimit;
    bool first = true;
    bool linger = false;
    for (;;) {
        // Bytes left over from the previous read, such as a pipelined request, are parsed straight
        // away without an idle wait.
        if (c->buffer.size() == 0) {
            c->idle = true;
            // idle is set before stopping_ is tested, with no suspension up to the read. A close
            // posted by Shutdown therefore either finds the read pending and ends it, or ran
            // earlier, and then this test sees the flag.
            if (stopping_) break;
            c->stream.expires_after(first ? limits_.headerTimeout : limits_.idleTimeout);
            const std::size_t n = co_await c->stream.async_read_some(c->buffer.prepare(4096), redirect_error(use_awaitable, ec));
            c->idle = false;
            if (ec) break;
            c->buffer.commit(n);
        }
        first = false;
        c->served = true;

        // The whole head within the header time-out from its first byte, however slowly it trickles.
        c->stream.expires_after(limits_.headerTimeout);
        bhttp::request_parser<bhttp::empty_body> header;
        header.header_limit(static_cast<std::uint32_t>(limits_.headerLimit));
        // Beast would otherwise apply its own default body limit and reject large uploads. The
        // route's kind is not known yet; the limit for collected bodies is applied further down.
        header.body_limit(boost::none);
        ec = co_await readHeader(*c, header);
        if (ec) {
            Request bad;
            bad.peer = c->peer;
            bad.SetTarget("/");
            // Tested before isParseError, which would also accept this error and turn the 431 into
            // a 400. A time-out or a lost connection matches neither branch and closes without an
            // answer.
            if (ec == bhttp::error::header_limit) {
                co_await answerError(*c, bad, Error::Status(431, "Request Header Fields Too Large"));
                linger = true;
            } else if (isParseError(ec)) {
                co_await answerError(*c, bad, Error::Status(400, "Bad Request"));
                linger = true;
            }
            break;
        }

        Request req;
        {
            const auto& h = header.get();
            req.method = std::string(h.method_string());
            req.SetTarget(h.target());
            req.version = h.version();
            for (const auto& field : h) req.headers.Add(field.name_string(), field.value());
        }
        req.peer = c->peer;
        if (!hostFieldValid(header.get())) {
            co_await answerError(*c, req, Error::Status(400, "Bad Request"));
            linger = true;
            break;
        }
        if (c->proxied) {
            const std::string client = app_->Config().proxy.ClientAddress(c->peer, req.headers);
            // A proxy may send requests of different clients over one connection. If the first
            // names A and the second B, the slot is taken for A and then moved to B.
            const bool held = c->slot.empty() ? slots_.Take(client) : slots_.Move(c->slot, client);
            // Set to empty on failure, so that SlotRelease does not give back a slot the
            // connection no longer counts as holding.
            c->slot = held ? client : std::string();
            if (!held) {
                Response res;
                app_->ServeError(req, res, Error::Status(503, "Service Unavailable"));
                res.headers.Set("Retry-After", kRetryAfterSeconds);
                co_await write(*c, res, false, req.version == 10 ? 10 : 11, true);
                linger = true;
                break;
            }
        }
        const bool keepAlive = header.get().keep_alive();
        const bool head = header.get().method() == bhttp::verb::head;
        // HTTP/1.0 has no interim answers, so the expectation is ignored for such a client.
        const bool sendContinue = wantsContinue(header.get()[bhttp::field::expect]) && req.version >= 11;

        // Streaming routes bound their bodies themselves (an upload by its declared length).
        const auto route = app_->Classify(req, *c->lane);
        const bool streaming = route.streaming;
        // Refuses by the declared length before any of the body is read; a length equal to the
        // limit passes. A chunked body declares none, so PumpBody enforces the same limit while it
        // reads.
        if (const auto length = header.content_length(); !streaming && length && *length > limit) {
            co_await answerError(*c, req, Error::Status(413, "Request Entity Too Large"));
            linger = true;
            break;
        }

        bool bodyLeft = !header.is_done();
        if (bodyLeft && !streaming) {
            if (sendContinue) {
                ec = co_await writeContinue(*c);
                if (ec) break;
            }
            BodyCollector collector(req.body);
            const auto read = co_await PumpBody(c, header, limits_.bodyPace, kCollectBuffer, limit, collector, nullptr);
            if (!read.complete) {
                // The client may still be sending after these two answers, hence the linger. Other
                // read errors mean that the client stalled or left, and the connection closes
                // without an answer.
                if (read.error == bhttp::error::body_limit) {
                    co_await answerError(*c, req, Error::Status(413, "Request Entity Too Large"));
                    linger = true;
                } else if (isParseError(read.error)) {
                    co_await answerError(*c, req, Error::Status(400, "Bad Request"));
                    linger = true;
                }
                break;
            }
            bodyLeft = false;
        }

        Response res;
        // A quick route runs right here on the I/O thread and holds up its other connections
        // meanwhile, so it must not block. Everything else goes to the worker pool, and this
        // coroutine resumes on its own thread afterwards.
        if (!streaming && route.quick) {
            app_->ServeQuick(req, res, *c->lane);
        } else {
            co_await asio::co_spawn(*pool_, runChain(*app_, req, res), use_awaitable);
        }

        // The chain has returned by now and left a sink for the body, so no worker thread is tied
        // up while a slow upload arrives. A streaming chain that sets no sink leaves bodyLeft
        // true: the client gets its answer without a 100 Continue, and the connection closes.
        if (const auto sink = req.bodySink) {
            std::optional<Error> broke;
            if (bodyLeft) {
                if (sendContinue) {
                    c->stream.expires_after(limits_.writeTimeout);
                    ec = co_await writeContinue(*c);
                }
                if (ec) {
                    broke = Error("request-body lesen: " + ec.message());
                } else {
                    // The weak pointer keeps the sink from prolonging the connection's life, and
                    // the post brings the cancel to the socket's own thread. It ends a read that
                    // waits for the client, while the socket stays open for the answer.
                    sink->OnCancel([weak = std::weak_ptr<Connection>(c)] {
                        if (auto conn = weak.lock()) {
                            asio::post(conn->stream.get_executor(), [conn] {
                                beast::error_code ignored;
                                conn->stream.socket().cancel(ignored);
                            });
                        }
                    });
                    SinkFeeder feeder(*sink, *filePool_, c->stream.get_executor());
                    const auto read = co_await PumpBody(c, header, limits_.bodyPace, limits_.bodyBuffer, 0, feeder,
                                                        [&sink] { return sink->Cancelled(); });
                    // The body is no longer being read, so a later cancel must not abort the
                    // writing of the response.
                    sink->OnCancel({});
                    if (read.error) broke = Error("request-body lesen: " + read.error.message());
                    bodyLeft = !read.complete;
                }
            }
            // Runs after a broken body too, with the error passed on, so that the application can
            // conclude the request either way. The pointer into broke is good until the await
            // returns.
            co_await asio::co_spawn(*pool_, finishBody(*app_, req, res, broke ? &*broke : nullptr), use_awaitable);
        }

        // Unread body bytes would be taken for the start of the next request, so a body that was
        // not read to its end forces a close.
        const bool close = !keepAlive || stopping_ || res.closeConnection || bodyLeft;
        ec = co_await write(*c, res, head, req.version, close);
        if (ec) break;
        if (close) {
            linger = bodyLeft;
            break;
        }
    }
    if (linger) {
        co_await lingeringClose(*c);
    } else {
        c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        c->stream.close();
    }
}

// Parses the head from what is buffered and reads only while it is incomplete: a head that arrived
// whole (the usual case) costs no further trip through the event queue. The caller's deadline holds
// for the whole head.
awaitable<beast::error_code> Server::Impl::readHeader(Connection& c, bhttp::request_parser<bhttp::empty_body>& parser) {
    beast::error_code ec;
    for (;;) {
        if (c.buffer.size() > 0) {
            // Only what the parser used is consumed. Bytes after the head, the start of the body
            // or of a pipelined request, stay in the buffer for whoever reads next.
            c.buffer.consume(parser.put(c.buffer.data(), ec));
            if (parser.is_header_done()) co_return beast::error_code{};
            if (ec != bhttp::error::need_more) co_return ec;
            ec = {};
        }
        const std::size_t n = co_await c.stream.async_read_some(c.buffer.prepare(8192), redirect_error(use_awaitable, ec));
        if (ec == asio::error::eof) {
            // isParseError excludes both results, so serve closes without an answer when the
            // client hangs up in the middle of a head.
            co_return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
        }
        if (ec) co_return ec;
        c.buffer.commit(n);
    }
}

awaitable<beast::error_code> Server::Impl::write(Connection& c, const Response& res, bool head, unsigned version,
                                                 bool close) {
    c.head.clear();
    AppendResponseHead(c.head, res, version, close);
    // The head is built from the full response even when the body is dropped, so a HEAD request
    // gets its header fields without the content.
    const std::string_view body = head || IsBodiless(res.status) ? std::string_view() : res.Body();
    const std::array<asio::const_buffer, 2> out{asio::buffer(c.head), asio::buffer(body.data(), body.size())};
    // Large files get more time: one second per 64 KiB on top of the base.
    c.stream.expires_after(limits_.writeTimeout + std::chrono::seconds(body.size() / (64 * 1024)));
    beast::error_code ec;
    co_await asio::async_write(c.stream, out, redirect_error(use_awaitable, ec));
    co_return ec;
}

awaitable<void> Server::Impl::answerError(Connection& c, Request& req, Error err) {
    Response res;
    app_->ServeError(req, res, err);
    // A request whose head could not be parsed has no usable version and is answered as HTTP/1.1;
    // only a known 1.0 stays 1.0. The connection is announced as closing each time, so callers
    // must leave serve's loop afterwards.
    co_await write(c, res, false, req.version == 10 ? 10 : 11, true);
}

awaitable<void> Server::Impl::lingeringClose(Connection& c) {
    // Read what the client still sends for a moment, so that closing does not reset the connection
    // before the client has read the answer.
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        std::array<char, 16 * 1024> sink{};
        std::size_t total = 0;
        // Set once for the whole loop, so a client that trickles bytes cannot stretch the two
        // seconds. The 1 MiB bound stops a fast one sooner.
        c.stream.expires_after(std::chrono::seconds(2));
        while (total < 1024 * 1024) {
            total += co_await c.stream.async_read_some(asio::buffer(sink), redirect_error(use_awaitable, ec));
            if (ec) break;
        }
    }
    c.stream.close();
}

Server::Server(std::shared_ptr<Application> app, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(app), limits)) {}

// Defined here, where Impl is complete; the header only declares it, and unique_ptr needs the full
// type to delete it.
Server::~Server() = default;

Status Server::Listen(const std::string& host, int port, std::function<void(const std::string&)> onBound) {
    return impl_->Listen(host, port, onBound);
}

void Server::Shutdown() { impl_->Shutdown(); }

}  // namespace uploader::http
