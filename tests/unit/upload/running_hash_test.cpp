/*
 * Checks that a SHA-256 kept up to date while bytes arrive equals the digest of the finished file,
 * even when hashing was interrupted. A state file holds the saved hash; Resume combines it with
 * the data file, reading the bytes the state does not cover, and starts over when the state is
 * unusable. The tests also follow the flag saying that the bytes all came with a checksum, which
 * must not survive a gap. The fixture provides the data file, the path of the state file and the
 * same content in memory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "upload/placement.hpp"
#include "upload/running_hash.hpp"

namespace uploader::upload {
namespace {

class RunningHashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID keeps test processes running at the same time out of each other's
        // directory.
        dir = std::filesystem::temp_directory_path() / ("running-hash-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        data = (dir / "data").string();
        state = (dir / "data.sha256").string();
        // The pattern repeats after 23 bytes, which shares no factor with power-of-two block
        // sizes. Hashing from a wrong block therefore changes the digest instead of going
        // unnoticed.
        for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 23);
        std::ofstream(data, std::ios::binary) << content;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Saves the hash of the first offset bytes without touching the data file, as if the process
    // had stopped there.
    void saveStateAt(std::size_t offset) {
        RunningHash h;
        h.Update(content.data(), offset);
        std::ofstream(state, std::ios::binary) << h.Serialize();
    }

    std::filesystem::path dir;
    std::string data, state, content;
};

TEST_F(RunningHashTest, ResumedStateGivesTheDigestOfTheWholeFile) {
    const std::string expected = *hashFile(data);
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"no saved state", [] {}},
        {"state covering all of it", [&] { saveStateAt(content.size()); }},
        {"state behind the file (bytes written after the last save)", [&] { saveStateAt(1000); }},
        {"state ahead of the file (bytes lost in a crash)", [&] {
             // This state covers 300004 bytes of a file with 300000. A hash cannot be wound back,
             // so the right digest is reachable only by hashing the file again.
             RunningHash longer;
             longer.Update(content.data(), content.size());
             longer.Update("lost", 4);
             std::ofstream(state, std::ios::binary) << longer.Serialize();
         }},
        {"garbage state", [&] { std::ofstream(state) << "{\"Offset\": 5, \"State\": \"bm9wZQ==\"}"; }},
        {"not JSON", [&] { std::ofstream(state) << "\x01\x02"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the cases independent of their order: none finds the state its predecessor left.
        std::filesystem::remove(state);
        c.prepare();
        auto h = RunningHash::Resume(state, data, static_cast<std::int64_t>(content.size()));
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->Offset(), static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(h->HexDigest(), expected);
    }
}

TEST_F(RunningHashTest, ContinuesAfterAResumeAsIfNeverInterrupted) {
    // The state ends at 4096 and Resume is told of 10000 bytes, so it has to read 5904 from the
    // file before the remaining 290000 are fed from memory.
    saveStateAt(4096);
    auto h = RunningHash::Resume(state, data, 10000);
    ASSERT_TRUE(h.has_value());
    h->Update(content.data() + 10000, content.size() - 10000);
    EXPECT_EQ(h->HexDigest(), *hashFile(data));
}

// Whether the hash vouches that every byte came with a matching sha256 checksum, through the requests
// that feed it and through a saved state.
TEST_F(RunningHashTest, ChecksummedOnlyWhileEveryByteCameWithAChecksum) {
    const auto feed = [&](RunningHash& h, bool withSha256, std::size_t n) {
        // The request is noted before its bytes, and those start at the hash's own offset, so
        // repeated calls feed consecutive stretches of content.
        h.NoteRequest(withSha256);
        h.Update(content.data() + h.Offset(), n);
    };
    struct Case {
        const char* name;
        std::vector<bool> requests;  // each feeds 1000 bytes
        bool checksummed;
    };
    // With nothing fed there is nothing to vouch for, hence false. One request without a checksum
    // spoils the result whatever follows it.
    const Case cases[] = {
        {"nothing fed", {}, false},
        {"every request with a checksum", {true, true, true}, true},
        {"one request without", {true, false, true}, false},
        {"the first without", {false, true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningHash h;
        for (const bool withSha256 : c.requests) feed(h, withSha256, 1000);
        EXPECT_EQ(h.Checksummed(), c.checksummed);
        // A copy has to carry the flag along with the digest state.
        RunningHash copy = h;
        EXPECT_EQ(copy.Checksummed(), c.checksummed);
    }

    RunningHash vouched;
    feed(vouched, true, 3000);
    // The data file stays 300000 bytes long; fileSize tells Resume how far to go. The stream
    // closes at the end of its statement, so the state is on disk before it is read.
    const auto resumed = [&](const std::string& saved, std::int64_t fileSize) {
        std::ofstream(state, std::ios::binary | std::ios::trunc) << saved;
        auto h = RunningHash::Resume(state, data, fileSize);
        EXPECT_TRUE(h.has_value());
        return h.has_value() && h->Checksummed();
    };
    // The state covers exactly 3000 bytes, so none have to be read back and the flag holds.
    EXPECT_TRUE(resumed(vouched.Serialize(), 3000));
    // Saved while a request's checksum was still unchecked.
    EXPECT_FALSE(resumed(vouched.Serialize(false), 3000));
    // Bytes read back from the file are vouched for by no request.
    EXPECT_FALSE(resumed(vouched.Serialize(), 4000));
    // A state saved by a version that did not track checksums.
    std::string old = vouched.Serialize();
    // Renames the field while keeping valid JSON. If Serialize spelled it differently, find would
    // return npos and replace would throw, so the step cannot silently do nothing.
    old.replace(old.find("\"Checksummed\":true"), std::string("\"Checksummed\":true").size(), "\"Other\":1");
    EXPECT_FALSE(resumed(old, 3000));
}

TEST_F(RunningHashTest, EmptyInputIsTheDigestOfNothing) {
    EXPECT_EQ(RunningHash().HexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace uploader::upload
