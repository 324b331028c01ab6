// Reads a request body on the connection's I/O thread into at most two buffers taken in turn. A
// buffer is refilled only after the taker has returned it, so memory per body stays two buffers and a
// slow client costs no thread; the socket's receive mark gathers small writes into one wake-up.
#include "http/body_pump.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <optional>

namespace uploader::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

namespace {

// A read of a large body waits until this much is there (or the gather time has passed), so that a
// client's many small writes do not wake the event loop one by one.
constexpr std::size_t kMostWakeBytes = 1 << 20;
constexpr std::chrono::milliseconds kGatherTime{20};

void setReceiveMark(Connection& c, int bytes) {
    if (c.wakeBytes == bytes) return;
    // A failure only costs wake-ups.
    if (::setsockopt(c.stream.socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) {
        c.wakeBytes = bytes;
    }
}

// Waits for want bytes at best; after the gather time whatever came is taken (setting the mark wakes
// a waiting read when enough is there already). holding: bytes of the body wait in a buffer for the
// taker; a read that still waits after the gather time is then cut short, so that those bytes are not
// held back until the client sends again.
void markForRead(const std::shared_ptr<Connection>& c, std::size_t want, bool holding) {
    const int bytes = static_cast<int>(std::min(want, kMostWakeBytes));
    setReceiveMark(*c, bytes);
    if (bytes <= 1 && !holding) return;
    c->gatherCut = false;
    c->gather.expires_after(kGatherTime);
    c->gather.async_wait([weak = std::weak_ptr<Connection>(c), holding](beast::error_code ec) {
        if (ec) return;
        auto conn = weak.lock();
        if (!conn) return;
        setReceiveMark(*conn, 1);
        if (holding) {
            conn->gatherCut = true;
            conn->stream.socket().cancel(ec);
        }
    });
}

std::unique_ptr<char[]> uninitialised(std::size_t n) {
    // Not zeroed: a slow client's untouched buffer pages then cost no memory.
    return std::unique_ptr<char[]>(new char[n]);
}

}  // namespace

void ResetReceiveMark(Connection& c) { setReceiveMark(c, 1); }

SinkFeeder::SinkFeeder(BodySink& sink, asio::thread_pool& pool, asio::any_io_executor io)
    : sink_(sink), pool_(pool), results_(std::move(io), 1) {}

void SinkFeeder::Submit(std::span<const char> bytes) {
    assert(!inFlight_);  // one buffer in the sink's hands at a time: the reader awaits Ready first
    inFlight_ = true;
    taken_.store(false);
    asio::post(pool_, [this, bytes] {
        bool more = false;
        try {
            more = sink_.Take(bytes);
        } catch (...) {
            more = false;  // the sink's Finish answers for what went wrong
        }
        taken_.store(true);
        results_.try_send(boost::system::error_code{}, more);
    });
}

awaitable<bool> SinkFeeder::Ready() {
    if (inFlight_) {
        boost::system::error_code ec;
        const bool more = co_await results_.async_receive(redirect_error(use_awaitable, ec));
        inFlight_ = false;
        if (ec || !more) wanted_ = false;
    }
    co_return wanted_;
}

awaitable<BodyOutcome> PumpBody(std::shared_ptr<Connection> c, bhttp::request_parser<bhttp::empty_body>& header,
                                BodyPace pace, std::size_t bufferSize, std::uint64_t limit, BodyTaker& taker,
                                const std::function<bool()>& cancelled) {
    using Clock = BodyDeadline::Clock;
    BodyOutcome out;
    const bool chunked = header.chunked();
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
    std::uint64_t remaining = 0;
    if (chunked) {
        parser.emplace(std::move(header));
        if (limit > 0) {
            parser->body_limit(limit);
        } else {
            parser->body_limit(boost::none);
        }
    } else {
        remaining = header.content_length().value_or(0);
    }
    // A body that fits one buffer gets only what it needs; the second buffer comes with the first hand-over.
    const std::size_t capacity = chunked ? bufferSize : static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, remaining));
    std::array<std::unique_ptr<char[]>, 2> buffers{uninitialised(std::max<std::size_t>(capacity, 1)), nullptr};
    int turn = 0;
    std::size_t filled = 0;
    bool done = chunked ? parser->is_done() : remaining == 0;
    bool wanted = true;
    bool paused = false;  // the last read was cut short while the buffer held bytes
    BodyDeadline deadline(Clock::now(), pace);

    const auto handOver = [&]() -> awaitable<bool> {
        const auto waitStart = Clock::now();
        const bool more = co_await taker.Ready();
        deadline.Paused(Clock::now() - waitStart);
        if (!more) co_return false;
        taker.Submit({buffers[turn].get(), filled});
        turn ^= 1;
        if (!buffers[turn]) buffers[turn] = uninitialised(capacity);
        filled = 0;
        co_return true;
    };

    for (;;) {
        if (filled > 0 && (filled == capacity || done || taker.Idle() || paused)) {
            if (!co_await handOver()) {
                wanted = false;
                break;
            }
        }
        if (done) break;
        if (cancelled && cancelled()) {
            out.error = asio::error::operation_aborted;
            break;
        }
        paused = false;
        assert(filled < capacity);  // a full buffer was handed over above
        char* space = buffers[turn].get() + filled;
        const std::size_t room = capacity - filled;
        beast::error_code ec;
        std::size_t n = 0;
        c->stream.expires_at(deadline.Deadline());
        if (chunked) {
            parser->get().body().data = space;
            parser->get().body().size = room;
            co_await bhttp::async_read_some(c->stream, c->buffer, *parser, redirect_error(use_awaitable, ec));
            if (ec == bhttp::error::need_buffer) ec = {};
            n = room - parser->get().body().size;
            done = parser->is_done();
            paused = true;  // a chunked body's pieces go on as they come
        } else if (c->buffer.size() > 0) {
            // Body bytes that came with the head.
            n = static_cast<std::size_t>(std::min<std::uint64_t>({c->buffer.size(), room, remaining}));
            std::memcpy(space, c->buffer.data().data(), n);
            c->buffer.consume(n);
        } else {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, remaining));
            markForRead(c, want, filled > 0);
            n = co_await c->stream.async_read_some(asio::buffer(space, want), redirect_error(use_awaitable, ec));
            c->gather.cancel();
            if (ec == asio::error::operation_aborted && c->gatherCut && !(cancelled && cancelled())) {
                // The client paused: what the buffer holds goes to the taker before the next read.
                ec = {};
                paused = true;
            }
            c->gatherCut = false;
        }
        if (!chunked) {
            assert(n <= remaining);  // a read never asks for more than the declared length leaves
            remaining -= n;
            done = remaining == 0;
        }
        filled += n;
        if (n > 0) deadline.Received(static_cast<std::int64_t>(n), Clock::now());
        if (ec) {
            out.error = ec;
            break;
        }
    }
    // What arrived before the body broke off is still handed over.
    if (wanted && filled > 0) (void)co_await handOver();
    (void)co_await taker.Ready();
    c->stream.expires_never();
    ResetReceiveMark(*c);
    out.complete = done;
    co_return out;
}

}  // namespace uploader::http
