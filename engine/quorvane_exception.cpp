/*
 * Holds the engine's exception, whose message is formatted once and logged at construction, so a
 * thrown error is logged even when a guard catches it silently; also turns failures that are not
 * the engine's own into a code, and names error codes.
 */
#include "engine/quorvane_exception.h"

#include <cstdarg>

#include "engine/quorvane_logger.h"

quorvane_exception::quorvane_exception(qvn_log_level level, qvn_error_code error,
                                       const char* format, ...)
    : code(error) {
    // The variable arguments are consumed once by qvn_vformat, and va_start and va_end stay paired
    // in this constructor.
    va_list args;
    va_start(args, format);
    message = qvn_vformat(format, args);
    va_end(args);
    // Passed as an argument so that a percent sign in the message (a
    // participant's name, say) is printed literally.
    qvn_logger::get_logger()->log(level, "%s", message.c_str());
}

quorvane_exception::~quorvane_exception() = default;

// Whatever the logger does, the caller always gets QVN_ERROR_INVALID_VALUE back, because a failed
// log line is swallowed.
qvn_error_code qvn_report_foreign(const char* what) noexcept {
    try {
        qvn_logger::get_logger()->log(QVN_LOG_ERROR, "The library could not complete the call: %s", what);
    } catch (...) {
        // Formatting the line needs memory too; the code still goes back.
    }
    return QVN_ERROR_INVALID_VALUE;
}

const char* error_code_2_string(qvn_error_code code) {
    // Switching on the int lets numbers outside the enumeration reach the default, so
    // QVN_ERROR_NONE and any value not listed, an unknown code included, all read
    // "QVN_ERROR_NONE".
    switch (static_cast<int>(code)) {
        case QVN_ERROR_HANDLE_NULL: return "QVN_ERROR_HANDLE_NULL";
        case QVN_ERROR_DATA_NULL: return "QVN_ERROR_DATA_NULL";
        case QVN_ERROR_DATA_LENGTH: return "QVN_ERROR_DATA_LENGTH";
        case QVN_ERROR_NUM_CHANNELS: return "QVN_ERROR_NUM_CHANNELS";
        case QVN_ERROR_SAMPLE_RATE: return "QVN_ERROR_SAMPLE_RATE";
        case QVN_ERROR_SPATIAL_QUALITY: return "QVN_ERROR_SPATIAL_QUALITY";
        case QVN_ERROR_INVALID_ROOM_ID: return "QVN_ERROR_INVALID_ROOM_ID";
        case QVN_ERROR_INVALID_PARTICIPANT_ID: return "QVN_ERROR_INVALID_PARTICIPANT_ID";
        case QVN_ERROR_INVALID_CONTROL: return "QVN_ERROR_INVALID_CONTROL";
        case QVN_ERROR_INVALID_VALUE: return "QVN_ERROR_INVALID_VALUE";
        case QVN_ERROR_INVALID_HEADING: return "QVN_ERROR_INVALID_HEADING";
        case QVN_ERROR_ROOM_CONFIGURATION: return "QVN_ERROR_ROOM_CONFIGURATION";
        case QVN_ERROR_NO_INPUT_AUDIO: return "QVN_ERROR_NO_INPUT_AUDIO";
        case QVN_ERROR_PARTICIPANT_TYPE: return "QVN_ERROR_PARTICIPANT_TYPE";
        case QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED: return "QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED";
        case QVN_ERROR_FILE_NOT_FOUND: return "QVN_ERROR_FILE_NOT_FOUND";
        case QVN_ERROR_WEBSOCKET_CONFIGURATION: return "QVN_ERROR_WEBSOCKET_CONFIGURATION";
        default: return "QVN_ERROR_NONE";
    }
}
