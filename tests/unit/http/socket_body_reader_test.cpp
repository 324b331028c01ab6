/*
 * Runs SocketBodyReader against real connected sockets, with the test playing the client. The
 * reader is given a descriptor, the bytes already read past the header, the body length, whether
 * to send a 100 Continue, and a time-out. Most tests then send bytes, drain the reader through
 * Read and compare text, Done or the error. Socket pairs cover the plain rules, loopback TCP the
 * cases where wake-ups are batched, and the last tests check the state in which Release returns
 * the descriptor.
 */
#include "http/socket_body_reader.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using uploader::http::SocketBodyReader;

namespace {

// A connected pair: the reader gets one end (non-blocking, as the event loop leaves it), the test
// plays the client on the other.
struct Pair {
    Pair() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    }
    // The end in fds[0] is not closed here; tests that call Release close it themselves.
    ~Pair() {
        if (fds[1] >= 0) ::close(fds[1]);
    }
    // Returns void because ASSERT_EQ needs that. The client's end is blocking, so write waits for
    // room and a short count means an error.
    void send(const std::string& s) const { ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void closeClient() {
        ::close(fds[1]);
        // Keeps the destructor from closing the number again, when it may already belong to
        // another descriptor.
        fds[1] = -1;
    }
    int fds[2]{-1, -1};
};

// The same over loopback TCP, where the reader batches its wake-ups.
struct TcpPair : Pair {
    // The base constructor has already opened a socket pair, so both its ends are closed before
    // fds is filled anew.
    TcpPair() {
        ::close(fds[0]);
        ::close(fds[1]);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port stays 0, so the kernel picks a free one; getsockname below writes it back into
        // addr for connect.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        fds[1] = ::socket(AF_INET, SOCK_STREAM, 0);
        // One thread can connect and then accept, because the kernel completes the connection in
        // the listen backlog.
        EXPECT_EQ(::connect(fds[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        fds[0] = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    }
};

// SO_RCVLOWAT is the number of bytes that must be waiting before the socket counts as readable. If
// the call fails, the -1 stays and cannot pass for a real mark.
int wakeMark(int fd) {
    int bytes = -1;
    socklen_t len = sizeof bytes;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, &len);
    return bytes;
}

// chunk may be at most 64, the size of buf. An error ends the loop just like the end of the body,
// so callers must compare the text or ask Done to tell the two apart.
std::string readAll(SocketBodyReader& r, std::size_t chunk = 4) {
    std::string got;
    std::array<char, 64> buf{};
    for (;;) {
        auto n = r.Read(std::span(buf.data(), chunk));
        if (!n || *n == 0) return got;
        got.append(buf.data(), *n);
    }
}

TEST(SocketBodyReader, JoinsTheBytesThatCameWithTheHeaderToThoseThatFollow) {
    Pair p;
    SocketBodyReader r(p.fds[0], "abc", 10, false, 5s);
    // With a length of 10 and 3 bytes in hand, the reader may take only 7 from the socket, which
    // leaves the 12 of "NEXT REQUEST".
    p.send("defghij" "NEXT REQUEST");
    EXPECT_EQ(readAll(r), "abcdefghij");
    EXPECT_TRUE(r.Done());
    // Bytes beyond the declared length stay on the socket for the next request.
    std::array<char, 32> rest{};
    EXPECT_EQ(::recv(p.fds[0], rest.data(), rest.size(), 0), 12);
}

TEST(SocketBodyReader, FillsTheWholeBufferBeforeReturning) {
    Pair p;
    SocketBodyReader r(p.fds[0], "", 8, false, 5s);
    // The pause splits the body into 2 and 6 bytes. A Read that returned on the first arrival
    // would give "ab", not all 8.
    std::thread client([&] {
        p.send("ab");
        std::this_thread::sleep_for(50ms);
        p.send("cdefgh");
    });
    std::array<char, 8> buf{};
    auto n = r.Read(buf);
    client.join();
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf.data(), *n), "abcdefgh");
}

TEST(SocketBodyReader, SendsContinueBeforeTheFirstRead) {
    Pair p;
    SocketBodyReader r(p.fds[0], "", 2, true, 5s);
    p.send("ok");
    EXPECT_EQ(readAll(r), "ok");
    std::array<char, 64> got{};
    // MSG_DONTWAIT makes a missing reply fail the comparison with an empty string instead of
    // hanging. The exact match also shows that the line goes out once, although readAll calls Read
    // twice.
    const auto n = ::recv(p.fds[1], got.data(), got.size(), MSG_DONTWAIT);
    EXPECT_EQ(std::string(got.data(), n > 0 ? n : 0), "HTTP/1.1 100 Continue\r\n\r\n");
}

TEST(SocketBodyReader, ClientGoneMidBodyReturnsWhatArrivedThenFailsAtOnce) {
    Pair p;
    SocketBodyReader r(p.fds[0], "", 100, false, 30s);
    p.send("abc");
    p.closeClient();
    std::array<char, 64> buf{};
    auto first = r.Read(buf);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 3u);
    // Asking again must not wait for the time-out: the end of the stream has been seen.
    const auto started = std::chrono::steady_clock::now();
    auto second = r.Read(buf);
    EXPECT_FALSE(second);
    // The 5 s limit lies far below the reader's 30 s time-out, so a second Read that waited would
    // be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(r.Done());
}

