// Process-wide logger and the log-handler interface.
//
// Every message passes one mutex; the installed handler is called while it is
// held, so handler calls never overlap and a replaced handler is never called
// again once qvn_logger::initialize returns. The logger's mutex is the last
// lock of the engine's lock order: any engine lock may be held while logging.
//
// Audio calls never take that mutex: their lines (log_from_audio) are kept as
// fixed-size records in a preallocated lock-free queue and handed to the
// handler, with the same text, by the next call that takes the mutex
// (log, deliver_audio_lines, initialize).
#ifndef QUORVANE_LOGGER_H
#define QUORVANE_LOGGER_H

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

// Installed beside quorvane.h: included by its own name, so the header
// compiles with only its own folder on the include path.
#include "quorvane.h"

#define QVN_CLASS_API __attribute__((visibility("default")))

// Receives every message that passes the logger's filter. The base class is
// the console sink; derive and override handle() to redirect the log.
class QVN_CLASS_API qvn_logger_handler {
public:
    virtual ~qvn_logger_handler();
    // level: the caller's value, unchanged. text: formatted, zero-terminated,
    // no line end, valid only during the call. Must not call the logger.
    virtual void handle(qvn_log_level level, const char* text);
};

class QVN_CLASS_API qvn_logger {
public:
    virtual ~qvn_logger();

    // The one logger of the process, created on first use (thread-safe).
    static qvn_logger* get_logger();
    // Printed name of a level; values outside 0..4 print as "ERROR".
    static std::string to_string(qvn_log_level level);

    // Makes handler the output of all later messages; NULL restores the
    // console handler. The logger does not own the handler.
    void initialize(qvn_logger_handler* handler);
    void set_enabled(bool enabled);
    // Stores the minimum level as given; range checks belong to the caller.
    void set_log_level(qvn_log_level level);
    bool is_enabled();
    int get_log_level();

    // One printf-style message; dropped unformatted when logging is off or
    // level is below the minimum, and left out when it cannot be formatted
    // (memory exhausted) or the handler throws. Hands over the audio calls'
    // waiting lines first.
    virtual void log(qvn_log_level level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    // A line of an audio call: format is a string literal with at most two
    // int conversions (%i, %d), first and second their values. Takes no
    // lock, allocates nothing, never calls the handler: when logging is on
    // and level passes the filter, the line is kept unformatted until a
    // later call that takes the mutex formats it and hands it over (if the
    // filter still lets it pass then). When AUDIO_LINES lines are already
    // waiting, the line is dropped and counted; the count is handed over
    // after the waiting lines. Any thread.
    void log_from_audio(qvn_log_level level, const char* format, int first, int second = 0) noexcept;
    // Formats the audio calls' waiting lines and hands them to the handler,
    // oldest first. Takes the mutex when a line waits; any thread but an
    // audio thread.
    void deliver_audio_lines();

    // Lines of audio calls that can wait at once.
    static constexpr unsigned AUDIO_LINES = 256;

private:
    qvn_logger();
    friend struct qvn_logger_factory;

    // One waiting line of an audio call. sequence says whose turn the slot
    // is: index when free for the push of that index, index + 1 when filled.
    struct audio_line {
        std::atomic<unsigned> sequence{0};
        int level = 0;
        const char* format = nullptr;
        int first = 0;
        int second = 0;
    };
    // Caller holds mutex.
    void deliver_audio_lines_locked();
    void hand_over(qvn_log_level level, const char* text);  // caller holds mutex

    qvn_logger_handler* handler;  // guarded by mutex; never null
    std::mutex mutex;
    // Written under mutex; atomic so that audio calls read them without it.
    std::atomic<bool> enabled{true};
    std::atomic<int> minimum_level{QVN_LOG_WARNING};

    audio_line audio_lines[AUDIO_LINES];
    std::atomic<unsigned> audio_push_at{0};  // next index to fill
    // Next index to hand over; written under mutex, read without it to see
    // that nothing waits.
    std::atomic<unsigned> audio_pop_at{0};
    std::atomic<unsigned> audio_dropped{0};  // lines dropped since the last hand-over
    std::atomic<int> audio_dropped_level{0};  // highest level among them
};

// printf-style formatting into a string (used by the logger and the engine's
// exception).
QVN_CLASS_API std::string qvn_vformat(const char* format, va_list args);

#endif  // QUORVANE_LOGGER_H
