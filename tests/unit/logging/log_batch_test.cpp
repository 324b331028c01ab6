#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/end_of_batch.hpp"
#include "logging/logger.hpp"
#include "test_support/capture.hpp"

using uploader::core::EndOfBatchScope;
using uploader::logging::Level;
using uploader::logging::Logger;
using uploader::testing::Capture;

namespace {

// Counts the lines whose msg is exactly this text.
int linesWith(const std::string& text, const std::string& msg) {
    int n = 0;
    for (std::size_t at = text.find("msg=" + msg + "\n"); at != std::string::npos; at = text.find("msg=" + msg + "\n", at + 1)) ++n;
    return n;
}

// An event thread whose posted tasks wait in a list until the test runs them.
struct ManualQueue {
    std::vector<std::function<void()>> posted;
    void RunAll() {
        auto tasks = std::move(posted);
        posted.clear();
        for (auto& t : tasks) t();
    }
};

TEST(LogBatch, EventThreadWritesItsLinesAtTheEndOfTheBatchInOrder) {
    Capture out;
    const Logger logger(Level::Info, out.Fd());
    ManualQueue queue;
    {
        const EndOfBatchScope scope([&](std::function<void()> task) { queue.posted.push_back(std::move(task)); });
        logger.Info("first");
        logger.Info("second");
        EXPECT_EQ(out.Text(), "");
        EXPECT_EQ(queue.posted.size(), 1U);  // one flush for the whole batch
        queue.RunAll();
        const std::string text = out.Text();
        EXPECT_LT(text.find("msg=first\n"), text.find("msg=second\n"));
        EXPECT_EQ(linesWith(text, "second"), 1);

        logger.Info("third");
        EXPECT_EQ(linesWith(out.Text(), "third"), 0);
    }
    // The end of the scope writes what was still waiting.
    EXPECT_EQ(linesWith(out.Text(), "third"), 1);
    // Elsewhere every line is written at once.
    logger.Info("fourth");
    EXPECT_EQ(linesWith(out.Text(), "fourth"), 1);
}

TEST(LogBatch, LinesStayWholeAndOrderedAcrossOutputsAndSizes) {
    Capture a, b;
    const Logger toA(Level::Info, a.Fd()), toB(Level::Info, b.Fd());
    ManualQueue queue;
    const EndOfBatchScope scope([&](std::function<void()> task) { queue.posted.push_back(std::move(task)); });
    toA.Info("a1");
    toB.Info("b1");  // another output: what was gathered for the first one goes out first
    EXPECT_EQ(linesWith(a.Text(), "a1"), 1);
    const std::string big(5000, 'x');
    toA.Info(big);  // more than one batch holds: written at once, after what was gathered
    EXPECT_EQ(linesWith(b.Text(), "b1"), 1);
    EXPECT_EQ(linesWith(a.Text(), big), 1);
    for (int i = 0; i < 100; ++i) toA.Info("many" + std::to_string(i));
    queue.RunAll();
    const std::string text = a.Text();
    std::size_t last = 0;
    for (int i = 0; i < 100; ++i) {
        const auto at = text.find("msg=many" + std::to_string(i) + "\n");
        ASSERT_NE(at, std::string::npos) << i;
        EXPECT_GT(at, last) << i;
        last = at;
    }
}

}  // namespace
