/*
 * Drives a real Server over loopback TCP with raw request bytes, so that framing, time-outs,
 * limits and closing are seen as a client sees them. The fixture runs Listen on a thread of its
 * own and learns the port from its callback; the test then talks through blocking Client sockets,
 * which keep surplus bytes so that pipelined answers can be read one by one. Streamed bodies go to
 * sinks that report what they took. Shutdown has to come before the join, because Listen blocks
 * until then. Many tests rely on wall-clock gaps, so their sleeps, limits and bounds must be
 * changed together.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <span>
#include <string_view>
#include <vector>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "http/server.hpp"

using namespace std::chrono_literals;
using uploader::Error;
using uploader::Status;
using uploader::http::Application;
using uploader::http::Context;
using uploader::http::Server;
using uploader::http::ServerLimits;

namespace {

// A blocking client socket with a receive time-out.
class Client {
public:
    // from: the loopback address the connection comes from.
    explicit Client(int port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Five seconds is the longest a read waits, so a server that does not answer makes a test
        // fail instead of hang. It must stay above the delays the tests expect, such as the 400 ms
        // of /slow.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The result is kept instead of asserted because one test expects the connect to fail,
        // after the server has shut down.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }
    void send(std::string_view data) {
        // send may take only part of the data. An error ends the loop quietly, as the server may
        // close while a test is still sending; MSG_NOSIGNAL keeps that from raising SIGPIPE and
        // killing the test process.
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // One response: head and, from Content-Length, its body ("" on close or time-out).
    std::string response(bool head = false) {
        while (buffered_.find("\r\n\r\n") == std::string::npos) {
            // On close or time-out before the head is complete, whatever has arrived is handed out
            // and the buffer is left empty.
            if (!fill()) return std::exchange(buffered_, "");
        }
        const auto end = buffered_.find("\r\n\r\n") + 4;
        std::size_t length = 0;
        // Only the head is searched, so a body containing the same words cannot mislead.
        // Lower-casing ASCII keeps positions, so the offset is valid in buffered_ too; 16 is the
        // length of "content-length: ".
        const auto cl = uploader::core::AsciiLower(buffered_.substr(0, end)).find("content-length: ");
        // An answer to HEAD announces a length without sending the body. Waiting for those bytes
        // would run into the time-out, so the caller passes head = true and the length stays 0.
        if (cl != std::string::npos && !head) length = std::stoul(buffered_.substr(cl + 16));
        while (buffered_.size() < end + length) {
            if (!fill()) break;
        }
        std::string out = buffered_.substr(0, end + length);
        // Bytes behind this response belong to the next pipelined one and stay in buffered_ for
        // the next call.
        buffered_.erase(0, end + length);
        return out;
    }
    // True when the server closed the connection (read returns 0 or a reset) before the time-out.
    bool closedByPeer() {
        // Reads straight from the socket and drops the byte it gets, so it belongs after the
        // expected responses have been read. Any data, and a time-out as well, count as "not
        // closed".
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // Like closedByPeer, without waiting longer than wait for a sign (data is kept for response()).
    bool closedByPeerWithin(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        // Nothing to read within the wait means the connection is still open as far as can be
        // told; with 0 ms this is a mere glance that does not block.
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            buffered_.append(buf, static_cast<std::size_t>(n));
            // An answer may arrive just ahead of the close, so after keeping the data it looks
            // again. Each round waits afresh, which lets the total exceed wait while data keeps
            // coming.
            return closedByPeerWithin(wait);
        }
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    std::string pending() const { return buffered_; }

private:
    bool fill() {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Close, reset and time-out all end up as false here; callers that need to tell a close
        // apart use closedByPeer.
        if (n <= 0) return false;
        buffered_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buffered_;
};

// Counts a streamed body and answers with what it saw.
class CountingSink final : public uploader::http::BodySink {
public:
    // buffered is the size of the request body at the moment the handler ran. Zero shows that the
    // handler was called before the server had collected the body.
    explicit CountingSink(std::size_t buffered) : buffered_(buffered) {}
    bool Take(std::span<const char> bytes) override {
        total_ += bytes.size();
        ++takes_;
        return true;
    }
    void Finish(const Error* broke, uploader::http::Response& res) override {
        if (broke != nullptr) {
            res.status = 400;
            res.SetBody("broke: " + broke->text());
            return;
        }
        // The number of Take calls depends on how TCP delivers the bytes, so only "more than one"
        // is reported, which a test can rely on.
        res.SetBody("buffered=" + std::to_string(buffered_) + " total=" + std::to_string(total_) +
                    " many=" + (takes_ > 1 ? "yes" : "no"));
    }

private:
    std::size_t buffered_;
    std::size_t total_ = 0;
    std::size_t takes_ = 0;
};

// Expects a response with a complete head, since the position of the blank line is used unchecked.
std::string bodyOf(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// Runs a server on a free loopback port for the life of the fixture.
class ServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, so test runs do not collide. The call returns
    // once the server is bound, and clients may connect from then on.
    void start(std::shared_ptr<Application> app, ServerLimits limits = {}) {
        server_ = std::make_unique<Server>(std::move(app), limits);
        std::promise<std::string> bound;
        auto address = bound.get_future();
        thread_ = std::thread([this, &bound] {
            result_ = server_->Listen("127.0.0.1", 0, [&](const std::string& a) { bound.set_value(a); });
            // Listen blocks while the server runs, so the address comes through the callback. If
            // it fails without calling back, the empty string wakes the test thread, which would
            // otherwise wait on the future for ever.
            if (!result_) bound.set_value("");
        });
        const std::string a = address.get();
        ASSERT_FALSE(a.empty()) << result_.error().text();
        ASSERT_TRUE(a.starts_with("127.0.0.1:")) << a;
        port_ = std::stoi(a.substr(a.find(':') + 1));
    }
    // Can be called when start() was never reached, as in a skipped test, and after a test has
    // joined the thread itself; hence both checks. Shutdown makes Listen return, without which the
    // join would not end.
    void stop() {
        if (!server_) return;
        server_->Shutdown();
        if (thread_.joinable()) thread_.join();
    }
    // Must run before the members are destroyed: destroying a std::thread that is still joinable
    // terminates the process.
    void TearDown() override { stop(); }

    static std::shared_ptr<Application> app(uploader::http::Settings settings = {}) {
        if (!settings.errorHandler) {
            // Puts the error text and the request's language into the body, so a test can see that
            // this handler wrote the answer and which headers it could read, as in "E:Request
            // Entity Too Large:en". A handler supplied by the test takes precedence.
            settings.errorHandler = [](Context& ctx, const Error& err) -> Status {
                ctx.res.status = err.status() ? err.status() : 500;
                ctx.res.SetBody("E:" + err.text() + ":" + std::string(ctx.req.Header("Accept-Language")));
                return {};
            };
        }
        auto a = std::make_shared<Application>(std::move(settings));
        a->Get("/hello", [](Context& ctx) -> Status {
            ctx.res.SetBody("hello " + ctx.req.clientIP);
            return {};
        });
        a->Post("/echo", [](Context& ctx) -> Status {
            ctx.res.SetBody(ctx.req.body);
            return {};
        });
        a->Get("/slow", [](Context& ctx) -> Status {
            // Long enough for other clients to be served, or a shutdown to begin, while this
            // handler is still running.
            std::this_thread::sleep_for(400ms);
            ctx.res.SetBody("slow done");
            return {};
        });
        // The sink is created while the body may still be on its way; its answer is written in
        // Finish, not here. streaming is set on the route that All returns.
        a->All("/stream/*", [](Context& ctx) -> Status {
            ctx.req.bodySink = std::make_shared<CountingSink>(ctx.req.body.size());
            return {};
        }).streaming = true;
        return a;
    }

    std::unique_ptr<Server> server_;
    std::thread thread_;
    Status result_;
    int port_ = 0;
};

}  // namespace

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    start(app());
    Client c(port_);
    // Both requests leave in one send, so the second already waits in the server's buffer while
    // the first is answered.
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string first = c.response();
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_NE(first.find("Date: "), std::string::npos);
    EXPECT_EQ(bodyOf(first), "hello 127.0.0.1");
    EXPECT_EQ(bodyOf(c.response()), "hello 127.0.0.1");

    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
    EXPECT_EQ(bodyOf(c.response()), "abcde");
    // Chunks of 3 and 2 bytes must come out as the same "abcde" as the request with
    // Content-Length: 5, with no framing left in the body.
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(bodyOf(c.response()), "abcde");
}

TEST_F(ServerTest, HeadsInPiecesAndPipelinedRequestsAreServedInOrder) {
    start(app());
    Client c(port_);
    // A head split across segments, the end of one and a whole second request in one segment, then an
    // HTTP/1.0 request that does not ask to stay open.
    c.send("GET /hel");
    // Without the pause the pieces could merge into one segment, and the parser would not have to
    // resume in the middle of a word.
    std::this_thread::sleep_for(30ms);
    c.send("lo HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(30ms);
    c.send("st: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /hello HTTP/1.0\r\n\r\n");
    const std::string first = c.response();
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_EQ(bodyOf(first), "hello 127.0.0.1");
    EXPECT_EQ(bodyOf(c.response()), "abc");
    const std::string last = c.response();
    EXPECT_TRUE(last.starts_with("HTTP/1.0 200 OK\r\n")) << last;
    // HTTP/1.0 closes by default, so the answer needs no Connection header. When keep-alive is
    // asked for, as below, the server has to confirm it.
    EXPECT_EQ(last.find("Connection:"), std::string::npos) << last;
    EXPECT_TRUE(c.closedByPeer());

    Client keep(port_);
    keep.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(keep.response().find("Connection: keep-alive\r\n"), std::string::npos);
    keep.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(keep.response().find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(keep.closedByPeer());
}

TEST_F(ServerTest, HeadKeepsContentLengthAndSendsNoBody) {
    start(app());
    Client c(port_);
    c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = c.response(true);
    EXPECT_NE(head.find("Content-Length: 15\r\n"), std::string::npos) << head;
    // Had a body been sent, it would precede the next answer.
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.response().starts_with("HTTP/1.1 200 OK")) << c.pending();
}

// After a broken head or a refused body the server cannot tell where the next request begins, so
// each of these answers must carry Connection: close and the socket must really close.
TEST_F(ServerTest, MalformedAndOversizedRequestsAreAnsweredAndClosed) {
    start(app());
    const struct {
        std::string request;
        std::string statusLine;
    } cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /hello HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /hello HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        Client client(port_);
        client.send(c.request);
        const std::string res = client.response();
        EXPECT_TRUE(res.starts_with(c.statusLine + "\r\n")) << c.statusLine << " got: " << res.substr(0, 60);
        EXPECT_NE(res.find("Connection: close"), std::string::npos) << c.statusLine;
        EXPECT_TRUE(client.closedByPeer()) << c.statusLine;
    }
    // The error handler wrote the answer, with the request's language when the header was readable.
    Client big(port_);
    // 64 * 1024 * 1024 + 1 = 67108865, one byte more than 64 MiB. No body is sent, so the refusal
    // rests on the announced length alone.
    big.send("POST /echo HTTP/1.1\r\nHost: x\r\nAccept-Language: en\r\nContent-Length: 67108865\r\n\r\n");
    EXPECT_EQ(bodyOf(big.response()), "E:Request Entity Too Large:en");
}

// The limit is inclusive: 10 bytes pass. The chunked body announces no total and breaks the limit
// only when its second chunk arrives (8 + 8 = 16), so the check has to count along while reading.
TEST_F(ServerTest, BodyLimitAppliesToChunkedBodies) {
    uploader::http::Settings settings;
    settings.bodyLimit = 10;
    start(app(std::move(settings)));
    Client ok(port_);
    ok.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(bodyOf(ok.response()), "0123456789");
    Client chunked(port_);
    chunked.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n01234567\r\n0\r\n\r\n");
    EXPECT_TRUE(chunked.response().starts_with("HTTP/1.1 413 ")) << chunked.pending();
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswer) {
    start(app());
    Client c(port_);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    // The interim answer has a head and no Content-Length, so response() returns it as a message
    // of its own. The body is held back until then, as a client that waits for permission would
    // do.
    const std::string interim = c.response();
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("xyz");
    EXPECT_EQ(bodyOf(c.response()), "xyz");
}

TEST_F(ServerTest, StreamingRoutesReadTheBodyIncrementally) {
    start(app());
    Client c(port_);
    const std::string body(5000, 'q');
    // The head goes out with 2000 of the 5000 bytes and the rest follows after a pause, so the
    // sink must be called more than once.
    c.send("PUT /stream/x HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + body.substr(0, 2000));
    std::this_thread::sleep_for(50ms);
    c.send(body.substr(2000));
    EXPECT_EQ(bodyOf(c.response()), "buffered=0 total=5000 many=yes");
    // The connection stays usable because the handler consumed the whole body.
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bodyOf(c.response()), "hello 127.0.0.1");
}

// This handler sets no bodySink and leaves the body unread, with 3 of 100000 bytes sent. On a
// connection kept open, the rest would be taken for the next request, so it has to close.
TEST_F(ServerTest, UnreadStreamingBodyClosesTheConnection) {
    auto a = app();
    a->All("/ignore", [](Context& ctx) -> Status {
        ctx.res.status = 204;
        return {};
    }).streaming = true;
    start(a);
    Client c(port_);
    c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc");
    const std::string res = c.response();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 204 No Content")) << res;
    EXPECT_EQ(res.find("Content-Length"), std::string::npos);
    EXPECT_NE(res.find("Connection: close"), std::string::npos);
}

TEST_F(ServerTest, SlowClientsAndSlowHandlersDoNotBlockOthers) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "bounds a response time in wall-clock terms, which the sanitizer's slowdown breaks";
#endif
    ServerLimits limits;
    limits.headerTimeout = 500ms;
    limits.idleTimeout = 500ms;
    start(app(), limits);
    // Three connections occupy the server in different ways before the timed one starts: no byte
    // at all, half a head, and a handler that sleeps.
    Client silent(port_);  // never sends a byte
    Client stalled(port_);
    stalled.send("GET /hello HTTP/1.1\r\nHo");  // never finishes its header
    Client slowHandler(port_);
    slowHandler.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");

    const auto begin = std::chrono::steady_clock::now();
    Client quick(port_);
    quick.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bodyOf(quick.response()), "hello 127.0.0.1");
    // Below the 400 ms that /slow sleeps, so the request cannot have waited for that handler, nor
    // for the 500 ms time-outs of the stalled clients.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 300ms);
    EXPECT_EQ(bodyOf(slowHandler.response()), "slow done");

    // The silent connection, the stalled header and the idle keep-alive connection are dropped after
    // their time-outs.
    EXPECT_TRUE(silent.closedByPeer());
    EXPECT_TRUE(stalled.closedByPeer());
    EXPECT_TRUE(quick.closedByPeer());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

TEST_F(ServerTest, ShutdownLetsRunningRequestsFinishAndClosesIdleOnes) {
    start(app());
    Client idle(port_);
    idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(bodyOf(idle.response()), "hello 127.0.0.1");
    Client busy(port_);
    busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // Gives /slow time to reach its handler, so that Shutdown meets a running request and not one
    // that is still being read.
    std::this_thread::sleep_for(100ms);

    server_->Shutdown();
    server_->Shutdown();  // idempotent
    EXPECT_TRUE(idle.closedByPeer());
    const std::string res = busy.response();
    EXPECT_EQ(bodyOf(res), "slow done");
    EXPECT_NE(res.find("Connection: close"), std::string::npos);
    // Joined here because result_ is written by the server thread when Listen returns; the join
    // makes it readable. A shutdown on request counts as success, and afterwards nothing accepts
    // on the port.
    thread_.join();
    EXPECT_TRUE(result_.has_value());
    EXPECT_FALSE(Client(port_).connected());
}

TEST_F(ServerTest, ConnectionLimitRefusesExtraConnections) {
    ServerLimits limits;
    limits.maxConnections = 1;
    start(app(), limits);
    Client first(port_);
    first.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reading the answer proves that the first connection has been accepted. It stays open by
    // keep-alive and so holds the only slot.
    ASSERT_EQ(bodyOf(first.response()), "hello 127.0.0.1");
    Client second(port_);
    second.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    // The first read must already find the end: a connection over the total limit is dropped
    // without an answer, unlike one over the per-address limit, which gets a 503.
    EXPECT_TRUE(second.closedByPeer());
}

// HTTP/1.1 needs exactly one Host field. HTTP/1.0 may leave it out, but two are refused there as
// well, even when their values are equal.
TEST_F(ServerTest, HostFieldMustBeThereOnceInHttp11) {
    start(app());
    struct Case {
        std::string request;
        std::string statusLine;
    };
    const Case cases[] = {
        {"GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /hello HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET /hello HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
    };
    for (const auto& c : cases) {
        Client client(port_);
        client.send(c.request);
        const std::string res = client.response();
        EXPECT_TRUE(res.starts_with(c.statusLine + "\r\n")) << c.request << " got: " << res.substr(0, 60);
    }
}

TEST_F(ServerTest, OneAddressCannotTakeEveryConnection) {
    ServerLimits limits;
    limits.maxConnectionsPerAddress = 3;
    // Atomic because the callback runs on a thread of the server while the test reads the counter.
    std::atomic<int> notices{0};
    limits.onAddressFull = [&](std::string_view address, int cap) {
        EXPECT_EQ(address, "127.0.0.2");
        EXPECT_EQ(cap, 3);
        ++notices;
    };
    start(app(), limits);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
        held.back()->send("GET /hel");  // an unfinished head holds its slot
    }
    // Lets the server accept all three held connections, so that the next ones are certain to be
    // over the cap.
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 3; ++i) {
        Client extra(port_, "127.0.0.2");
        // No request is sent: the 503 has to come from the connection alone, before the server has
        // read anything.
        const std::string res = extra.response();
        EXPECT_TRUE(res.starts_with("HTTP/1.1 503 ")) << res;
        EXPECT_NE(res.find("Retry-After: "), std::string::npos) << res;
        EXPECT_TRUE(extra.closedByPeer());
    }
    EXPECT_EQ(notices.load(), 1);  // once a minute per address, not once per connection
    Client other(port_, "127.0.0.3");
    other.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bodyOf(other.response()), "hello 127.0.0.3");
    // A slot that is given back can be taken again.
    held.pop_back();
    // pop_back closes the client's socket, but the server must first notice this before it can
    // free the slot.
    std::this_thread::sleep_for(100ms);
    Client again(port_, "127.0.0.2");
    again.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bodyOf(again.response()), "hello 127.0.0.2");
}

// The head is 41 + 200 = 241 bytes, about 12 seconds at 50 ms a byte, and has no closing blank
// line. The time-out of 600 ms must therefore count from the start of the head; a limit per read
// would not trigger.
TEST_F(ServerTest, TricklingHeadIsCutAtTheHeaderTimeout) {
    ServerLimits limits;
    limits.headerTimeout = 600ms;
    start(app(), limits);
    Client c(port_);
    const auto begin = std::chrono::steady_clock::now();
    const std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(200, 'a');
    // One byte every 50 ms: each read is quick, but the head as a whole is not.
    bool cut = false;
    for (char ch : head) {
        c.send(std::string(1, ch));
        std::this_thread::sleep_for(50ms);
        if (std::chrono::steady_clock::now() - begin > 3s) break;
        if (c.closedByPeerWithin(0ms)) {
            cut = true;
            break;
        }
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(cut);
    // The lower bound shows that it was the header time-out that cut the connection and not an
    // earlier error; it lies a little under 600 ms because the two clocks do not start together.
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, 2s);
}

// One byte every 50 ms makes about 6 bytes per 300 ms window, far below the 300 required, while
// 100 bytes make about 600. Both an ordinary and a streaming route are tried, since their bodies
// are read in different ways.
TEST_F(ServerTest, BodyBelowTheMinimumRateIsCut) {
    ServerLimits limits;
    limits.bodyPace = {300ms, 300ms, 1000};  // after the grace, 300 bytes per 300 ms
    start(app(), limits);
    struct Case {
        const char* path;
        std::size_t pieceBytes;   // sent every 50 ms
        bool completes;
    };
    const Case cases[] = {
        {"/echo", 1, false},         // 20 bytes/s
        {"/stream/x", 1, false},
        {"/echo", 100, true},        // 2000 bytes/s
        {"/stream/x", 100, true},
    };
    for (const auto& tc : cases) {
        Client c(port_);
        const std::size_t total = 3000;
        c.send(std::string("POST ") + tc.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
        std::size_t sent = 0;
        bool cut = false;
        const auto begin = std::chrono::steady_clock::now();
        // The slow cases would need 3000 pieces, or 150 seconds, so the loop has its own limit in
        // case the server does not cut. The fast ones need 30 pieces, about 1.5 seconds.
        while (sent < total && std::chrono::steady_clock::now() - begin < 4s) {
            c.send(std::string(std::min(tc.pieceBytes, total - sent), 'b'));
            sent += tc.pieceBytes;
            std::this_thread::sleep_for(50ms);
            // An answer that arrives early is not lost here: it is kept in the client's buffer for
            // response() below.
            if (c.closedByPeerWithin(0ms)) {
                cut = true;
                break;
            }
        }
        EXPECT_EQ(cut, !tc.completes) << tc.path << " " << tc.pieceBytes;
        if (tc.completes) {
            const std::string res = c.response();
            EXPECT_TRUE(res.starts_with("HTTP/1.1 200 ")) << res;
        } else {
            EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms) << tc.path;
        }
    }
}

TEST_F(ServerTest, StreamedBodyInSlowSmallPiecesArrivesWhole) {
    start(app());
    Client c(port_);
    std::string body;
    for (int i = 0; i < 40; ++i) body += std::string(1000, static_cast<char>('a' + i % 26));
    c.send("PUT /stream/x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // Pieces further apart than the time a read gathers bytes for: each must still be taken.
    for (std::size_t i = 0; i < body.size(); i += 1000) {
        c.send(body.substr(i, 1000));
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(bodyOf(c.response()), "buffered=0 total=40000 many=yes");
}

// Takes its time with every buffer, as a file write on a busy disk does, and counts what it got.
class SlowSink final : public uploader::http::BodySink {
public:
    // The counter is shared with the test, which watches it while the body is still arriving;
    // hence the shared ownership and the atomic type.
    explicit SlowSink(std::shared_ptr<std::atomic<std::size_t>> seen) : seen_(std::move(seen)) {}
    bool Take(std::span<const char> bytes) override {
        // Sleeping before the count is raised means that seen_ covers finished buffers only, and
        // gives further bytes time to arrive while this one is being handled.
        std::this_thread::sleep_for(50ms);
        *seen_ += bytes.size();
        return true;
    }
    void Finish(const Error*, uploader::http::Response& res) override { res.SetBody("total=" + std::to_string(seen_->load())); }

private:
    std::shared_ptr<std::atomic<std::size_t>> seen_;
};

TEST_F(ServerTest, BytesBeforeAClientsPauseReachTheSinkWithoutWaitingForMore) {
    auto a = app();
    auto seen = std::make_shared<std::atomic<std::size_t>>(0);
    a->All("/slow-sink", [seen](Context& ctx) -> Status {
        ctx.req.bodySink = std::make_shared<SlowSink>(seen);
        return {};
    }).streaming = true;
    start(a);
    Client c(port_);
    c.send("PUT /slow-sink HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
    // Two buffers and a part of a third: the part is read while the sink is still busy with a buffer.
    c.send(std::string(600'000, 'p'));
    // The client sends nothing more until the sink has seen all 600,000 bytes. A server that held
    // the last part back until its buffer was full would stay below that number, and the deadline
    // would end the wait.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (seen->load() < 600'000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(seen->load(), 600'000u);
    c.send(std::string(400'000, 'q'));
    EXPECT_EQ(bodyOf(c.response()), "total=1000000");
}

TEST_F(ServerTest, IdleKeepAliveConnectionsGoFirstNearTheCap) {
    ServerLimits limits;
    limits.maxConnections = 10;
    start(app(), limits);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<Client>(port_));
        idle.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        // Reading each answer first makes sure that these connections are waiting between requests
        // and not in the middle of one.
        ASSERT_EQ(bodyOf(idle.back()->response()), "hello 127.0.0.1");
    }
    // A connection counts as idle once the server is back to waiting on it, a moment after its answer
    // went out; the sweep runs at most once a second, so it must find all eight waiting.
    std::this_thread::sleep_for(500ms);
    Client busy(port_);
    busy.send("GET /slo");  // a request on its way is not idle
    Client crowding(port_);  // the ninth: nine of ten is near the cap
    crowding.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bodyOf(crowding.response()), "hello 127.0.0.1");
    // All eight must go, while the half-sent request survives: completing it on the next line must
    // still produce its answer.
    for (auto& c : idle) EXPECT_TRUE(c->closedByPeer());
    busy.send("w HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bodyOf(busy.response()), "slow done");
}

// Marks the thread it is entered on, so a handler can tell whether it runs in an I/O thread's lane.
class ThreadLane final : public uploader::http::QuickLane {
public:
    // One pointer per thread, set between Enter and Leave only. A handler on a worker thread
    // therefore sees null even while an I/O thread is inside its lane.
    static thread_local const ThreadLane* entered;
    void Enter() override { entered = this; }
    void Leave() override { entered = nullptr; }
};
thread_local const ThreadLane* ThreadLane::entered = nullptr;

TEST_F(ServerTest, QuickRoutesRunInTheLaneOfTheirIOThreadAndOthersOnWorkers) {
    std::atomic<int> made{0};
    uploader::http::Settings settings;
    settings.credentialHeaders = {"Authorization"};
    settings.makeQuickLane = [&made] {
        // Called once for each I/O thread, so with ioThreads = 2 the count has to be 2 by the time
        // start() returns.
        ++made;
        return std::make_unique<ThreadLane>();
    };
    auto a = app(settings);
    const auto where = [](Context& ctx) -> Status {
        ctx.res.SetBody(ThreadLane::entered != nullptr ? "lane" : "worker");
        return {};
    };
    a->Get("/quick", where).quick = true;
    a->Get("/ordinary", where);
    ServerLimits limits;
    limits.ioThreads = 2;
    start(a, limits);
    EXPECT_EQ(made.load(), 2);
    for (int i = 0; i < 4; ++i) {  // connections go to the I/O threads in turn
        Client c(port_);
        // Three requests on one connection change between the I/O thread and the workers, and the
        // answers must still come back in the order of the requests. Four connections over two
        // threads use each lane twice.
        c.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\nGET /ordinary HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET /quick HTTP/1.1\r\nHost: x\r\nAuthorization: x\r\n\r\n");
        EXPECT_EQ(bodyOf(c.response()), "lane");
        EXPECT_EQ(bodyOf(c.response()), "worker");
        EXPECT_EQ(bodyOf(c.response()), "worker") << "credentials may need the database: a worker checks them";
    }
}

// Needs no fixture thread, because in both cases Listen must return at once with an error instead
// of blocking.
TEST(ServerListen, ReportsUnusableAddresses) {
    auto app = std::make_shared<Application>(uploader::http::Settings{});
    Server v6(app);
    const auto r = v6.Listen("::1", 8080, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "listen tcp4: address ::1:8080: too many colons in address");

    // A port that is taken.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket has to listen, not just be bound: on Linux a listening socket keeps its port even
    // from a second one that sets SO_REUSEADDR.
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    Server taken(app);
    bool bound = false;
    const auto busy = taken.Listen("127.0.0.1", port, [&](const std::string&) { bound = true; });
    ::close(fd);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().text(), "listen tcp4 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
    // The callback announces a usable address, so it must stay silent when the bind fails.
    EXPECT_FALSE(bound);
}
