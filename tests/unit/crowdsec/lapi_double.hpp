/*
 * Runs a small HTTP server on one background thread for the client tests. The thread accepts a
 * connection, reads one request, records it, asks the responder for a reply, sends it and closes
 * the connection before taking the next. The test thread reads the recorded requests and may swap
 * the responder at any time, so both sit behind one mutex. Waits are cut into short polls that
 * check a stop flag, which lets the destructor end the thread even during a hanging reply.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace uploader::testing {

// A stand-in for a CrowdSec Local API on a loopback port: records every request and answers each
// with what the test's responder returns. One request per connection.
class LAPIDouble {
public:
    struct Request {
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;

        // Ignores case in the name and returns the first match. An absent header and an empty one
        // both give an empty text; HasHeader tells them apart.
        std::string Header(const std::string& name) const {
            for (const auto& [k, v] : headers) {
                if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
            }
            return "";
        }
        bool HasHeader(const std::string& name) const {
            for (const auto& [k, v] : headers) {
                if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
            }
            return false;
        }
    };
    struct Reply {
        int status = 200;
        std::string body;
        bool hang = false;  // never answer (until the double stops)
    };
    using Responder = std::function<Reply(const Request&)>;

    explicit LAPIDouble(Responder responder) : responder_(std::move(responder)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the system picks a free one; getsockname below reads back which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, once the socket listens and the port is known.
        thread_ = std::thread([this] { loop(); });
    }
    ~LAPIDouble() {
        stop_ = true;
        // The thread still polls fd_ until it sees the flag, so the socket is closed after the
        // join.
        thread_.join();
        ::close(fd_);
    }

    std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy, so the caller can go through it while further requests arrive.
    std::vector<Request> Requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    std::size_t Count(const std::string& target) const {
        std::size_t n = 0;
        for (const auto& r : Requests()) n += r.target == target;
        return n;
    }
    void SetResponder(Responder r) {
        std::lock_guard lock(mu_);
        responder_ = std::move(r);
    }

private:
    bool waitReadable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            // A closed or broken connection also counts as readable; the recv that follows then
            // returns 0 or less and the caller gives up.
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    void loop() {
        while (waitReadable(fd_)) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }

    void serve(int c) {
        std::string data;
        char buf[4096];
        std::size_t headerEnd = std::string::npos;
        while (headerEnd == std::string::npos) {
            if (!waitReadable(c)) return;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
            // Searches everything received so far, so a blank line split across two reads is still
            // found.
            headerEnd = data.find("\r\n\r\n");
        }
        Request req;
        std::size_t lineEnd = data.find("\r\n");
        const std::string first = data.substr(0, lineEnd);
        req.method = first.substr(0, first.find(' '));
        // Takes what lies between the first and the last space: POST /v1/alerts HTTP/1.1 gives
        // /v1/alerts.
        req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        std::size_t contentLength = 0;
        for (std::size_t pos = lineEnd + 2; pos < headerEnd;) {
            const std::size_t end = data.find("\r\n", pos);
            const std::string line = data.substr(pos, end - pos);
            const std::size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            req.headers.emplace_back(line.substr(0, colon), value);
            if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) contentLength = std::stoul(value);
            pos = end + 2;
        }
        // The reads above may already have fetched part of the body or all of it; the loop below
        // gets the rest.
        req.body = data.substr(headerEnd + 4);
        while (req.body.size() < contentLength) {
            if (!waitReadable(c)) return;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        Responder responder;
        {
            // The request is recorded before the reply goes out, so a client that has its answer
            // finds it in Requests(). The responder is copied and called without the lock.
            std::lock_guard lock(mu_);
            requests_.push_back(req);
            responder = responder_;
        }
        const Reply reply = responder(req);
        if (reply.hang) {
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        // MSG_NOSIGNAL below keeps a client that has already hung up from ending the test process
        // with SIGPIPE.
        const std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(reply.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + reply.body;
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }

    Responder responder_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    // Guards responder_ and requests_.
    mutable std::mutex mu_;
    std::vector<Request> requests_;
    std::thread thread_;
};

// A login answer with a token valid for the given time from now.
inline std::string LoginAnswer(const std::string& token, const std::string& expire) {
    // Both texts are inserted without escaping, and expire need not be a valid time.
    return R"({"code":200,"expire":")" + expire + R"(","token":")" + token + R"("})";
}

}  // namespace uploader::testing
