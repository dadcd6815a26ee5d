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

// Logs at ERROR that a call failed for a reason that is not the engine's own
// error (exhausted memory, say) and returns QVN_ERROR_INVALID_VALUE. Throws
// nothing: a log line that cannot be made is left out.
qvn_error_code qvn_report_foreign(const char* what) noexcept;

// The guard of every C interface function, from which no exception may
// leave: runs call (which returns a qvn_error_code) and turns an exception
// into a code: a quorvane_exception gives its own (its message is already
// logged), anything else is logged by qvn_report_foreign.
template <class Call>
qvn_error_code qvn_guarded(Call&& call) noexcept {
    try {
        return call();
    } catch (const quorvane_exception& e) {
        return e.code;
    } catch (const std::exception& e) {
        return qvn_report_foreign(e.what());
    } catch (...) {
        return qvn_report_foreign("unknown error");
    }
}

// The same guard for an interface function that returns a value instead of
// a code: failed is returned when an exception would leave call.
template <class Value, class Call>
Value qvn_guarded_value(Value failed, Call&& call) noexcept {
    try {
        return call();
    } catch (const quorvane_exception&) {
    } catch (const std::exception& e) {
        qvn_report_foreign(e.what());
    } catch (...) {
        qvn_report_foreign("unknown error");
    }
    return failed;
}

#endif  // QUORVANE_EXCEPTION_H
