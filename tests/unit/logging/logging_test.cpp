/*
 * Checks how the logger picks its language, lays out a record, filters by level and stamps the
 * time. Detect and Format are tested on their return values alone, with the environment and the
 * time passed in. The other tests log into a Capture through its descriptor and search the text
 * that arrived.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "core/time.hpp"
#include "logging/language.hpp"
#include "logging/logger.hpp"
#include "test_support/capture.hpp"

using namespace std::chrono_literals;
using uploader::logging::Detect;
using uploader::logging::Language;
using uploader::logging::Level;
using uploader::logging::Logger;

// LC_ALL and LC_MESSAGES come before LANG, and a value of blanks counts as unset, so "   " in
// LC_ALL lets LANG decide. Case and surrounding blanks do not matter: "DE" and " de_AT " both give
// German. With nothing set, the result is English.
TEST(LanguageDetect, FirstNonEmptyVariableDecides) {
    const struct {
        std::map<std::string, std::string> env;
        Language want;
    } cases[] = {
        {{{"LANG", "de_DE.UTF-8"}}, Language::German},
        {{{"LANG", "en_US.UTF-8"}}, Language::English},
        {{{"LANG", "C"}}, Language::English},
        {{{"LANG", "DE"}}, Language::German},
        {{{"LANG", "d"}}, Language::English},
        {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, Language::English},
        {{{"LC_ALL", "   "}, {"LANG", "de_DE.UTF-8"}}, Language::German},
        {{{"LC_MESSAGES", " de_AT "}, {"LANG", "en_US"}}, Language::German},
        {{}, Language::English},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Detect([&](std::string_view name) {
                      const auto it = c.env.find(std::string(name));
                      // An unset variable is reported as an empty string, so Detect sees no
                      // difference between the two.
                      return it == c.env.end() ? std::string() : it->second;
                  }),
                  c.want);
    }
}

TEST(LoggerFormat, LogfmtLikeGoTextHandler) {
    EXPECT_EQ(Logger::Format("2026-03-04T10:20:30.456+01:00", Level::Info, "uploader started",
                             {{"version", "0.11.0 (Build 81)"}, {"address", "http://127.0.0.1:8080"}, {"log_level", "info"}}),
              "time=2026-03-04T10:20:30.456+01:00 level=INFO msg=\"uploader started\" version=\"0.11.0 (Build 81)\" "
              "address=http://127.0.0.1:8080 log_level=info");
    // Quotes appear only where the value needs them: an empty text, a space, "=" or a line break.
    // A backslash alone does not, so the path stays as it is.
    EXPECT_EQ(Logger::Format("T", Level::Warn, "request",
                             {{"status", 404}, {"empty", ""}, {"ok", true}, {"d", 1500ms}, {"err", uploader::Error("a=b")},
                              {"path", "C:\\x"}}),
              "time=T level=WARN msg=request status=404 empty=\"\" ok=true d=1.5s err=\"a=b\" path=C:\\x");
    // The line break becomes a backslash and an "n", which keeps the record on one line.
    EXPECT_EQ(Logger::Format("T", Level::Error, "x\ny", {}), "time=T level=ERROR msg=\"x\\ny\"");
    EXPECT_EQ(Logger::Format("T", Level::Debug, "m", {}), "time=T level=DEBUG msg=m");
}

TEST(LoggerLevels, DropsRecordsBelowTheMinimum) {
    uploader::testing::Capture out;
    // The minimum itself still passes: with "warn", Info is dropped and Warn is written.
    const Logger logger(uploader::logging::ParseLevel("warn"), out.Fd());
    logger.Info("hidden");
    logger.Warn("shown");
    logger.Error("also shown");
    const std::string text = out.Text();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("level=WARN msg=shown\n"), std::string::npos);
    EXPECT_NE(text.find("level=ERROR msg=\"also shown\"\n"), std::string::npos);
    EXPECT_EQ(uploader::logging::ParseLevel("INFO"), Level::Info);
    EXPECT_EQ(uploader::logging::ParseLevel("debug"), Level::Debug);
}

TEST(LoggerTime, EachRecordCarriesTheCurrentLocalTimeToTheMillisecond) {
    uploader::testing::Capture out;
    const Logger logger(Level::Info, out.Fd());
    // Several records within one second share the cached part of the text; each has its own time.
    std::vector<uploader::core::TimePoint> before;
    for (int i = 0; i < 3; ++i) {
        // Taken just before the call, as the lower bound for that record's stamp.
        before.push_back(std::chrono::time_point_cast<std::chrono::nanoseconds>(uploader::core::Clock::now()));
        logger.Info("tick");
        // Spreads the records out so that a stale stamp shows: if the third record reused the
        // first one's time, it would lie about 40 ms before its own bound.
        std::this_thread::sleep_for(20ms);
    }
    const std::string text = out.Text();
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        at = text.find("time=", at);
        ASSERT_NE(at, std::string::npos) << text;
        // The stamp runs from behind "time=" to the next space. Moving at past the prefix
        // afterwards makes the next search find the following record.
        const std::string stamp = text.substr(at + 5, text.find(' ', at) - at - 5);
        at += 5;
        // The shortest form has 24 characters: 19 up to the seconds, 4 for the milliseconds and a
        // "Z". The dot therefore sits at index 19.
        ASSERT_GE(stamp.size(), 24U) << stamp;
        EXPECT_EQ(stamp[19], '.') << stamp;
        const auto parsed = uploader::core::ParseTime(stamp);
        ASSERT_TRUE(parsed) << stamp;
        // The offset must be the one local time has at that very moment, since it can change with
        // summer time.
        EXPECT_EQ(parsed->offset, uploader::core::LocalOffset(parsed->at)) << stamp;
        const std::chrono::nanoseconds late = parsed->at - before[static_cast<std::size_t>(i)];
        EXPECT_GT(late, -1ms) << stamp;  // shown to the millisecond, so up to 1 ms before the call
        EXPECT_LT(late, 1s) << stamp;
    }
}
