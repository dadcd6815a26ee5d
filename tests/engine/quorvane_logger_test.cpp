/*
 * Tests the shared `qvn_logger` singleton and the public error and version text. Covered are level
 * filtering, the on/off switch, level names, the console line format, logging from
 * `quorvane_exception`, and handler replacement under concurrent logging. Lines from audio calls
 * go through `log_from_audio` into a queue of `AUDIO_LINES` entries. They are handed to the
 * handler later, by `deliver_audio_lines` or by the next ordinary log call. Tests check that this
 * path allocates nothing, never waits on the handler's lock, and counts what a full queue drops.
 * Since the logger is one shared instance, tests that install handlers or change levels directly
 * put the console handler and WARNING level back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_logger.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/conference.h"
#include "tests/support/log_capture.h"

TEST(Logger, FiltersByMinimumLevelAndSwitch) {
    // The capture sets the minimum to WARNING, so INFO and DEBUG lines are filtered before
    // reaching it.
    log_capture log(QVN_LOG_WARNING);
    qvn_logger* logger = qvn_logger::get_logger();
    logger->log(QVN_LOG_INFO, "info");
    logger->log(QVN_LOG_DEBUG, "debug");
    logger->log(QVN_LOG_WARNING, "warning %d", 1);
    logger->log(QVN_LOG_ERROR, "error");
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"warning 1", "error"}));

    // The public setter changes the same singleton's level. `texts()` returns only lines since the
    // previous call, hence just "verbose".
    EXPECT_EQ(qvn_set_log_level(QVN_LOG_VERBOSE), QVN_ERROR_NONE);
    logger->log(QVN_LOG_VERBOSE, "verbose");
    EXPECT_EQ(log.texts(), std::vector<std::string>{"verbose"});

    // With logging off, even the error logged by destroying a null handle is not delivered, though
    // the call still returns its code.
    EXPECT_EQ(qvn_enable_logging(false), QVN_ERROR_NONE);
    logger->log(QVN_LOG_ERROR, "dropped");
    EXPECT_EQ(qvn_destroy_library(nullptr), QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED);
    EXPECT_TRUE(log.texts().empty());
    // The switch is shared with every later test, so it must be turned back on.
    qvn_enable_logging(true);
}

TEST(Logger, RefusesLevelsOutsideZeroToFour) {
    log_capture log(QVN_LOG_INFO);
    // Each refused level logs one warning and leaves the INFO minimum in place.
    for (int level : {-1, 5, 1000}) {
        EXPECT_EQ(qvn_set_log_level(static_cast<qvn_log_level>(level)), QVN_ERROR_INVALID_VALUE);
        EXPECT_EQ(log.texts(), std::vector<std::string>{"Valid log levels are between 0 and 4"});
    }
    EXPECT_EQ(qvn_logger::get_logger()->get_log_level(), QVN_LOG_INFO);
}

TEST(Logger, HandlerReceivesLevelUnchangedAndNamesPrint) {
    log_capture log;
    // The handler receives an out-of-range level as the number it was, with no clamping.
    qvn_logger::get_logger()->log(static_cast<qvn_log_level>(7), "odd");
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(static_cast<int>(lines[0].first), 7);
    // Level names cover 0 to 3; anything else, below or above, prints as ERROR.
    const std::pair<int, const char*> names[] = {{0, "VERBOSE"}, {1, "DEBUG"}, {2, "INFO"}, {3, "WARNING"},
                                                 {4, "ERROR"},   {5, "ERROR"}, {-1, "ERROR"}};
    for (auto& n : names) EXPECT_EQ(qvn_logger::to_string(static_cast<qvn_log_level>(n.first)), n.second);
}

TEST(Logger, ConsoleLineFormat) {
    // A null handler sends lines to standard output.
    qvn_logger::get_logger()->initialize(nullptr);
    testing::internal::CaptureStdout();
    qvn_logger::get_logger()->log(QVN_LOG_WARNING, "Valid log levels are between %i and %i", 0, 4);
    qvn_logger::get_logger()->log(static_cast<qvn_log_level>(9), "x");
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // "[Quorvane] [Wed, 16.12.2026 18:21:05] [WARNING]: ...": '#' stands for a digit.
    const auto fits = [](const std::string& text, const std::string& pattern) {
        if (text.size() != pattern.size()) return false;
        for (size_t i = 0; i < text.size(); ++i) {
            const bool digit = text[i] >= '0' && text[i] <= '9';
            if (pattern[i] == '#' ? !digit : text[i] != pattern[i]) return false;
        }
        return true;
    };
    const size_t end_first = out.find('\n');
    ASSERT_NE(end_first, std::string::npos) << out;
    const std::string first = out.substr(0, end_first);
    const std::string second = out.substr(end_first + 1);
    // "[Quorvane] [" is 12 characters, so the three-letter day name starts at offset 12.
    const std::string day = first.size() >= 15 ? first.substr(12, 3) : "";
    const std::string days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    EXPECT_NE(std::find(std::begin(days), std::end(days), day), std::end(days)) << out;
    EXPECT_TRUE(fits(first, "[Quorvane] [" + day + ", ##.##.#### ##:##:##] [WARNING]: Valid log levels are between 0 and 4"))
        << out;
    // The second line is checked only by its prefix and its text after the timestamp. Level 9 must
    // print as ERROR.
    const size_t stamp_end = second.find(']', 12);
    EXPECT_EQ(second.rfind("[Quorvane] [", 0), 0u) << out;
    ASSERT_NE(stamp_end, std::string::npos) << out;
    EXPECT_EQ(second.substr(stamp_end), "] [ERROR]: x\n") << out;
}

TEST(Logger, ExceptionLogsOnceWithPercentSignsLiterally) {
    log_capture log;
    // Format arguments are substituted once: the "%d" inside the argument stays literal text.
    quorvane_exception e(QVN_LOG_WARNING, QVN_ERROR_INVALID_VALUE, "name %s", "50%d off");
    EXPECT_EQ(e.code, QVN_ERROR_INVALID_VALUE);
    EXPECT_STREQ(e.what(), "name 50%d off");
    auto lines = log.take();
    // Construction alone logs the message once, at the level given.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, QVN_LOG_WARNING);
    EXPECT_EQ(lines[0].second, "name 50%d off");
}

namespace {
// Detects overlapping handler calls and calls after replacement.
class overlap_detector : public qvn_logger_handler {
public:
    // `inside` is set on entry; finding it already set means another thread was in `handle` at the
    // same time. The yield widens that window.
    void handle(qvn_log_level, const char*) override {
        if (inside.exchange(true)) overlapped = true;
        if (retired) called_after_retirement = true;
        calls++;
        std::this_thread::yield();
        inside = false;
    }
    std::atomic<bool> inside{false}, overlapped{false}, retired{false}, called_after_retirement{false};
    std::atomic<int> calls{0};
};
}  // namespace

// Four threads log while the handler is replaced. No two calls may overlap, and no call may start
// on the first handler after replacement returns.
TEST(Logger, HandlerCallsNeverOverlapAndReplacedHandlerIsNeverCalled) {
    overlap_detector first;
    log_capture second;  // installed after first is retired below
    qvn_logger::get_logger()->initialize(&first);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) qvn_logger::get_logger()->log(QVN_LOG_ERROR, "busy");
        });
    while (first.calls < 500) std::this_thread::yield();
    // Reached only after 500 calls, so replacement happens while the threads are logging.
    qvn_logger::get_logger()->initialize(&second);
    first.retired = true;
    for (auto& t : threads) t.join();
    // After the joins, the newest line must go to the second handler.
    qvn_logger::get_logger()->log(QVN_LOG_ERROR, "after");
    EXPECT_FALSE(first.overlapped);
    EXPECT_FALSE(first.called_after_retirement);
    EXPECT_EQ(second.texts().back(), "after");
}

namespace {
const std::string NO_INPUT_LINE = "There was no input audio for this participant 2 to process";

// A lone listener: every output call returns QVN_ERROR_NO_INPUT_AUDIO.
struct lone_listener {
    // A listener-only participant alone in its room has no input to mix, so every output call
    // returns `QVN_ERROR_NO_INPUT_AUDIO`.
    lone_listener() {
        c.room(1);
        c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
    }
    qvn_error_code output() { return qvn_output_audio_float(c.handle, 1, 2, out.data()); }
    qvn_test::conference c;
    std::vector<float> out = std::vector<float>(960);
};

// A handler that, once armed, holds every call until released: a host whose
// handler is slow while the logger's mutex is held.
class held_handler : public qvn_logger_handler {
public:
    // Every line is recorded under `mutex`. Once `armed`, the call signals `entered` and blocks
    // until `release`, keeping the logging thread inside the handler.
    void handle(qvn_log_level, const char* text) override {
        std::unique_lock<std::mutex> lock(mutex);
        lines.emplace_back(text);
        if (!armed) return;
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    void wait_until_entered() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    // All three flags and `lines` are read and written only under `mutex`.
    bool armed = false, entered = false, released = false;
    std::vector<std::string> lines;
};
}  // namespace

TEST(AudioLines, OutputWithoutInputAllocatesNothingAtEveryLevel) {
    // Counting depends on the test build; without it the test can only be skipped.
    if (!qvn_test::counting_works()) GTEST_SKIP() << "allocation counting is not in effect";
    lone_listener room;
    for (int level = QVN_LOG_VERBOSE; level <= QVN_LOG_ERROR; ++level) {
        SCOPED_TRACE(level);
        log_capture log(static_cast<qvn_log_level>(level));
        // The warm-up call and the discarded line keep any one-time allocation outside the counted
        // window.
        ASSERT_EQ(room.output(), QVN_ERROR_NO_INPUT_AUDIO);  // warm-up
        log.take();
        long allocations;
        {
            qvn_test::allocation_window window;
            for (int i = 0; i < 8; ++i) ASSERT_EQ(room.output(), QVN_ERROR_NO_INPUT_AUDIO);
            // Eight calls inside the window must allocate nothing, whatever the minimum level.
            allocations = window.count();
        }
        EXPECT_EQ(allocations, 0);
        // The lines are not lost: the next non-audio call hands them over,
        // with the text they always had.
        const std::vector<std::string> texts = log.texts();
        // The no-input line is delivered at VERBOSE and DEBUG minimums and filtered at INFO and
        // above.
        if (level <= QVN_LOG_DEBUG) {
            EXPECT_EQ(texts, std::vector<std::string>(8, NO_INPUT_LINE));
        } else {
            EXPECT_TRUE(texts.empty());
        }
    }
}

TEST(AudioLines, OutputNeverWaitsForAHandlerThatHoldsTheLoggersLock) {
    lone_listener room;
    held_handler handler;
    qvn_logger* logger = qvn_logger::get_logger();
    // The handler is installed directly, so logging, level and handler are set here and restored
    // at the end.
    logger->set_enabled(true);
    logger->set_log_level(QVN_LOG_DEBUG);
    logger->initialize(&handler);
    {
        // `armed` is read by `handle` under the same mutex, so it is set under it.
        std::lock_guard<std::mutex> lock(handler.mutex);
        handler.armed = true;
    }
    // Another thread logs and is held inside the handler, the logger's mutex
    // taken.
    std::thread other([&] { logger->log(QVN_LOG_ERROR, "held"); });
    // From here the other thread is blocked inside the handler during its log call.
    handler.wait_until_entered();
    // The audio calls run on a thread of their own, so that a call that waits
    // for the logger fails this test instead of hanging it.
    std::promise<bool> finished;
    std::future<bool> done = finished.get_future();
    // If an output call waited for the handler, `finished` would not be set before the release
    // below.
    std::thread audio([&] {
        bool all = true;
        for (int i = 0; i < 20; ++i) all = all && room.output() == QVN_ERROR_NO_INPUT_AUDIO;
        finished.set_value(all);
    });
    // Generous: the calls take microseconds; they fail only by waiting for
    // the release, which comes after this.
    const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Released whether or not the audio calls returned, so both threads can finish and the joins
    // cannot hang.
    handler.release();
    audio.join();
    other.join();
    EXPECT_TRUE(returned) << "an output call waited for the log handler";
    EXPECT_TRUE(done.get());
    // Hands the 20 queued no-input lines to the handler, after the held line already recorded.
    logger->deliver_audio_lines();
    // Restores the console handler and WARNING minimum for later tests.
    logger->initialize(nullptr);
    logger->set_log_level(QVN_LOG_WARNING);
    std::vector<std::string> expected{"held"};
    expected.insert(expected.end(), 20, NO_INPUT_LINE);
    EXPECT_EQ(handler.lines, expected);
}

TEST(AudioLines, AFullQueueCountsWhatItDropsAndNothingWaitsWithLoggingOff) {
    log_capture log(QVN_LOG_DEBUG);
    qvn_logger* logger = qvn_logger::get_logger();
    const int extra = 5;
    // Fills the queue with `AUDIO_LINES` lines, then 5 more. Odd indices log at WARNING, and any 5
    // consecutive indices include at least two odd ones, so the drop summary is at WARNING.
    for (int i = 0; i < static_cast<int>(qvn_logger::AUDIO_LINES) + extra; ++i)
        logger->log_from_audio(i % 2 ? QVN_LOG_WARNING : QVN_LOG_DEBUG, "line %i of %d", i, 7);
    std::vector<std::string> expected;
    for (int i = 0; i < static_cast<int>(qvn_logger::AUDIO_LINES); ++i)
        expected.push_back("line " + std::to_string(i) + " of 7");
    // `take()` is the ordinary call that hands the queued lines over.
    auto lines = log.take();
    ASSERT_EQ(lines.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i].second, expected[i]);
    // The dropped lines are counted at the highest level among them.
    EXPECT_EQ(lines.back().second, "5 log lines of audio calls were dropped: too many waited");
    EXPECT_EQ(lines.back().first, QVN_LOG_WARNING);

    // Logging off, or a level below the minimum: nothing is kept.
    logger->set_enabled(false);
    // With logging off, not even an ERROR line is queued.
    logger->log_from_audio(QVN_LOG_ERROR, "off %i", 1);
    logger->set_enabled(true);
    logger->set_log_level(QVN_LOG_WARNING);
    // DEBUG is below the WARNING minimum, so it is not queued either; only "kept 3" waits.
    logger->log_from_audio(QVN_LOG_DEBUG, "below %i", 2);
    logger->log_from_audio(QVN_LOG_ERROR, "kept %i", 3);
    logger->log(QVN_LOG_ERROR, "after");  // hands the waiting line over first
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"kept 3", "after"}));
}

TEST(ErrorText, ConstantNamesOfEveryCode) {
    // Codes run from -10000 to -9985, then -9980 and -9979. Values outside the list, including the
    // gap value -9984, give "QVN_ERROR_NONE".
    const std::pair<int, const char*> table[] = {
        {-10000, "QVN_ERROR_NONE"},
        {-9999, "QVN_ERROR_HANDLE_NULL"},
        {-9998, "QVN_ERROR_DATA_NULL"},
        {-9997, "QVN_ERROR_DATA_LENGTH"},
        {-9996, "QVN_ERROR_NUM_CHANNELS"},
        {-9995, "QVN_ERROR_SAMPLE_RATE"},
        {-9994, "QVN_ERROR_SPATIAL_QUALITY"},
        {-9993, "QVN_ERROR_INVALID_ROOM_ID"},
        {-9992, "QVN_ERROR_INVALID_PARTICIPANT_ID"},
        {-9991, "QVN_ERROR_INVALID_CONTROL"},
        {-9990, "QVN_ERROR_INVALID_VALUE"},
        {-9989, "QVN_ERROR_INVALID_HEADING"},
        {-9988, "QVN_ERROR_ROOM_CONFIGURATION"},
        {-9987, "QVN_ERROR_NO_INPUT_AUDIO"},
        {-9986, "QVN_ERROR_PARTICIPANT_TYPE"},
        {-9985, "QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED"},
        {-9980, "QVN_ERROR_FILE_NOT_FOUND"},
        {-9979, "QVN_ERROR_WEBSOCKET_CONFIGURATION"},
        {0, "QVN_ERROR_NONE"},
        {-9984, "QVN_ERROR_NONE"},
        {12345, "QVN_ERROR_NONE"},
    };
    for (auto& entry : table)
        EXPECT_STREQ(qvn_error_code_to_string(static_cast<qvn_error_code>(entry.first)), entry.second)
            << entry.first;
}

// The version string is compared as exact text.
TEST(Version, IsFixedText) { EXPECT_STREQ(qvn_get_version(), "v2.0.0"); }
