// The engine's internal error: a code and a formatted message that is logged
// the moment the exception is made, in the thread that makes it.
#ifndef QUORVANE_EXCEPTION_H
#define QUORVANE_EXCEPTION_H

#include <exception>
#include <string>

#include "engine/quorvane.h"

class quorvane_exception : public std::exception {
public:
    // Formats the message (printf style), keeps code and logs the message at
    // level through the process-wide logger.
    quorvane_exception(qvn_log_level level, qvn_error_code code, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    ~quorvane_exception() override;

    const char* what() const noexcept override { return message.c_str(); }

    qvn_error_code code;
    std::string message;
};

// Constant name of an error code (static text).
const char* error_code_2_string(qvn_error_code code);

#endif  // QUORVANE_EXCEPTION_H
