/*
 * Checks what is stored of a PATCH body that breaks off, overruns the declared length or is
 * interrupted by another request for the same upload. Three body sources play the difficult
 * clients: one fails after its pieces, one falls silent, one trickles. In the takeover tests the
 * PATCH runs on a second thread, the test waits until the reader is at work and then sends a
 * competing request itself. The reader's flags are atomic because both threads use them.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "upload/tus_fixture.hpp"

namespace uploader::upload::testsupport {
namespace {

using namespace std::chrono_literals;

// Hands out the given pieces, then fails as a dropped connection does.
class BreakingReader final : public uploader::testing::BodySource {
public:
    explicit BreakingReader(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    Result<std::size_t> Read(std::span<char> out) override {
        // The body ends in an error and never in a regular end of 0 bytes, and further reads fail
        // the same way.
        if (next_ == pieces_.size()) return fail("request-body lesen: connection reset");
        // The copy is not bounded by out, so a piece may not be longer than the buffer passed in.
        // The tests use at most four characters, matching the bufferSize from SetUp.
        const std::string& p = pieces_[next_++];
        std::copy(p.begin(), p.end(), out.begin());
        return p.size();
    }

private:
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
};

// Hands out one piece, then waits for input that never comes until it is cancelled.
class SilentReader final : public uploader::testing::BodySource {
public:
    Result<std::size_t> Read(std::span<char> out) override {
        std::unique_lock lock(mu_);
        // The first read delivers a byte so that the interrupted request has something to keep;
        // the test later expects offset 1.
        if (!gaveFirst_) {
            gaveFirst_ = true;
            out[0] = 'x';
            return 1;
        }
        // Set while mu_ is held. Cancel needs the same mutex and gets it only once wait has
        // released it, so a wake-up sent after a test sees this flag cannot be lost. The predicate
        // also covers a Cancel that came earlier.
        waiting = true;
        cv_.wait(lock, [&] { return cancelled_; });
        return fail("request-body lesen: Operation canceled");
    }
    void Cancel() override {
        const std::lock_guard lock(mu_);
        cancelled_ = true;
        cv_.notify_all();
    }
    std::atomic<bool> waiting{false};

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool gaveFirst_ = false;
    bool cancelled_ = false;
};

// A slow endless body: one byte per read, each after a pause, until released.
class TrickleReader final : public uploader::testing::BodySource {
public:
    explicit TrickleReader(std::chrono::milliseconds pause) : pause_(pause) {}
    Result<std::size_t> Read(std::span<char> out) override {
        // Returns 0 as the end of the body. The flag is looked at only before the pause, so a read
        // that is already sleeping still delivers its byte after the release.
        if (released) return 0;
        std::this_thread::sleep_for(pause_);
        ++reads;
        out[0] = 'x';
        return 1;
    }
    std::atomic<bool> released{false};
    std::atomic<int> reads{0};

private:
    std::chrono::milliseconds pause_;
};

class TusStreaming : public TusFixture {
protected:
    void SetUp() override {
        // Four bytes per buffer make even short bodies take several reads. It has to be set before
        // build().
        bufferSize = 4;
        build();
    }
};

TEST_F(TusStreaming, BrokenBodyKeepsWhatArrived) {
    const std::string id = create({{"Upload-Length", "100"}});
    // 4 + 2 = 6 bytes arrive before the error, so the upload has to be resumable at offset 6.
    auto reader = std::make_shared<BreakingReader>(std::vector<std::string>{"abcd", "ef"});
    auto res = call("PATCH", "/api/v1/upload/tus/" + id, octets({{"Upload-Offset", "0"}}), {}, reader);
    EXPECT_GE(res.status, 400);
    EXPECT_EQ(data(id), "abcdef");
    EXPECT_EQ(call("HEAD", "/api/v1/upload/tus/" + id, tus()).headers.Get("Upload-Offset"), "6");
    EXPECT_EQ(patch(id, 6, "gh").status, 204);
    EXPECT_EQ(data(id), "abcdefgh");
}

TEST_F(TusStreaming, RestartResumesFromTheBytesOnDisk) {
    const std::string id = create({{"Upload-Length", "6"}});
    ASSERT_EQ(patch(id, 0, "abc").status, 204);
    {
        // Bytes that reached the disk just before a crash, after the info file was last written.
        std::ofstream out(handler->Store().DataPath(id), std::ios::binary | std::ios::app);
        out << "de";
    }
    build();  // a new process on the same staging directory
    EXPECT_EQ(call("HEAD", "/api/v1/upload/tus/" + id, tus()).headers.Get("Upload-Offset"), "5");
    // Offset 3 was right before the extra bytes reached the file. It is refused now even though
    // the body matches what is stored, since the file ends at 5.
    EXPECT_EQ(patch(id, 3, "de").status, 409);
    EXPECT_EQ(patch(id, 5, "f").status, 204);
    EXPECT_EQ(data(id), "abcdef");
}

TEST_F(TusStreaming, ChunkedBodyLongerThanDeclaredKeepsNothingOfItself) {
    const std::string id = create({{"Upload-Length", "9"}});
    ASSERT_EQ(call("PATCH", "/api/v1/upload/tus/" + id, octets({{"Upload-Offset", "0"}}), "12").status, 204);
    // Nine bytes are declared and two are stored, so seven are free. The first piece fits (2 + 4 =
    // 6), the second would reach 10, and then the first piece has to be taken back as well.
    auto reader = std::make_shared<BreakingReader>(std::vector<std::string>{"abcd", "efgh"});
    auto res = call("PATCH", "/api/v1/upload/tus/" + id, octets({{"Upload-Offset", "2"}}), {}, reader);
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(data(id), "12");
    auto head = call("HEAD", "/api/v1/upload/tus/" + id, tus());
    EXPECT_EQ(head.headers.Get("Upload-Offset"), "2");
}

TEST_F(TusStreaming, NewRequestTakesOverABusyUpload) {
    // With the length left open, the endless body cannot complete the upload and end the PATCH by
    // itself.
    const std::string id = create({{"Upload-Defer-Length", "1"}});
    auto reader = std::make_shared<TrickleReader>(5ms);
    auto first = std::async(std::launch::async, [&] {
        return call("PATCH", "/api/v1/upload/tus/" + id, octets({{"Upload-Offset", "0"}}), {}, reader);
    });
    while (reader->reads < 3) std::this_thread::sleep_for(1ms);
    // Sent while the PATCH still holds the upload, so it can be answered only after that request
    // has stopped and stored its bytes.
    auto head = call("HEAD", "/api/v1/upload/tus/" + id, tus());
    auto old = first.get();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(old.status, 204);
    // The rest of the body was never read, so the connection cannot carry another request.
    EXPECT_TRUE(old.closeConnection);
    // The resuming request sees every byte the interrupted one stored.
    EXPECT_EQ(head.headers.Get("Upload-Offset"), old.headers.Get("Upload-Offset"));
    EXPECT_EQ(std::to_string(data(id).size()), std::string(head.headers.Get("Upload-Offset")));
}

TEST_F(TusStreaming, NewRequestTakesOverFromASilentClient) {
    const std::string id = create({{"Upload-Defer-Length", "1"}});
    auto reader = std::make_shared<SilentReader>();
    auto first = std::async(std::launch::async, [&] {
        return call("PATCH", "/api/v1/upload/tus/" + id, octets({{"Upload-Offset", "0"}}), {}, reader);
    });
    while (!reader->waiting) std::this_thread::sleep_for(1ms);
    // The dead request is woken (without that, the HEAD would get 423) and keeps its byte.
    const auto head = call("HEAD", "/api/v1/upload/tus/" + id, tus());
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.Get("Upload-Offset"), "1");
    EXPECT_TRUE(first.get().closeConnection);
}

TEST_F(TusStreaming, UploadThatStaysBusyIs423) {
    // Much shorter than the reader's pause of 300ms, and TrickleReader does not override Cancel,
    // so a waiting request gives up before the holder comes out of its read.
    options.lockWait = 30ms;
    build();
    const std::string id = create({{"Upload-Defer-Length", "1"}});
    auto reader = std::make_shared<TrickleReader>(300ms);  // stuck inside one read
    auto first = std::async(std::launch::async, [&] {
        return call("PATCH", "/api/v1/upload/tus/" + id, octets({{"Upload-Offset", "0"}}), {}, reader);
    });
    // Gives the PATCH time to take the upload and enter its first read. With two waits of 30ms the
    // refusals fall at about 80ms and 110ms, still inside the 300ms read.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(call("HEAD", "/api/v1/upload/tus/" + id, tus()).status, 423);
    EXPECT_EQ(call("DELETE", "/api/v1/upload/tus/" + id, tus()).status, 423);
    reader->released = true;
    // Waits until the PATCH has ended, so the last HEAD finds the upload free.
    first.get();
    EXPECT_EQ(call("HEAD", "/api/v1/upload/tus/" + id, tus()).status, 200);
}

}  // namespace
}  // namespace uploader::upload::testsupport
