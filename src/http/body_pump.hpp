#pragma once

// Reading request bodies on the event loop. Internal to src/http (Beast and Asio headers).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/body_deadline.hpp"
#include "http/connection.hpp"
#include "http/message.hpp"

namespace uploader::http {

// Where a body's filled buffers go. Taking may run beside the reading of the next buffer.
class BodyTaker {
public:
    virtual ~BodyTaker() = default;
    // Starts taking a filled buffer, which stays untouched until Ready has returned.
    virtual void Submit(std::span<const char> bytes) = 0;
    // Waits until the buffer submitted last is taken; false when no more of the body is wanted.
    virtual boost::asio::awaitable<bool> Ready() = 0;
    // Whether Ready would return at once.
    virtual bool Idle() const = 0;
};

// Collects a whole body into a string, on the I/O thread.
class BodyCollector final : public BodyTaker {
public:
    explicit BodyCollector(std::string& into) : into_(into) {}
    void Submit(std::span<const char> bytes) override { into_.append(bytes.data(), bytes.size()); }
    boost::asio::awaitable<bool> Ready() override { co_return true; }
    bool Idle() const override { return true; }

private:
    std::string& into_;
};

// Hands each buffer to a handler's BodySink on a pool of threads, while the I/O thread reads on.
class SinkFeeder final : public BodyTaker {
public:
    SinkFeeder(BodySink& sink, boost::asio::thread_pool& pool, boost::asio::any_io_executor io);
    void Submit(std::span<const char> bytes) override;
    boost::asio::awaitable<bool> Ready() override;
    bool Idle() const override { return !inFlight_ || taken_.load(); }

private:
    BodySink& sink_;
    boost::asio::thread_pool& pool_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> results_;
    bool inFlight_ = false;
    bool wanted_ = true;
    std::atomic<bool> taken_{false};
};

struct BodyOutcome {
    boost::beast::error_code error;  // how reading broke off; empty when the body ended or no more was wanted
    bool complete = false;           // every byte of the body was read
};

// Reads the body of the request whose head header holds (which must expect a body) on the connection's
// I/O thread, into at most two buffers of bufferSize taken in turn, each handed to taker once filled (or
// sooner while the taker is idle). The body must arrive at pace; limit caps a chunked body (0: none);
// cancelled is asked before every read. Nothing is in the taker's hands when it returns.
boost::asio::awaitable<BodyOutcome> PumpBody(std::shared_ptr<Connection> c,
                                             boost::beast::http::request_parser<boost::beast::http::empty_body>& header,
                                             BodyPace pace, std::size_t bufferSize, std::uint64_t limit, BodyTaker& taker,
                                             const std::function<bool()>& cancelled);

// Puts the socket's receive mark back to one byte, as the event loop expects between bodies.
void ResetReceiveMark(Connection& c);

}  // namespace uploader::http
