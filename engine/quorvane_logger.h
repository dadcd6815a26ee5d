// Process-wide logger and the log-handler interface.
//
// Every message passes one mutex; the installed handler is called while it is
// held, so handler calls never overlap and a replaced handler is never called
// again once qvn_logger::initialize returns. The logger's mutex is the last
// lock of the engine's lock order: any engine lock may be held while logging.
#ifndef QUORVANE_LOGGER_H
#define QUORVANE_LOGGER_H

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
    // level is below the minimum.
    virtual void log(qvn_log_level level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

private:
    qvn_logger();
    friend struct qvn_logger_factory;

    qvn_logger_handler* handler;  // guarded by mutex; never null
    std::mutex mutex;
    bool enabled = true;          // guarded by mutex
    int minimum_level = QVN_LOG_WARNING;  // guarded by mutex
};

// printf-style formatting into a string (used by the logger and the engine's
// exception).
QVN_CLASS_API std::string qvn_vformat(const char* format, va_list args);

#endif  // QUORVANE_LOGGER_H
