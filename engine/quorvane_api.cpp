// The flat C interface: checks the handle and the pointers the interface
// itself owns, calls the sound manager and turns every exception into a code.
// No exception leaves this file.
#include <exception>
#include <new>

#include "engine/quorvane.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_logger.h"
#include "engine/quorvane_sound_manager.h"

namespace {

constexpr const char* NULL_HANDLE_MESSAGE =
    "Your qvn_handle is null. Please use qvn_initialize_library to get a valid handle.";

void log_null_handle() { qvn_logger::get_logger()->log(QVN_LOG_ERROR, "%s", NULL_HANDLE_MESSAGE); }

// Anything that is not the engine's own error (exhausted memory, say) is
// logged here and reported as an invalid value.
qvn_error_code report_foreign(const char* what) {
    qvn_logger::get_logger()->log(QVN_LOG_ERROR, "The library could not complete the call: %s", what);
    return QVN_ERROR_INVALID_VALUE;
}

template <class Call>
qvn_error_code guarded(Call&& call) {
    try {
        return call();
    } catch (const quorvane_exception& e) {
        return e.code;
    } catch (const std::exception& e) {
        return report_foreign(e.what());
    } catch (...) {
        return report_foreign("unknown error");
    }
}

quorvane_sound_manager* manager_of(qvn_handle handle) { return static_cast<quorvane_sound_manager*>(handle); }

qvn_handle initialize(const char* room_layout_path, const char* websocket_config_path, qvn_error_code* error_code,
                      qvn_library_configuration config, bool tolerant) {
    quorvane_sound_manager* manager = nullptr;
    const qvn_error_code code = guarded([&] {
        manager = new quorvane_sound_manager(room_layout_path, websocket_config_path, config, tolerant);
        return QVN_ERROR_NONE;
    });
    if (error_code) *error_code = code;
    return manager;
}

}  // namespace

extern "C" {

QVN_API qvn_handle qvn_initialize_library(const char* room_layout_path, const char* websocket_config_path,
                                          qvn_error_code* error_code, qvn_library_configuration config) {
    return initialize(room_layout_path, websocket_config_path, error_code, config, false);
}

QVN_API qvn_handle qvn_initialize_library_from_memory(const char* room_layout_path,
                                                      const char* websocket_config_path,
                                                      qvn_error_code* error_code,
                                                      qvn_library_configuration config) {
    return initialize(room_layout_path, websocket_config_path, error_code, config, true);
}

QVN_API qvn_error_code qvn_destroy_library(qvn_handle handle) {
    if (!handle) {
        log_null_handle();
        return QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED;
    }
    return guarded([&] {
        delete manager_of(handle);
        return QVN_ERROR_NONE;
    });
}

QVN_API qvn_library_configuration qvn_get_library_configuration(qvn_handle handle) {
    if (!handle) {
        log_null_handle();
        return qvn_library_configuration{-1, -1, -1, false, -1};
    }
    return manager_of(handle)->get_configuration();
}

QVN_API const char* qvn_get_version(void) { return "v2.0.0"; }

QVN_API qvn_error_code qvn_enable_logging(bool enable) {
    qvn_logger::get_logger()->set_enabled(enable);
    return QVN_ERROR_NONE;
}

QVN_API qvn_error_code qvn_set_log_level(qvn_log_level level) {
    const int value = static_cast<int>(level);
    if (static_cast<unsigned>(value) >= 5u) {
        qvn_logger::get_logger()->log(QVN_LOG_WARNING, "Valid log levels are between %i and %i", 0, 4);
        return QVN_ERROR_INVALID_VALUE;
    }
    qvn_logger::get_logger()->set_log_level(level);
    return QVN_ERROR_NONE;
}

QVN_API const char* qvn_error_code_to_string(qvn_error_code code) { return error_code_2_string(code); }

QVN_API const char* qvn_get_json_all_room_layouts(qvn_handle handle) {
    if (!handle) {
        log_null_handle();
        return "{\"error_code\": \"QVN_ERROR_HANDLE_NULL\"}";
    }
    return manager_of(handle)->get_room_layout_dump();
}

}  // extern "C"
