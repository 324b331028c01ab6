#pragma once

// One client connection of the server. Internal to src/http: it brings the Beast and Asio headers,
// which stay out of every other layer.

#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace uploader::http {

class QuickLane;

struct Connection {
    explicit Connection(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)), gather(stream.get_executor()) {}

    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
    // Lowers the socket's receive mark when a body's bytes come more slowly than the mark waits for.
    boost::asio::steady_timer gather;
    int wakeBytes = 1;  // the socket's SO_RCVLOWAT
    bool gatherCut = false;  // the gather timer cancelled the waiting read
    std::string head;  // the response head being written, kept for its capacity
    std::string peer;
    std::string slot;  // the address whose connection slot this connection holds; "" when none
    QuickLane* lane = nullptr;  // of the I/O thread that serves this connection
    bool proxied = false;  // the peer is a trusted proxy: the slot follows the client each request names
    // Waiting for a request; with served, between requests of a keep-alive connection. Only touched on
    // the connection's I/O thread.
    bool idle = false;
    bool served = false;
};

}  // namespace uploader::http