TEST(SocketBodyReader, SilentClientTimesOut) {
    Pair p;
    SocketBodyReader r(p.fds[0], "", 10, false, 100ms);
    std::array<char, 16> buf{};
    auto n = r.Read(buf);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().text().find("timed out"), std::string::npos) << n.error().text();
}

TEST(SocketBodyReader, CancelAndAbortWakeAReadThatWaitsForTheClient) {
    for (const bool abort : {false, true}) {
        Pair p;
        SocketBodyReader r(p.fds[0], "", 10, false, 30s);
        // pending is declared after r, so its destructor, which waits for the task, runs before
        // the reader is destroyed.
        auto pending = std::async(std::launch::async, [&] {
            std::array<char, 16> buf{};
            return r.Read(buf);
        });
        // Gives the other thread time to enter Read, so that the call below has a waiting read to
        // wake.
        std::this_thread::sleep_for(50ms);
        if (abort) {
            r.Abort();
        } else {
            r.Cancel();
        }
        ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << (abort ? "abort" : "cancel");
        EXPECT_FALSE(pending.get());
    }
}

TEST(SocketBodyReader, BodySentInSmallPiecesOverTcpArrivesWhole) {
    TcpPair p;
    // Gives 1048699 bytes, a multiple of neither the 1000-byte pieces nor the 256 KiB buffer.
    // After four full buffers 123 bytes remain, and the last Read must return with those instead
    // of waiting for a full buffer.
    std::string body(1 << 20 | 123, '\0');
    // The letters repeat after 26 positions, and 1000 is no multiple of 26, so a lost piece shifts
    // the text and breaks the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
    SocketBodyReader r(p.fds[0], "", body.size(), false, 5s);
    std::thread client([&] {
        for (std::size_t at = 0; at < body.size(); at += 1000) {
            p.send(body.substr(at, 1000));
            if (at % 100'000 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    std::string got;
    std::vector<char> buf(256 * 1024);
    while (!r.Done()) {
        auto n = r.Read(buf);
        ASSERT_TRUE(n) << n.error().text();
        got.append(buf.data(), *n);
    }
    client.join();
    EXPECT_EQ(got, body);
}

TEST(SocketBodyReader, ClientTricklingBytesDoesNotTimeOut) {
    // Each byte comes well within the time-out, though a buffer's worth never does.
    TcpPair p;
    // Eight bytes 100 ms apart take about 800 ms, well over the 300 ms time-out, so the wait has
    // to start afresh with each arrival. The close then ends Read with the 8 bytes it has.
    SocketBodyReader r(p.fds[0], "", 1 << 20, false, 300ms);
    std::thread client([&] {
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(100ms);
            p.send("x");
        }
        p.closeClient();
    });
    std::array<char, 4096> buf{};
    auto n = r.Read(buf);
    client.join();
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 8u);
}

TEST(SocketBodyReader, SilentTcpClientTimesOutAfterTheTimeOut) {
    TcpPair p;
    SocketBodyReader r(p.fds[0], "", 1 << 20, false, 300ms);
    std::array<char, 16> buf{};
    const auto started = std::chrono::steady_clock::now();
    auto n = r.Read(buf);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().text().find("timed out"), std::string::npos) << n.error().text();
    // Leaves 10 ms of slack for timer rounding while still catching a Read that gives up early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);
}

TEST(SocketBodyReader, ReleaseLeavesTheSocketWakingAtOneByte) {
    TcpPair p;
    SocketBodyReader r(p.fds[0], "", 4, false, 5s);
    std::thread client([&] {
        p.send("ab");
        std::this_thread::sleep_for(50ms);
        p.send("cd");
    });
    EXPECT_EQ(readAll(r, 4), "abcd");
    client.join();
    EXPECT_EQ(r.Release(), p.fds[0]);
    // A higher mark left behind would keep a shorter next request from waking whoever polls the
    // socket.
    EXPECT_EQ(wakeMark(p.fds[0]), 1);
    ::close(p.fds[0]);
}

TEST(SocketBodyReader, ReleaseHandsTheSocketBackOpen) {
    Pair p;
    int fd = -1;
    {
        SocketBodyReader r(p.fds[0], "", 1, false, 5s);
        p.send("x");
        EXPECT_EQ(readAll(r), "x");
        // The reader is destroyed right after this, so the exchange below shows that its
        // destructor leaves a released descriptor open.
        fd = r.Release();
    }
    EXPECT_EQ(fd, p.fds[0]);
    p.send("still open");
    std::array<char, 16> got{};
    EXPECT_EQ(::recv(fd, got.data(), got.size(), 0), 10);
    ::close(fd);
}

}  // namespace
