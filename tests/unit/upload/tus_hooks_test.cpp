/*
 * Runs uploads through a handler whose two hooks are played by the fixture: preCreate admits or
 * refuses a creation, preFinish records each completed upload. Tests and hooks talk through the
 * fixture's members, so nextId and finishAnswer are set before a request, and seen and finished
 * are read after it. A changed option takes effect only with another build(), which also stands
 * for a new process working on the uploads already stored.
 */
#include <filesystem>
#include <tuple>

#include <openssl/evp.h>

#include "core/random.hpp"
#include "upload/tus_fixture.hpp"

namespace uploader::upload::testsupport {
namespace {

class TusHooksTest : public TusFixture {
protected:
    std::vector<FinishEvent> finished;
    std::optional<HookResponse> finishAnswer;
    // Holds the event of the latest preCreate call. It stays empty when a request is turned down
    // before admission, which is how a test can tell the order of the checks.
    std::optional<CreateEvent> seen;
    std::string nextId;  // empty: a fresh random ID

    void SetUp() override {
        hooks.preCreate = [this](const CreateEvent& e) -> std::expected<Admission, HookResponse> {
            // Recorded ahead of the token check, so a refused creation leaves its event here too.
            seen.emplace(CreateEvent{e.clientIP, e.size, e.sizeIsDeferred, e.isPartial, e.isFinal, e.metaData});
            // count() has to come first because at() throws for a missing key.
            if (e.metaData.count("token") == 0 || e.metaData.at("token") != "good") {
                return std::unexpected(HookResponse{404, "ERR_LINK_UNKNOWN: Upload-Link ist ungültig.\n",
                                                    {{"Content-Type", "text/plain; charset=utf-8"}}});
            }
            // This map replaces the client's metadata as a whole: the token is dropped because it
            // is not listed, and linkId is added. A good token without a filename would make at()
            // throw, so admitted requests carry both, as goodMeta does.
            return Admission{nextId.empty() ? *randomID() : nextId, {{"filename", e.metaData.at("filename")}, {"linkId", "7"}}};
        };
        hooks.preFinish = [this](const FinishEvent& e) {
            finished.push_back(e);
            // While finishAnswer is empty the handler's own answer stands; a value takes its
            // place.
            return finishAnswer;
        };
        build();
    }
    // token "good", filename "a.txt"
    static constexpr const char* goodMeta = "token Z29vZA==,filename YS50eHQ=";
};

TEST_F(TusHooksTest, RefusedCreationStoresNothing) {
    auto res = call("POST", "/api/v1/upload/tus/", tus({{"Upload-Length", "5"}, {"Upload-Metadata", "token YmFk"}}));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "ERR_LINK_UNKNOWN: Upload-Link ist ungültig.\n");
    EXPECT_EQ(res.headers.Get("Tus-Resumable"), "1.0.0");
    // An empty directory shows that the refusal left neither a data file nor an info file behind.
    EXPECT_TRUE(std::filesystem::is_empty(handler->Store().Dir()));
}

TEST_F(TusHooksTest, LengthChecksRunBeforeAdmission) {
    options.maxSize = 10;
    // SetUp has already built a handler with the earlier limit, so a second build is needed for
    // maxSize. The length 11 is the smallest one above the limit of 10.
    build();
    EXPECT_EQ(call("POST", "/api/v1/upload/tus/", tus({{"Upload-Length", "11"}, {"Upload-Metadata", goodMeta}})).status, 413);
    EXPECT_FALSE(seen.has_value());
}

TEST_F(TusHooksTest, AdmissionSeesTheAddressTheServerSawNotAClaimedOne) {
    call("POST", "/api/v1/upload/tus/",
         tus({{"Upload-Length", "1"}, {"Upload-Metadata", goodMeta}, {"X-Uploader-Client-IP", "203.0.113.9"}}));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->clientIP, "127.0.0.1");
}

TEST_F(TusHooksTest, AdmissionChoosesIdAndMetadata) {
    // A fixed ID lets the Location header be compared in full.
    nextId = "0123456789abcdef0123456789abcdef";
    auto res = call("POST", "/api/v1/upload/tus/", tus({{"Upload-Defer-Length", "1"}, {"Upload-Metadata", goodMeta}}));
    ASSERT_EQ(res.status, 201);
    EXPECT_EQ(res.headers.Get("Location"), "http://up.example:8080/api/v1/upload/tus/0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->sizeIsDeferred);
    // A deferred length reaches the hook as size 0, the same as an empty upload, so only
    // sizeIsDeferred tells the two apart.
    EXPECT_EQ(seen->size, 0);
    EXPECT_EQ(seen->metaData.at("token"), "good");
    auto head = call("HEAD", "/api/v1/upload/tus/0123456789abcdef0123456789abcdef", tus());
    EXPECT_EQ(head.headers.Get("Upload-Metadata"), "filename YS50eHQ=,linkId Nw==");  // the token is gone
}

TEST_F(TusHooksTest, CompletionRunsOnceAfterTheLastByte) {
    const std::string id = create({{"Upload-Length", "4"}, {"Upload-Metadata", goodMeta}});
    // Two of four bytes are stored here, so the hook has to stay silent; the next patch goes from
    // offset 2 to 4 and triggers it.
    EXPECT_EQ(patch(id, 0, "ab").status, 204);
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(patch(id, 2, "cd").status, 204);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].id, id);
    EXPECT_EQ(finished[0].size, 4);
    // The client never sent linkId, so its presence shows that the completion gets the metadata
    // chosen at admission.
    EXPECT_EQ(finished[0].metaData.at("linkId"), "7");
    EXPECT_EQ(finished[0].files.dataPath, handler->Store().DataPath(id));
    EXPECT_EQ(finished[0].files.infoPath, handler->Store().InfoPath(id));
}

