// Lines of audio calls kept by the logger while other threads hand them over.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/quorvane_logger.h"
#include "tests/support/log_capture.h"

// Checks that lines logged from audio calls on several threads arrive in each thread's order. Any
// line that never arrives must be matched by a "dropped" count line.
TEST(AudioLines, ManyThreadsLoseNoLine) {
    // Captures at DEBUG, the level the writers use, so none is filtered.
    log_capture log(QVN_LOG_DEBUG);
    qvn_logger* logger = qvn_logger::get_logger();
    constexpr int THREADS = 4, EACH = 2000;
    std::atomic<bool> stop{false};
    std::vector<std::string> seen;
    // A reader hands lines over while the writers add them.
    std::thread reader([&] {
        // Repeated `texts()` calls drain the capture while writers are still adding lines.
        while (!stop) {
            for (auto& text : log.texts()) seen.push_back(text);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([logger, t] {
            for (int i = 0; i < EACH; ++i) {
                logger->log_from_audio(QVN_LOG_DEBUG, "%i %i", t, i);
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    // Collects whatever arrived after the reader's last pass.
    for (auto& text : log.texts()) seen.push_back(text);
    // Each writer's lines arrive in its order; dropped ones are counted.
    long dropped = 0;
    // `next[t]` is the index expected next from writer t.
    std::vector<int> next(THREADS, 0);
    for (const std::string& text : seen) {
        int t = -1, i = -1;
        // A drop summary line also starts with a number, so it is told apart by its "dropped"
        // word.
        if (std::sscanf(text.c_str(), "%i %i", &t, &i) == 2 && text.find("dropped") == std::string::npos) {
            ASSERT_GE(t, 0);
            ASSERT_LT(t, THREADS);
            ASSERT_GE(i, next[static_cast<size_t>(t)]) << text;
            // A gap counts as lost lines. For example, writer 0 seen at 0, 1 and then 4 adds 2; a
            // "2 log lines" summary subtracts them again.
            dropped += i - next[static_cast<size_t>(t)];
            next[static_cast<size_t>(t)] = i + 1;
        } else {
            long n = 0;
            ASSERT_EQ(std::sscanf(text.c_str(), "%ld log lines", &n), 1) << text;
            dropped -= n;
        }
    }
    // Lines missing after a writer's last delivered one also count as lost, so the total balances
    // only if every loss was reported.
    for (int t = 0; t < THREADS; ++t) dropped += EACH - next[static_cast<size_t>(t)];
    EXPECT_EQ(dropped, 0) << "lines neither handed over nor counted as dropped";
}
