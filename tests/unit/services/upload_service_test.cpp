/*
 * Runs the link service against the database, link store and base directory supplied by
 * LinkFixture. Links normally come from CreateLink, but states it refuses, such as an expired
 * link, are written straight through links_, as are the file records for a purge. Outcomes are
 * checked in the returned value or error, in the row counts and on disk, because creating and
 * purging links change both the database and the directory tree. The removeBelow tests need no
 * link and work directly on files in the temporary directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "core/sentinels.hpp"
#include "link_fixture.hpp"

using namespace uploader;
using namespace std::chrono_literals;
using services::CreateLinkInput;

namespace {

class UploadServiceTest : public uploader::testing::LinkFixture {};

// Creates missing parent directories first, because opening an ofstream does not. The temporary
// stream is closed before the function returns, so callers can rely on the content and size on
// disk.
void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
}

}  // namespace

// The first failing check decides the message: label, then target, then expiry. The first row is
// wrong in all three and reports the label, the second has a good label and reports the target,
// and the last two are wrong only in the expiry.
TEST_F(UploadServiceTest, CreateLinkChecksInOrder) {
    struct Case {
        std::string label, target;
        std::chrono::seconds expiresIn;
        bool zeroExpiry;
        std::string want;
    };
    const Case cases[] = {
        {"  ", "../x", -1h, false, "Bitte eine Bezeichnung angeben."},
        {"L", "../x", -1h, false, "Der Pfad darf das Basisverzeichnis " + base_ + " nicht verlassen."},
        {"L", "ok", -1h, false, "Das Ablaufdatum muss in der Zukunft liegen."},
        {"L", "ok", 0s, true, "Das Ablaufdatum muss in der Zukunft liegen."},
    };
    for (const auto& c : cases) {
        CreateLinkInput in;
        in.Label = c.label;
        in.TargetDir = c.target;
        // Leaving ExpiresAt at its default covers a missing date, which gets the same message as
        // one in the past.
        if (!c.zeroExpiry) in.ExpiresAt = after(c.expiresIn);
        auto r = uploads_->CreateLink(in);
        ASSERT_FALSE(r) << c.label << " " << c.target;
        EXPECT_EQ(r.error().text(), c.want);
    }
    // The last two rows pass the target check for "ok" and still leave no directory, so nothing
    // may be created or stored until every check has passed.
    EXPECT_EQ(uploader::testing::CountRows(*db_, "upload_links"), 0);
    EXPECT_FALSE(std::filesystem::exists(base_ + "/ok"));
}

// AbsoluteTarget takes the path as given instead of placing it below base_, so a relative one has
// no anchor and is refused.
TEST_F(UploadServiceTest, AbsoluteTargetMustStartWithSlash) {
    CreateLinkInput in{.Label = "L", .TargetDir = "rel/x", .AbsoluteTarget = true, .ExpiresAt = after(1h)};
    auto r = uploads_->CreateLink(in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrTargetDirNotAbsolute));
    // The outer spaces and the trailing slash must be gone from the stored path.
    in.TargetDir = " " + (dir_.Path() / "abs" / "x").string() + "/ ";
    auto ok = uploads_->CreateLink(in);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->TargetDir, (dir_.Path() / "abs" / "x").string());
}

TEST_F(UploadServiceTest, CreateLinkStoresTokenDirectoryAndDefaults) {
    CreateLinkInput in{.Label = " Kunde ", .TargetDir = "kunden\\mueller", .ExpiresAt = after(1h), .Note = " n ",
                       .UploaderName = " U "};
    auto link = uploads_->CreateLink(in);
    ASSERT_TRUE(link) << link.error().text();
    // regex_match has to cover the whole token: exactly 32 characters, all usable in a URL without
    // escaping.
    EXPECT_TRUE(std::regex_match(link->Token, std::regex("[A-Za-z0-9_-]{32}")));
    EXPECT_EQ(link->TargetDir, base_ + "/kunden/mueller");
    EXPECT_EQ(link->Source, "manual");
    EXPECT_EQ(link->Label, "Kunde");
    EXPECT_EQ(link->Note, "n");
    EXPECT_EQ(link->UploaderName, "U");
    EXPECT_TRUE(link->Active);
    struct stat st {};
    ASSERT_EQ(::stat(link->TargetDir.c_str(), &st), 0);
    // The umask can only be read by setting a new one, so it is set to 0 and put back at once. It
    // belongs to the whole process, so no other thread should be creating files in between.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The directory is requested with 0750 and the umask may take bits away: 022 leaves 0750, 077
    // leaves 0700.
    EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
    // The same input works twice, so an existing directory is no error, and each link still gets
    // its own token.
    auto again = uploads_->CreateLink(in);
    ASSERT_TRUE(again);
    EXPECT_NE(again->Token, link->Token);
}

// The last row is both disabled and expired and must report disabled, which fixes the order of the
// two checks.
TEST_F(UploadServiceTest, ResolveTokenReportsDisabledBeforeExpired) {
    struct Case {
        bool active;
        std::chrono::seconds expiresIn;
        const Sentinel* want;
    };
    const Case cases[] = {
        {true, 1h, nullptr},
        {false, 1h, &ErrLinkDisabled},
        {true, -1h, &ErrLinkExpired},
        {false, -1h, &ErrLinkDisabled},
    };
    for (const auto& c : cases) {
        domain::UploadLink link;
        // Each row gets a fresh token, so the lookup below can only find the link stored in this
        // round.
        link.Token = services::randomToken().value();
        link.Label = "L";
        link.TargetDir = base_;
        link.ExpiresAt = after(c.expiresIn);
        link.Source = "manual";
        link.Active = c.active;
        ASSERT_TRUE(links_->Create(link));
        auto r = uploads_->ResolveToken(link.Token);
        if (c.want == nullptr) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->ID, link.ID);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(is(r.error(), *c.want)) << r.error().text();
        }
    }
    for (const std::string token : {"", "unknown"}) {
        auto r = uploads_->ResolveToken(token);
        ASSERT_FALSE(r);
        EXPECT_TRUE(is(r.error(), ErrLinkInvalid));
    }
}

// No link exists here, so 42 matches nothing, and each call has to report that instead of
// succeeding without effect.
TEST_F(UploadServiceTest, UnknownIDsAreInvalidLinks) {
    EXPECT_TRUE(is(uploads_->GetLink(42).error(), ErrLinkInvalid));
    EXPECT_TRUE(is(uploads_->DeleteLink(42).error(), ErrLinkInvalid));
    EXPECT_TRUE(is(uploads_->SetActive(42, true).error(), ErrLinkInvalid));
    EXPECT_TRUE(is(uploads_->UpdateLink(42, {}).error(), ErrLinkInvalid));
    EXPECT_TRUE(is(uploads_->PurgeLinkFiles(42).error(), ErrLinkInvalid));
}

// A link must stop the removal wherever it stands: in the middle of the path, as its last part or
// as the root itself. A path with ".." leading outside and a plain directory are left alone too.
TEST_F(UploadServiceTest, RemoveBelowNeverFollowsSymbolicLinks) {
    const auto root = dir_.Path() / "t";
    const auto outside = dir_.Path() / "outside";
    writeFile(root / "a" / "f.txt", "12345");
    writeFile(outside / "secret", "s");
    std::filesystem::create_directory_symlink(outside, root / "link");
    std::filesystem::create_symlink(outside / "secret", root / "a" / "s");
    std::filesystem::create_directory_symlink(root / "a", dir_.Path() / "root-link");

    EXPECT_FALSE(services::removeBelow(root.string(), "link/secret").removed);
    EXPECT_FALSE(services::removeBelow(root.string(), "a/s").removed);
    EXPECT_FALSE(services::removeBelow(root.string(), "a/../../outside/secret").removed);
    // root-link leads to the real directory holding the real f.txt, so only the check on the root
    // itself can prevent this deletion.
    EXPECT_FALSE(services::removeBelow((dir_.Path() / "root-link").string(), "f.txt").removed);
    EXPECT_FALSE(services::removeBelow(root.string(), "a").removed);
    EXPECT_TRUE(std::filesystem::exists(outside / "secret"));
    // The link itself has to survive as well, not just the file it points to.
    EXPECT_TRUE(std::filesystem::is_symlink(root / "a" / "s"));
    EXPECT_TRUE(std::filesystem::exists(root / "a" / "f.txt"));
    // The reported size is that of the deleted file, five bytes for "12345".
    EXPECT_EQ(services::removeBelow(root.string(), "a/f.txt").bytes, 5);
    EXPECT_FALSE(std::filesystem::exists(root / "a" / "f.txt"));
}

// With a third argument the file is deleted only if its content has that checksum. A mismatch sets
// skipped and leaves removed false, so callers can tell a file kept on purpose from one that was
// deleted.
TEST_F(UploadServiceTest, RemoveBelowWithAChecksumDeletesOnlyThatContent) {
    const auto root = dir_.Path() / "t";
    writeFile(root / "g.txt", "abc");
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    for (const std::string& other : {std::string(64, '0'), std::string()}) {
        const auto r = services::removeBelow(root.string(), "g.txt", other);
        EXPECT_TRUE(r.skipped && !r.removed) << other;
    }
    EXPECT_TRUE(std::filesystem::exists(root / "g.txt"));
    const auto r = services::removeBelow(root.string(), "g.txt", abc);
    EXPECT_TRUE(r.removed && !r.skipped);
    EXPECT_EQ(r.bytes, 3);
    EXPECT_FALSE(std::filesystem::exists(root / "g.txt"));
}

// Purging works from the stored records, not from a directory listing, so records that share a
// file, match nothing or name foreign content must not distort the totals.
TEST_F(UploadServiceTest, PurgeCountsEachFileOnceAndPrunesEmptyDirectories) {
    CreateLinkInput in{.Label = "L", .TargetDir = "k", .ExpiresAt = after(1h)};
    auto link = uploads_->CreateLink(in);
    ASSERT_TRUE(link);
    const std::filesystem::path dir(link->TargetDir);
    writeFile(dir / "sub" / "x.bin", "abc");
    writeFile(dir / "old.txt", "abc");
    // The record for this name carries the checksum of "abc", so the differing content marks the
    // file as someone else's.
    writeFile(dir / "theirs.txt", "not this record's");
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    struct Record {
        std::string relative, placed, checksum, status;
    };
    // Placed paths decide; records from before they were kept need their content to match.
    for (const Record& rec : {Record{"sub/x.bin", "sub/x.bin", abc, "complete"}, Record{"x.bin", "sub/x.bin", abc, "complete"},
                              Record{"old.txt", "", abc, "complete"}, Record{"theirs.txt", "", abc, "complete"},
                              Record{"missing.txt", "missing.txt", abc, "complete"}, Record{"", "", "", "complete"},
                              Record{"old.txt", "", abc, "uploading"}}) {
        domain::UploadedFile f;
        f.UploadLinkID = link->ID;
        f.RelativePath = rec.relative;
        f.PlacedPath = rec.placed;
        f.ServerChecksum = rec.checksum;
        f.Status = rec.status;
        ASSERT_TRUE(links_->CreateFile(f));
    }
    auto r = uploads_->PurgeLinkFiles(link->ID);
    ASSERT_TRUE(r) << r.error().text();
    // sub/x.bin and old.txt are deleted at 3 bytes each, giving 2 files and 6 bytes. The second
    // record for sub/x.bin adds nothing, nor do the missing file, the blank paths and the
    // unfinished upload. theirs.txt is the one skipped.
    EXPECT_EQ(r->deleted_files, 2);
    EXPECT_EQ(r->deleted_bytes, 6);
    EXPECT_EQ(r->skipped_files, 1);
    // All records go, including those whose file was skipped or missing.
    EXPECT_EQ(uploader::testing::CountRows(*db_, "uploaded_files"), 0);
    // sub became empty when x.bin was deleted, so it is removed as well.
    EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
    EXPECT_FALSE(std::filesystem::exists(dir / "old.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "theirs.txt"));
}
