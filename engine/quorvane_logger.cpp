#include "engine/quorvane_logger.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <vector>

namespace {
// The console handler; it outlives every logger call made during static
// destruction because it has no state to destroy.
qvn_logger_handler g_handler;
}  // namespace

struct qvn_logger_factory {
    static qvn_logger* make() { return new qvn_logger(); }
};

namespace {
// Owned for the life of the process; released at exit.
std::shared_ptr<qvn_logger> pLogger;
std::once_flag logger_once;
}  // namespace

qvn_logger_handler::~qvn_logger_handler() = default;

void qvn_logger_handler::handle(qvn_log_level level, const char* text) {
    char time_text[32] = {0};
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(time_text, sizeof time_text, "%a, %d.%m.%Y %H:%M:%S", &local);
    std::ostringstream line;
    line << "[Quorvane] [" << time_text << "] [" << qvn_logger::to_string(level) << "]: " << text
         << "\n";
    const std::string out = line.str();
    std::fwrite(out.data(), 1, out.size(), stdout);
}

qvn_logger::qvn_logger() : handler(&g_handler) {
    for (unsigned i = 0; i < AUDIO_LINES; ++i) audio_lines[i].sequence.store(i, std::memory_order_relaxed);
}

qvn_logger::~qvn_logger() = default;

qvn_logger* qvn_logger::get_logger() {
    std::call_once(logger_once, [] { pLogger.reset(qvn_logger_factory::make()); });
    return pLogger.get();
}

std::string qvn_logger::to_string(qvn_log_level level) {
    switch (static_cast<int>(level)) {
        case QVN_LOG_VERBOSE: return "VERBOSE";
        case QVN_LOG_DEBUG: return "DEBUG";
        case QVN_LOG_INFO: return "INFO";
        case QVN_LOG_WARNING: return "WARNING";
        default: return "ERROR";
    }
}

void qvn_logger::initialize(qvn_logger_handler* new_handler) {
    std::lock_guard<std::mutex> lock(mutex);
    // Lines logged while the old handler was installed go to it.
    deliver_audio_lines_locked();
    handler = new_handler ? new_handler : &g_handler;
}

void qvn_logger::set_enabled(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    enabled.store(on, std::memory_order_relaxed);
}

void qvn_logger::set_log_level(qvn_log_level level) {
    std::lock_guard<std::mutex> lock(mutex);
    minimum_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool qvn_logger::is_enabled() { return enabled.load(std::memory_order_relaxed); }

int qvn_logger::get_log_level() { return minimum_level.load(std::memory_order_relaxed); }

std::string qvn_vformat(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) return std::string();
    std::vector<char> text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    return std::string(text.data(), static_cast<size_t>(length));
}

void qvn_logger::hand_over(qvn_log_level level, const char* text) {
    if (!enabled.load(std::memory_order_relaxed) || static_cast<int>(level) < minimum_level.load(std::memory_order_relaxed))
        return;
    try {
        handler->handle(level, text);
    } catch (...) {
    }
}

void qvn_logger::log(qvn_log_level level, const char* format, ...) {
    std::lock_guard<std::mutex> lock(mutex);
    deliver_audio_lines_locked();
    if (!enabled.load(std::memory_order_relaxed) || static_cast<int>(level) < minimum_level.load(std::memory_order_relaxed))
        return;
    va_list args;
    va_start(args, format);
    // A line that cannot be made (memory exhausted) or that the handler
    // throws out of is left out: logging never turns a call's result into
    // an exception.
    try {
        const std::string text = qvn_vformat(format, args);
        handler->handle(level, text.c_str());
    } catch (...) {
    }
    va_end(args);
}

// A bounded queue of many producers (audio calls on any threads) and one
// consumer at a time (whoever holds mutex). A producer claims an index by
// compare-and-swap and publishes the slot by its sequence; a full queue makes
// it count the line instead of waiting.
void qvn_logger::log_from_audio(qvn_log_level level, const char* format, int first, int second) noexcept {
    if (!enabled.load(std::memory_order_relaxed) || static_cast<int>(level) < minimum_level.load(std::memory_order_relaxed))
        return;
    unsigned at = audio_push_at.load(std::memory_order_relaxed);
    audio_line* slot;
    for (;;) {
        slot = &audio_lines[at % AUDIO_LINES];
        const unsigned sequence = slot->sequence.load(std::memory_order_acquire);
        const int lead = static_cast<int>(sequence - at);
        if (lead == 0) {
            if (audio_push_at.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) break;
        } else if (lead < 0) {
            // Full: the slot still holds the line of one lap before.
            audio_dropped.fetch_add(1, std::memory_order_relaxed);
            int highest = audio_dropped_level.load(std::memory_order_relaxed);
            while (highest < static_cast<int>(level) &&
                   !audio_dropped_level.compare_exchange_weak(highest, static_cast<int>(level),
                                                              std::memory_order_relaxed)) {
            }
            return;
        } else {
            at = audio_push_at.load(std::memory_order_relaxed);
        }
    }
    slot->level = static_cast<int>(level);
    slot->format = format;
    slot->first = first;
    slot->second = second;
    slot->sequence.store(at + 1, std::memory_order_release);
}

void qvn_logger::deliver_audio_lines() {
    if (audio_push_at.load(std::memory_order_relaxed) == audio_pop_at.load(std::memory_order_relaxed) &&
        audio_dropped.load(std::memory_order_relaxed) == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    deliver_audio_lines_locked();
}

void qvn_logger::deliver_audio_lines_locked() {
    for (;;) {
        const unsigned at = audio_pop_at.load(std::memory_order_relaxed);
        audio_line& slot = audio_lines[at % AUDIO_LINES];
        // A slot still being written ends this hand-over; its line goes with
        // the next one.
        if (slot.sequence.load(std::memory_order_acquire) != at + 1) break;
        const qvn_log_level level = static_cast<qvn_log_level>(slot.level);
        char text[256];
        // The format is one of the engine's literals with int conversions only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(text, sizeof text, slot.format, slot.first, slot.second);
#pragma GCC diagnostic pop
        slot.sequence.store(at + AUDIO_LINES, std::memory_order_release);
        audio_pop_at.store(at + 1, std::memory_order_relaxed);
        hand_over(level, text);
    }
    const unsigned dropped = audio_dropped.exchange(0, std::memory_order_relaxed);
    if (dropped != 0) {
        const int level = audio_dropped_level.exchange(0, std::memory_order_relaxed);
        char text[96];
        std::snprintf(text, sizeof text, "%u log lines of audio calls were dropped: too many waited", dropped);
        hand_over(static_cast<qvn_log_level>(level), text);
    }
}