TEST_F(TusHooksTest, CompletionRefusalReplacesTheAnswer) {
    finishAnswer = HookResponse{460, "ERR_CHECKSUM_MISMATCH: kaputt\n", {{"Content-Type", "text/plain; charset=utf-8"}}};
    // A length of 2 leaves the upload open after creation, so the refusal hits the PATCH and
    // replaces its usual 204.
    const std::string id = create({{"Upload-Length", "2"}, {"Upload-Metadata", goodMeta}});
    auto res = patch(id, 0, "ab");
    EXPECT_EQ(res.status, 460);
    EXPECT_EQ(res.body, "ERR_CHECKSUM_MISMATCH: kaputt\n");
    EXPECT_EQ(res.headers.Get("Tus-Resumable"), "1.0.0");
}

TEST_F(TusHooksTest, EmptyAndOneShotUploadsCompleteInTheCreationRequest) {
    // With length 0 there is no byte left to wait for, so creation itself has to run the
    // completion. The counts below add up over both uploads: 1 after this one, 2 after the next.
    auto empty = call("POST", "/api/v1/upload/tus/", tus({{"Upload-Length", "0"}, {"Upload-Metadata", goodMeta}}));
    EXPECT_EQ(empty.status, 201);
    EXPECT_EQ(finished.size(), 1u);
    auto whole = call("POST", "/api/v1/upload/tus/", octets({{"Upload-Length", "3"}, {"Upload-Metadata", goodMeta}}), "abc");
    EXPECT_EQ(whole.status, 201);
    EXPECT_EQ(whole.headers.Get("Upload-Offset"), "3");
    EXPECT_EQ(finished.size(), 2u);
}

// The checksum handed to the completion covers exactly the stored bytes, whether each request continues
// the hash the last one left, a new process rebuilds it from the file, or a large body is hashed beside
// its receiving.
TEST_F(TusHooksTest, ChecksumCoversEveryStoredByte) {
    struct Step {
        std::int64_t offset;
        std::int64_t length;
        int status;
        // Rebuilds the handler before the step is sent, which drops the hash state held in memory.
        bool newProcessFirst;
    };
    // 3 * 1048576 + 17 = 3145745 bytes. The "large bodies" case splits them into 5, 2097153 and
    // 1048587, so its last step starts at offset 2097158. In each case the accepted lengths have
    // to add up to the size, or the completion would not run.
    constexpr std::int64_t large = (3 << 20) + 17;  // many buffers of the default size
    const std::vector<std::tuple<std::string, std::int64_t, std::vector<Step>>> cases = {
        {"one process", 10, {{0, 3, 204, false}, {3, 4, 204, false}, {7, 3, 204, false}}},
        {"new process in between", 10, {{0, 3, 204, false}, {3, 4, 204, true}, {7, 3, 204, false}}},
        {"refused request in between", 10, {{0, 4, 204, false}, {2, 2, 409, false}, {4, 6, 204, false}}},
        {"new process before a refusal", 10, {{0, 2, 204, false}, {1, 1, 409, true}, {2, 8, 204, false}}},
        {"large body at once", large, {{0, large, 204, false}}},
        {"large bodies", large, {{0, 5, 204, false}, {5, (2 << 20) + 1, 204, false}, {(2 << 20) + 6, large - (2 << 20) - 6, 204, false}}},
        {"large body after a new process", large, {{0, 1 << 20, 204, false}, {1 << 20, large - (1 << 20), 204, true}}},
    };
    for (const auto& [name, size, steps] : cases) {
        SCOPED_TRACE(name);
        std::string whole(static_cast<std::size_t>(size), '\0');
        // 7 and 26 share no factor, so the pattern a, h, o, v, c runs through all 26 letters
        // before it repeats. Lost or swapped bytes therefore change the digest in nearly every
        // arrangement, which a constant filler would hide.
        for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>('a' + i * 7 % 26);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        ASSERT_EQ(EVP_Digest(whole.data(), whole.size(), digest, &length, EVP_sha256(), nullptr), 1);
        // The cases share one fixture, so events of the previous case have to go before
        // finished[0] is read.
        finished.clear();
        const std::string id = create({{"Upload-Length", std::to_string(size)}, {"Upload-Metadata", goodMeta}});
        for (const auto& step : steps) {
            if (step.newProcessFirst) build();
            // A step that is to be refused sends only 'x', so the digest would differ if any of
            // its bytes were stored or hashed.
            const auto body = step.status == 204 ? whole.substr(static_cast<std::size_t>(step.offset), static_cast<std::size_t>(step.length))
                                                 : std::string(static_cast<std::size_t>(step.length), 'x');
            EXPECT_EQ(patch(id, step.offset, body).status, step.status);
        }
        // An assertion that stops the test, because the next line reads the first element.
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(finished[0].sha256, core::Hex(std::string_view(reinterpret_cast<const char*>(digest), length)));
    }
}

}  // namespace
}  // namespace uploader::upload::testsupport
