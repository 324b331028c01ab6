/*
 * Checks the helpers that turn path text into storage locations. Relative paths are cleaned
 * segment by segment and then joined to a target directory, a configured base confines the
 * directories chosen for links, and two smaller helpers derive slugs and numbered file names.
 * Results that can fail hold either a value or an error, so the tests look at success first and
 * then match the error against a sentinel with is(). Most cases are table rows run through one
 * loop; only the last test builds a real directory tree.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/sentinels.hpp"
#include "services/storage_paths.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace uploader::services;
using uploader::ErrInvalidFileName;
using uploader::ErrTargetDirControl;
using uploader::ErrTargetDirNotAbsolute;

// Backslashes count as separators, while empty and "." segments vanish. Reserved characters are
// replaced one for one by "_", control characters below 0x20 and DEL are deleted, and an invalid
// UTF-8 byte becomes U+FFFD. Outer spaces go before trailing dots: "name ." has no outer space to
// trim, loses its dot and keeps the inner space as "name ". A ".." segment, even padded with
// spaces, rejects the whole path instead of being resolved.
TEST(SanitizeRelPath, CleansOrRejects) {
    const struct {
        std::string in, want;  // want empty: rejected with ErrInvalidFileName
    } cases[] = {
        {"Ordner/Unter/datei.txt", "Ordner/Unter/datei.txt"},
        {"a\\b\\c.txt", "a/b/c.txt"},
        {"./a//b/./c", "a/b/c"},
        {"a/../b", ""},
        {"a/ .. /b", ""},
        {"/etc/passwd", ""},
        {"C:/x", ""},
        {"C:x", ""},
        {"a/.../b", "a/b"},
        {"bericht.", "bericht"},
        {"a<b>.txt", "a_b_.txt"},
        {"x|y?z*\"q\".txt", "x_y_z__q_.txt"},
        {"tab\there\nnew.txt", "tabherenew.txt"},
        {"", ""},
        {"/", ""},
        {"./.", ""},
        {std::string("a\0b", 3), ""},
        {"name .", "name "},
        {" . /x", "x"},
        {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
        {"ctl\x7f\u0085x", "ctl\u0085x"},
        {"Grüße/Ä.pdf", "Grüße/Ä.pdf"},
    };
    for (const auto& c : cases) {
        const auto r = SanitizeRelPath(c.in);
        if (c.want.empty()) {
            // The message dereferences r, which is fine because the streamed part is evaluated
            // only when the assertion fails, that is when r holds a value.
            ASSERT_FALSE(r) << c.in << " -> " << *r;
            EXPECT_TRUE(uploader::is(r.error(), ErrInvalidFileName));
        } else {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, c.want) << c.in;
        }
    }
}

// Too many segments make the path fail, whereas an overlong segment is shortened without an error.
TEST(SanitizeRelPath, SegmentCountAndLengthLimits) {
    std::string path32, path33;
    // The first round adds "s" and the other 31 add "/s", giving exactly 32 segments; one more
    // "/s" crosses the limit.
    for (int i = 0; i < 32; ++i) path32 += (i ? "/s" : "s");
    path33 = path32 + "/s";
    EXPECT_TRUE(SanitizeRelPath(path32));
    EXPECT_FALSE(SanitizeRelPath(path33));
    EXPECT_EQ(sanitizeSegment(std::string(200, 'a')), std::string(180, 'a'));
    // 179 ASCII bytes and then "ü" (2 bytes): the cut at 180 splits the character.
    const std::string split = sanitizeSegment(std::string(179, 'a') + "ü");
    // 179 + 2 = 181 bytes are cut to 180, so only 0xC3, the first byte of "ü", remains. The limit
    // counts bytes, not characters.
    EXPECT_EQ(split.size(), 180u);
    EXPECT_EQ(split.back(), '\xc3');
}

// The directory part is normalised, so "k/../k" collapses to "k", but the relative part gets no
// such leniency: ".." there is an error even behind a leading segment.
TEST(TargetPath, StaysBelowTheTargetDirectory) {
    EXPECT_EQ(*TargetPath("/srv/up/k/", "a/b.txt"), "/srv/up/k/a/b.txt");
    EXPECT_EQ(*TargetPath("/srv/up/k/../k", "b.txt"), "/srv/up/k/b.txt");
    for (const std::string bad : {"../x", "a/../../x", "/abs", ""}) {
        const auto r = TargetPath("/srv/up/k", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(uploader::is(r.error(), ErrInvalidFileName));
    }
}

// With a base, ".." is resolved first and only the outcome is judged: "kunden/../x" ends at
// /srv/up/x and passes, "kunden/../../x" ends outside and fails. A blank base switches to absolute
// targets, which are normalised but not confined. The messages are compared word for word, so
// rewording one means changing it here too.
TEST(ResolveStorageDir, ConfinesTargetsBelowTheBase) {
    const std::string leave = "Der Pfad darf das Basisverzeichnis /srv/up nicht verlassen.";
    const std::string sub = "Bitte einen Unterordner angeben, nicht das Basisverzeichnis selbst.";
    const struct {
        std::string base, in, want, error;
    } cases[] = {
        {"/srv/up", "kunden/mueller", "/srv/up/kunden/mueller", ""},
        {"/srv/up", "kunden\\mueller", "/srv/up/kunden/mueller", ""},
        {"/srv/up/", " kunden/../x ", "/srv/up/x", ""},
        {"/srv/up", "../x", "", leave},
        {"/srv/up", "kunden/../../x", "", leave},
        {"/srv/up", ".", "", sub},
        {"/srv/up", "kunden/..", "", sub},
        {"/srv/up", "", "", "Bitte ein Verzeichnis angeben — es wird unterhalb von /srv/up angelegt."},
        {"/srv/up", "/srv/up/x", "",
         "Bitte einen relativen Pfad angeben (z. B. kunden/mueller) — er wird unterhalb von /srv/up angelegt."},
        {"", "/daten/x/", "/daten/x", ""},
        {"  ", "/daten/../x", "/x", ""},
    };
    for (const auto& c : cases) {
        const auto r = ResolveStorageDir(c.base, c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.in << ": " << r.error().text();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_TRUE(uploader::is(r.error(), uploader::ErrValidation));
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
    // Without a base there is nothing to attach a relative path to, and this case has its own
    // sentinel instead of the general validation error.
    const auto relative = ResolveStorageDir("", "daten/x");
    ASSERT_FALSE(relative);
    EXPECT_TRUE(uploader::is(relative.error(), ErrTargetDirNotAbsolute));
}

// Strings with an embedded NUL are built with an explicit length, since a plain literal would end
// at the NUL and the control character would never reach the function. Unlike SanitizeRelPath,
// which deletes such characters, this function refuses the input.
TEST(ResolveStorageDir, RefusesControlCharactersInsideTheTarget) {
    const struct {
        std::string base, in;
        bool refused;
    } cases[] = {
        {"/srv/up", std::string("kunde\0x", 7), true},
        {"", std::string("/srv/kunde\0x", 12), true},
        {"/srv/up", "kunde\nx", true},
        {"/srv/up", "kunde/\x1f", true},
        {"/srv/up", "a\x7f", true},
        {"/srv/up", "a\u0085b", true},    // C1 control, as UTF-8
        {"/srv/up", "\tkunde\r\n", false},  // white space around the text is trimmed first
        {"/srv/up", "kunde\x85", false},   // a stray byte is not a character, control or otherwise
        {"/srv/up", "kunden/müller — 2026", false},
    };
    for (const auto& c : cases) {
        const auto r = ResolveStorageDir(c.base, c.in);
        // PrintToString escapes control characters, which keeps a failing row readable in the log.
        EXPECT_EQ(!r, c.refused) << ::testing::PrintToString(c.in);
        // A refusal the row did not expect has already been reported above, so the sentinel is
        // compared only for expected ones.
        if (!r && c.refused) {
            EXPECT_TRUE(uploader::is(r.error(), ErrTargetDirControl)) << r.error().text();
        }
    }
}

// Letters and digits of any script survive in lower case, and each run of other characters becomes
// one dash, with none at either end. An invalid byte disappears without leaving a dash, as "xy"
// shows. If nothing is left, the slug falls back to "upload".
TEST(Slugify, UnicodeLettersLowerCased) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"Anna Müller", "anna-müller"},
        {"  Dr. Hans  Meier-Schulz ", "dr-hans-meier-schulz"},
        {"!!!", "upload"},
        {"---", "upload"},
        {"a - b", "a-b"},
        {"ÜBER_ÄRGER", "über-ärger"},
        {"Ωmega ٣", "ωmega-٣"},
        {"x\xff" "y", "xy"},
        {std::string(70, 'z'), std::string(60, 'z')},
    };
    for (const auto& c : cases) EXPECT_EQ(Slugify(c.in), c.want) << c.in;
    // A cut at 60 bytes that leaves a trailing dash drops it.
    EXPECT_EQ(Slugify(std::string(59, 'a') + " b"), std::string(59, 'a'));
}

TEST(NumberedName, NumbersBeforeTheLastExtension) {
    EXPECT_EQ(NumberedName("a.txt", 3), "a (3).txt");
    EXPECT_EQ(NumberedName("archiv.tar.gz", 2), "archiv.tar (2).gz");
    EXPECT_EQ(NumberedName("README", 2), "README (2)");
    // The only dot is also the last one, so the name before the extension is empty and the number
    // comes first.
    EXPECT_EQ(NumberedName(".env", 2), " (2).env");
}

// The chain a/b/c holds no files, yet a can only go after c and then b have been removed, so the
// walk has to work from the deepest directory upwards.
TEST(RemoveEmptyDirs, KeepsRootFilesAndLinkedDirectories) {
    uploader::testing::TempDir dir;
    const fs::path root = dir.Path() / "root";
    fs::create_directories(root / "a" / "b" / "c");
    fs::create_directories(root / "keep");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // clean-up runs.
    std::ofstream(root / "keep" / "file") << "x";
    const fs::path outside = dir.Path() / "outside";
    fs::create_directories(outside / "empty");
    // The link leads to a tree containing an empty directory; following it would delete
    // outside/empty, which the last check would notice.
    fs::create_directory_symlink(outside, root / "link");
    removeEmptyDirs(root.string());
    EXPECT_TRUE(fs::exists(root));
    EXPECT_FALSE(fs::exists(root / "a"));
    EXPECT_TRUE(fs::exists(root / "keep" / "file"));
    EXPECT_TRUE(fs::exists(outside / "empty")) << "a symbolic link is never followed";
}
