// Test helper: installs itself as the process-wide log handler for its
// lifetime and records every line; restores the console handler, the level
// and the switch afterwards.
#ifndef QVN_TEST_LOG_CAPTURE_H
#define QVN_TEST_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/quorvane_logger.h"

class log_capture : public qvn_logger_handler {
public:
    explicit log_capture(qvn_log_level minimum = QVN_LOG_VERBOSE) {
        qvn_logger::get_logger()->set_enabled(true);
        qvn_logger::get_logger()->set_log_level(minimum);
        qvn_logger::get_logger()->initialize(this);
    }
    ~log_capture() override {
        qvn_logger::get_logger()->initialize(nullptr);
        qvn_logger::get_logger()->set_log_level(QVN_LOG_WARNING);
        qvn_logger::get_logger()->set_enabled(true);
    }
    void handle(qvn_log_level level, const char* text) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(level, text);
    }
    // Hands over the audio calls' waiting lines first (outside this
    // capture's own lock, which handle takes).
    std::vector<std::pair<qvn_log_level, std::string>> take() {
        qvn_logger::get_logger()->deliver_audio_lines();
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(lines, {});
    }
    // Lines at or above a level, texts only.
    std::vector<std::string> texts(qvn_log_level at_least = QVN_LOG_VERBOSE) {
        std::vector<std::string> out;
        for (auto& line : take())
            if (static_cast<int>(line.first) >= static_cast<int>(at_least)) out.push_back(line.second);
        return out;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<qvn_log_level, std::string>> lines;
};

#endif  // QVN_TEST_LOG_CAPTURE_H
