#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_logger.h"
#include "tests/support/log_capture.h"

TEST(Logger, FiltersByMinimumLevelAndSwitch) {
    log_capture log(QVN_LOG_WARNING);
    qvn_logger* logger = qvn_logger::get_logger();
    logger->log(QVN_LOG_INFO, "info");
    logger->log(QVN_LOG_DEBUG, "debug");
    logger->log(QVN_LOG_WARNING, "warning %d", 1);
    logger->log(QVN_LOG_ERROR, "error");
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"warning 1", "error"}));

    EXPECT_EQ(qvn_set_log_level(QVN_LOG_VERBOSE), QVN_ERROR_NONE);
    logger->log(QVN_LOG_VERBOSE, "verbose");
    EXPECT_EQ(log.texts(), std::vector<std::string>{"verbose"});

    EXPECT_EQ(qvn_enable_logging(false), QVN_ERROR_NONE);
    logger->log(QVN_LOG_ERROR, "dropped");
    EXPECT_EQ(qvn_destroy_library(nullptr), QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED);
    EXPECT_TRUE(log.texts().empty());
    qvn_enable_logging(true);
}

TEST(Logger, RefusesLevelsOutsideZeroToFour) {
    log_capture log(QVN_LOG_INFO);
    for (int level : {-1, 5, 1000}) {
        EXPECT_EQ(qvn_set_log_level(static_cast<qvn_log_level>(level)), QVN_ERROR_INVALID_VALUE);
        EXPECT_EQ(log.texts(), std::vector<std::string>{"Valid log levels are between 0 and 4"});
    }
    EXPECT_EQ(qvn_logger::get_logger()->get_log_level(), QVN_LOG_INFO);
}

TEST(Logger, HandlerReceivesLevelUnchangedAndNamesPrint) {
    log_capture log;
    qvn_logger::get_logger()->log(static_cast<qvn_log_level>(7), "odd");
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(static_cast<int>(lines[0].first), 7);
    const std::pair<int, const char*> names[] = {{0, "VERBOSE"}, {1, "DEBUG"}, {2, "INFO"}, {3, "WARNING"},
                                                 {4, "ERROR"},   {5, "ERROR"}, {-1, "ERROR"}};
    for (auto& n : names) EXPECT_EQ(qvn_logger::to_string(static_cast<qvn_log_level>(n.first)), n.second);
}

TEST(Logger, ConsoleLineFormat) {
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
    const std::string day = first.size() >= 15 ? first.substr(12, 3) : "";
    const std::string days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    EXPECT_NE(std::find(std::begin(days), std::end(days), day), std::end(days)) << out;
    EXPECT_TRUE(fits(first, "[Quorvane] [" + day + ", ##.##.#### ##:##:##] [WARNING]: Valid log levels are between 0 and 4"))
        << out;
    const size_t stamp_end = second.find(']', 12);
    EXPECT_EQ(second.rfind("[Quorvane] [", 0), 0u) << out;
    ASSERT_NE(stamp_end, std::string::npos) << out;
    EXPECT_EQ(second.substr(stamp_end), "] [ERROR]: x\n") << out;
}

TEST(Logger, ExceptionLogsOnceWithPercentSignsLiterally) {
    log_capture log;
    quorvane_exception e(QVN_LOG_WARNING, QVN_ERROR_INVALID_VALUE, "name %s", "50%d off");
    EXPECT_EQ(e.code, QVN_ERROR_INVALID_VALUE);
    EXPECT_STREQ(e.what(), "name 50%d off");
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, QVN_LOG_WARNING);
    EXPECT_EQ(lines[0].second, "name 50%d off");
}

namespace {
// Detects overlapping handler calls and calls after replacement.
class overlap_detector : public qvn_logger_handler {
public:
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
    qvn_logger::get_logger()->initialize(&second);
    first.retired = true;
    for (auto& t : threads) t.join();
    qvn_logger::get_logger()->log(QVN_LOG_ERROR, "after");
    EXPECT_FALSE(first.overlapped);
    EXPECT_FALSE(first.called_after_retirement);
    EXPECT_EQ(second.texts().back(), "after");
}

TEST(ErrorText, ConstantNamesOfEveryCode) {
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

TEST(Version, IsFixedText) { EXPECT_STREQ(qvn_get_version(), "v2.0.0"); }
