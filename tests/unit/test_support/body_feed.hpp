#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "http/router.hpp"

namespace uploader::testing {

// A request body as a test's client sends it, piece by piece.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next piece into out; 0 at the end; an error when the body breaks off.
    virtual Result<std::size_t> Read(std::span<char> out) = 0;
    // The server stops waiting for this client (its read is cancelled).
    virtual void Cancel() {}
};

class StringSource final : public BodySource {
public:
    explicit StringSource(std::string body) : body_(std::move(body)) {}
    Result<std::size_t> Read(std::span<char> out) override {
        const std::size_t n = std::min(out.size(), body_.size() - used_);
        std::memcpy(out.data(), body_.data() + used_, n);
        used_ += n;
        return n;
    }

private:
    std::string body_;
    std::size_t used_ = 0;
};

// Serves a request as the server does, without a socket: the chain, then, when the handler left a
// BodySink, the body into it a piece at a time, and the sink's Finish.
inline http::Response ServeWithBody(const http::Application& app, http::Request& req, std::shared_ptr<BodySource> source,
                                    std::size_t bufferSize = 4096) {
    http::Response res;
    app.Serve(req, res);
    const auto sink = req.bodySink;
    if (!sink) return res;
    if (source) sink->OnCancel([source] { source->Cancel(); });
    std::optional<Error> broke;
    std::vector<char> buffer(bufferSize);
    while (source) {
        if (sink->Cancelled()) {
            broke = Error("request-body lesen: Operation canceled");
            break;
        }
        auto n = source->Read(buffer);
        if (!n) {
            broke = n.error();
            break;
        }
        if (*n == 0 || !sink->Take({buffer.data(), *n})) break;
    }
    sink->OnCancel({});
    app.FinishBody(req, res, broke ? &*broke : nullptr);
    return res;
}

}  // namespace uploader::testing
