#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/body_deadline.hpp"
#include "http/router.hpp"

namespace uploader::http {

// Time-outs and limits of the HTTP/1.1 server.
struct ServerLimits {
    // A request head must arrive whole within this, counted from its first byte (so a trickle cannot
    // stretch it); a new connection's first byte is awaited as long.
    std::chrono::milliseconds headerTimeout{20'000};
    std::chrono::milliseconds idleTimeout{60'000};   // keep-alive connection between requests
    BodyPace bodyPace;                                // how fast a request body must keep arriving
    std::chrono::milliseconds writeTimeout{60'000};  // base time for writing one response
    std::chrono::milliseconds shutdownGrace{30'000};  // running requests after Shutdown
    std::size_t headerLimit = 32 * 1024;
    int maxConnections = 10'000;
    // Connections one client address may hold at once (0: no limit); past it, 503 with Retry-After.
    int maxConnectionsPerAddress = 256;
    // Told when an address hits its cap, at most once a minute per address.
    std::function<void(std::string_view address, int cap)> onAddressFull;
    // Connections are spread over this many I/O threads, each with its own event queue, so that no
    // wake-up crosses threads while a connection is served there; 0 means one per processor core.
    int ioThreads = 0;
    // Handler chains run here (blocking work: database, password hashing).
    int workerThreads = 32;
    // Streamed request bodies are written here, a buffer at a time; the reading stays on the I/O threads.
    int fileThreads = 4;
    std::size_t bodyBuffer = 256 * 1024;  // one of a streamed body's two buffers
};

// Serves an Application over plain HTTP/1.x on one IPv4 listener.
class Server {
public:
    explicit Server(std::shared_ptr<Application> app, ServerLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on IPv4 host:port (empty host or 0.0.0.0: every interface; an IPv6 host fails), calls
    // onBound with the bound address ("ip:port") before serving, and blocks until Shutdown. Returns
    // nothing after a shutdown, or the error (e.g. address in use).
    Status Listen(const std::string& host, int port, std::function<void(const std::string&)> onBound);

    // Thread-safe and idempotent: stops accepting, closes idle connections and lets running requests
    // finish (for at most the shutdown grace period).
    void Shutdown();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace uploader::http
