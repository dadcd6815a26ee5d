// The flat C interface: checks the handle and the pointers the caller passes,
// calls the sound manager and turns every exception into a code. Every
// function follows one rule (stated in quorvane.h): the handle first, then
// each pointer, then the values; every refusal logged once; on failure every
// out-pointer that is not NULL holds the function's failure value. Every body
// runs inside the exception guard, so no exception leaves this file.
#include <cmath>
#include <exception>
#include <new>

#include "engine/quorvane.h"
#include "data/quorvane_tables.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_logger.h"
#include "engine/quorvane_sound_manager.h"

namespace {

constexpr const char* NULL_HANDLE_MESSAGE =
    "Your qvn_handle is null. Please use qvn_initialize_library to get a valid handle.";

// Logs the one null-handle text at ERROR and returns code. The default QVN_ERROR_HANDLE_NULL
// serves most calls; qvn_destroy_library passes QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED instead, and
// the value-returning getters ignore the code and return their own failure value.
qvn_error_code refuse_null_handle(qvn_error_code code = QVN_ERROR_HANDLE_NULL) {
    qvn_logger::get_logger()->log(QVN_LOG_ERROR, "%s", NULL_HANDLE_MESSAGE);
    return code;
}

// A pointer the caller passes is NULL: logged at ERROR.
qvn_error_code refuse_null(const char* message) {
    qvn_logger::get_logger()->log(QVN_LOG_ERROR, "%s", message);
    return QVN_ERROR_DATA_NULL;
}

// The handle is the quorvane_sound_manager pointer that initialize returned, cast back. Nothing
// checks it beyond the callers' null test, so a handle must come from one of the initialize calls
// and must not yet have gone to qvn_destroy_library.
quorvane_sound_manager* manager_of(qvn_handle handle) { return static_cast<quorvane_sound_manager*>(handle); }

// Runs an audio call that needs an instance: a null handle is refused first.
template <class Call>
qvn_error_code with_manager_audio(qvn_handle handle, Call&& call) {
    // Used by the audio calls, so no log lines are handed over here. Any exception from call, or
    // from the null refusal's logging, becomes a code inside qvn_guarded.
    return qvn_guarded([&] {
        if (!handle) return refuse_null_handle();
        return call(manager_of(handle));
    });
}

// The same for any other call, which first hands the lines that audio calls
// left waiting to the log handler (audio calls never call it themselves).
template <class Call>
qvn_error_code with_manager(qvn_handle handle, Call&& call) {
    return qvn_guarded([&] {
        // Runs before the null check, so lines waiting from audio calls reach the log handler even
        // when this call is refused for a null handle.
        qvn_logger::get_logger()->deliver_audio_lines();
        if (!handle) return refuse_null_handle();
        return call(manager_of(handle));
    });
}

// One body serves the short, float and double inputs; type tells the manager how to read input.
// frames goes to the manager unchecked here.
template <class Value>
qvn_error_code input_audio(qvn_handle handle, int room_id, int participant_id, const Value* input, int frames,
                           quorvane_data_type type) {
    return with_manager_audio(handle, [&](quorvane_sound_manager* m) {
        // A null buffer is refused with QVN_ERROR_DATA_NULL before the manager sees the call.
        if (!input) return refuse_null("input buffer not initialized");
        m->input_audio(room_id, participant_id, input, frames, type);
        return QVN_ERROR_NONE;
    });
}

// Unlike input, the manager's own int result becomes the call's code, so a refusal inside
// output_audio reaches the caller without an exception.
template <class Value>
qvn_error_code output_audio(qvn_handle handle, int room_id, int participant_id, Value* output,
                            quorvane_data_type type) {
    return with_manager_audio(handle, [&](quorvane_sound_manager* m) {
        if (!output) return refuse_null("your output buffer is not initialized");
        return static_cast<qvn_error_code>(m->output_audio(room_id, participant_id, output, type));
    });
}

// Shared by both exported initializers, which differ only in tolerant (false for
// qvn_initialize_library, true for the from-memory variant). The result is the new manager, or
// null when construction threw.
qvn_handle initialize(const char* room_layout_path, const char* websocket_config_path, qvn_error_code* error_code,
                      qvn_library_configuration config, bool tolerant) {
    quorvane_sound_manager* manager = nullptr;
    const qvn_error_code code = qvn_guarded([&] {
        // If the constructor throws, the new expression frees the memory and manager keeps its
        // nullptr, so a failed start returns a null handle and no leak.
        manager = new quorvane_sound_manager(room_layout_path, websocket_config_path, config, tolerant);
        return QVN_ERROR_NONE;
    });
    // Written on success too (QVN_ERROR_NONE); a null error_code simply means the caller does not
    // want the code.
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

// A null handle gets QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED rather than QVN_ERROR_HANDLE_NULL.
// After a successful delete the handle dangles; passing it again to any call is not detected.
QVN_API qvn_error_code qvn_destroy_library(qvn_handle handle) {
    return qvn_guarded([&] {
        qvn_logger::get_logger()->deliver_audio_lines();
        if (!handle) return refuse_null_handle(QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED);
        delete manager_of(handle);
        return QVN_ERROR_NONE;
    });
}

QVN_API qvn_library_configuration qvn_get_library_configuration(qvn_handle handle) {
    // The failure value: -1 in each int field and false. It comes back both for a null handle and
    // for any exception, since qvn_guarded_value returns it then.
    const qvn_library_configuration failed{-1, -1, -1, false, -1};
    return qvn_guarded_value(failed, [&] {
        if (!handle) {
            refuse_null_handle();
            return failed;
        }
        return manager_of(handle)->get_configuration();
    });
}

// Needs no handle; the text is a fixed literal.
QVN_API const char* qvn_get_version(void) { return "v2.0.0"; }

QVN_API qvn_error_code qvn_enable_logging(bool enable) {
    return qvn_guarded([&] {
        qvn_logger::get_logger()->set_enabled(enable);
        return QVN_ERROR_NONE;
    });
}

QVN_API qvn_error_code qvn_set_log_level(qvn_log_level level) {
    return qvn_guarded([&] {
        const int value = static_cast<int>(level);
        // Casting to unsigned makes a negative level wrap to a large number, so one test refuses
        // both ends: -1 becomes 4294967295 and 5 stays 5, both at least 5, while 0 to 4 pass.
        if (static_cast<unsigned>(value) >= 5u) {
            qvn_logger::get_logger()->log(QVN_LOG_WARNING, "Valid log levels are between %i and %i", 0, 4);
            return QVN_ERROR_INVALID_VALUE;
        }
        qvn_logger::get_logger()->set_log_level(level);
        return QVN_ERROR_NONE;
    });
}

QVN_API const char* qvn_error_code_to_string(qvn_error_code code) { return error_code_2_string(code); }

QVN_API const char* qvn_get_json_all_room_layouts(qvn_handle handle) {
    // A string literal, so the pointer returned on failure stays valid for the life of the
    // process.
    const char* const failed = "{\"error_code\": \"QVN_ERROR_HANDLE_NULL\"}";
    return qvn_guarded_value(failed, [&] {
        if (!handle) {
            refuse_null_handle();
            return failed;
        }
        return manager_of(handle)->get_room_layout_dump();
    });
}

// ---- Rooms and layouts ----

QVN_API qvn_error_code qvn_create_room(qvn_handle handle, int room_id) {
    // The room_id is not checked here; the manager decides whether it is valid, and an exception
    // it throws becomes the code.
    return with_manager(handle, [&](quorvane_sound_manager* m) {
        m->create_room(room_id);
        return QVN_ERROR_NONE;
    });
}

QVN_API qvn_error_code qvn_destroy_room(qvn_handle handle, int room_id) {
    return with_manager(handle, [&](quorvane_sound_manager* m) {
        m->destroy_room(room_id);
        return QVN_ERROR_NONE;
    });
}

QVN_API qvn_error_code qvn_set_room_layout(qvn_handle handle, int room_id, int layout_id) {
    return with_manager(handle, [&](quorvane_sound_manager* m) {
        m->set_room_layout(room_id, layout_id);
        return QVN_ERROR_NONE;
    });
}

QVN_API qvn_error_code qvn_get_room_layout(qvn_handle handle, int room_id, int* layout_id) {
    const qvn_error_code code = with_manager(handle, [&](quorvane_sound_manager* m) {
        if (!layout_id) return refuse_null("Your layout_id variable was NULL");
        *layout_id = m->get_room_layout(room_id);
        return QVN_ERROR_NONE;
    });
    // Covers every failure path (null handle, exception) as well as the null pointer case;
    // layout_id is then 0.
    if (code != QVN_ERROR_NONE && layout_id) *layout_id = 0;
    return code;
}

QVN_API qvn_error_code qvn_get_room_count(qvn_handle handle, int* room_count) {
    const qvn_error_code code = with_manager(handle, [&](quorvane_sound_manager* m) {
        if (!room_count)
            return refuse_null(
                "Your room_count pointer is null. Please initialize room_count before passing to qvn_get_room_count.");
        *room_count = m->get_room_count();
        return QVN_ERROR_NONE;
    });
    // On any failure a non-null room_count reads 0.
    if (code != QVN_ERROR_NONE && room_count) *room_count = 0;
    return code;
}

// ---- Participants, seats and positions ----

QVN_API qvn_error_code qvn_add_participant(qvn_handle handle, int room_id, int participant_id, const char* name,
                                           qvn_participant_configuration config) {
    return with_manager(handle, [&](quorvane_sound_manager* m) {
        // A null name is refused before the manager is called, so the manager never receives a
        // null name.
        if (!name) return refuse_null("The participant name provided was NULL");
        m->add_participant(room_id, participant_id, name, config);
        return QVN_ERROR_NONE;
    });
}

QVN_API qvn_error_code qvn_remove_participant(qvn_handle handle, int room_id, int participant_id) {
    return with_manager(handle, [&](quorvane_sound_manager* m) {
        m->remove_participant(room_id, participant_id);
        return QVN_ERROR_NONE;
    });
}

QVN_API qvn_error_code qvn_set_participant_seat(qvn_handle handle, int room_id, int participant_id,
                                                int seat_number) {
    return with_manager(handle, [&](quorvane_sound_manager* m) {
        m->set_participant_seat(room_id, participant_id, seat_number);
        return QVN_ERROR_NONE;
    });
}

QVN_API qvn_error_code qvn_get_participant_seat(qvn_handle handle, int room_id, int participant_id,
                                                qvn_seat* seat) {
    const qvn_error_code code = with_manager(handle, [&](quorvane_sound_manager* m) {
        if (!seat) return refuse_null("Your seat variable was NULL");
        *seat = m->get_participant_seat(room_id, participant_id);
        return QVN_ERROR_NONE;
    });
    // On failure the seat is zeroed field by field: seat number, its three coordinates and its two
    // heading values.
    if (code != QVN_ERROR_NONE && seat) *seat = qvn_seat{0, {0, 0, 0}, {0, 0}};
    return code;
}

QVN_API qvn_error_code qvn_set_participant_position(qvn_handle handle, int room_id, int participant_id,
                                                    qvn_position position, qvn_heading heading) {
    return with_manager(handle, [&](quorvane_sound_manager* m) {
        m->set_participant_position(room_id, participant_id, position, heading);
        return QVN_ERROR_NONE;
    });
}

QVN_API qvn_error_code qvn_get_participant_position(qvn_handle handle, int room_id, int participant_id,
                                                    qvn_position* position, qvn_heading* heading) {
    const qvn_error_code code = with_manager(handle, [&](quorvane_sound_manager* m) {
        // Both pointers are tested before either is written, so a refusal leaves neither
        // half-filled.
        if (!position || !heading) return refuse_null("Your position or heading variable was NULL");
        // Both getters run before any write, so on success the position and heading come from the
        // same moment of the call; if either getter throws, the failure path below zeroes both.
        const qvn_position p = m->get_participant_position(room_id, participant_id);
        const qvn_heading h = m->get_participant_heading(room_id, participant_id);
        *position = p;
        *heading = h;
        return QVN_ERROR_NONE;
    });
    if (code != QVN_ERROR_NONE && position) *position = qvn_position{0, 0, 0};
    if (code != QVN_ERROR_NONE && heading) *heading = qvn_heading{0, 0};
    return code;
}

QVN_API qvn_error_code qvn_get_participant_spherical(qvn_handle handle, int room_id, int listener_id, int source_id,
                                                     int* azimuth, int* elevation, int* distance) {
    const qvn_error_code code = with_manager(handle, [&](quorvane_sound_manager* m) {
        if (!azimuth || !elevation || !distance)
            return refuse_null("Your azimuth, elevation or distance variable was NULL");
        // Refused before the room is looked up, so also for a room that does
        // not exist.
        if (listener_id == source_id) {
            qvn_logger::get_logger()->log(QVN_LOG_WARNING,
                                          "You must use a different listener_id and source_id for "
                                          "qvn_get_participant_spherical");
            return QVN_ERROR_INVALID_PARTICIPANT_ID;
        }
        m->get_participant_spherical(room_id, listener_id, source_id, azimuth, elevation, distance);
        return QVN_ERROR_NONE;
    });
    // Each of the three outputs is zeroed separately, since any of them may be the null one that
    // caused the refusal.
    if (code != QVN_ERROR_NONE) {
        if (azimuth) *azimuth = 0;
        if (elevation) *elevation = 0;
        if (distance) *distance = 0;
    }
    return code;
}

QVN_API qvn_error_code qvn_get_processing_delay(qvn_handle handle, int room_id, int talker_id, int listener_id,
                                                int* delay_samples) {
    const qvn_error_code code = with_manager(handle, [&](quorvane_sound_manager* m) {
        if (!delay_samples) return refuse_null("Your delay_samples variable was NULL");
        // As for the spherical query, equal ids are refused before the manager is asked, so the
        // room is never looked up for them.
        if (talker_id == listener_id) {
            qvn_logger::get_logger()->log(QVN_LOG_WARNING,
                                          "You must use a different talker_id and listener_id for "
                                          "qvn_get_processing_delay");
            return QVN_ERROR_INVALID_PARTICIPANT_ID;
        }
        *delay_samples = m->get_processing_delay(room_id, talker_id, listener_id);
        return QVN_ERROR_NONE;
    });
    if (code != QVN_ERROR_NONE && delay_samples) *delay_samples = 0;
    return code;
}

QVN_API qvn_error_code qvn_get_participant_count(qvn_handle handle, int room_id, int* participant_count) {
    const qvn_error_code code = with_manager(handle, [&](quorvane_sound_manager* m) {
        if (!participant_count) return refuse_null("Your participant_count variable was NULL");
        *participant_count = m->get_participant_count(room_id);
        return QVN_ERROR_NONE;
    });
    // On any failure a non-null participant_count reads 0.
    if (code != QVN_ERROR_NONE && participant_count) *participant_count = 0;
    return code;
}

QVN_API qvn_error_code qvn_get_participant_configuration(qvn_handle handle, int room_id, int participant_id,
                                                         qvn_participant_configuration* config) {
    const qvn_error_code code = with_manager(handle, [&](quorvane_sound_manager* m) {
        if (!config) return refuse_null("Your config variable was NULL");
        *config = m->get_participant_configuration(room_id, participant_id);
        return QVN_ERROR_NONE;
    });
    if (code != QVN_ERROR_NONE && config)
        *config = qvn_participant_configuration{-1, -1, static_cast<qvn_participant_type>(4)};
    return code;
}

// ---- Controls and names ----

QVN_API qvn_error_code qvn_set_participant_state(qvn_handle handle, int room_id, int participant_id,
                                                 qvn_audio_control control, int value) {
    return with_manager(handle, [&](quorvane_sound_manager* m) {
        m->set_participant_state(room_id, participant_id, control, value);
        return QVN_ERROR_NONE;
    });
}

QVN_API qvn_error_code qvn_set_all_participants_state(qvn_handle handle, int room_id, qvn_audio_control control,
                                                      int value) {
    return with_manager(handle, [&](quorvane_sound_manager* m) {
        m->set_all_participants_state(room_id, control, value);
        return QVN_ERROR_NONE;
    });
}

QVN_API qvn_error_code qvn_get_participant_state(qvn_handle handle, int room_id, int participant_id,
                                                 qvn_audio_control control, int* value) {
    const qvn_error_code code = with_manager(handle, [&](quorvane_sound_manager* m) {
        if (!value) return refuse_null("Your value variable was NULL");
        *value = m->get_participant_state(room_id, participant_id, control);
        return QVN_ERROR_NONE;
    });
    // On any failure a non-null value reads 0.
    if (code != QVN_ERROR_NONE && value) *value = 0;
    return code;
}

QVN_API qvn_error_code qvn_set_participant_name(qvn_handle handle, int room_id, int participant_id,
                                                const char* name) {
    return with_manager(handle, [&](quorvane_sound_manager* m) {
        if (!name) return refuse_null("The participant name provided was NULL");
        m->set_participant_name(room_id, participant_id, name);
        return QVN_ERROR_NONE;
    });
}

QVN_API qvn_error_code qvn_get_participant_name(qvn_handle handle, int room_id, int participant_id, char* name,
                                                int length) {
    const qvn_error_code code = with_manager(handle, [&](quorvane_sound_manager* m) {
        if (!name)
            return refuse_null(
                "Your value point is null. Please initialize the char array before passing to "
                "qvn_get_participant_name.");
        m->get_participant_name(room_id, participant_id, name, length);
        return QVN_ERROR_NONE;
    });
    // On failure the name becomes empty, but only when length leaves room for the terminator: with
    // length 0 the buffer is not touched.
    if (code != QVN_ERROR_NONE && name && length >= 1) name[0] = '\0';
    return code;
}

// ---- Audio ----

QVN_API qvn_error_code qvn_input_audio_short(qvn_handle handle, int room_id, int participant_id, const short* input,
                                             int frames) {
    // frames counts frames as the manager reads them; the buffer's size in samples depends on the
    // instance's configuration.
    return input_audio(handle, room_id, participant_id, input, frames, QVN_DATA_TYPE_SHORT);
}

QVN_API qvn_error_code qvn_input_audio_float(qvn_handle handle, int room_id, int participant_id, const float* input,
                                             int frames) {
    return input_audio(handle, room_id, participant_id, input, frames, QVN_DATA_TYPE_FLOAT);
}

QVN_API qvn_error_code qvn_input_audio_double(qvn_handle handle, int room_id, int participant_id,
                                              const double* input, int frames) {
    return input_audio(handle, room_id, participant_id, input, frames, QVN_DATA_TYPE_DOUBLE);
}

// The buffer must hold a full output block; its size is not passed, so the manager's configuration
// decides how much is written.
QVN_API qvn_error_code qvn_output_audio_short(qvn_handle handle, int room_id, int participant_id, short* output) {
    return output_audio(handle, room_id, participant_id, output, QVN_DATA_TYPE_SHORT);
}

QVN_API qvn_error_code qvn_output_audio_float(qvn_handle handle, int room_id, int participant_id, float* output) {
    return output_audio(handle, room_id, participant_id, output, QVN_DATA_TYPE_FLOAT);
}

QVN_API qvn_error_code qvn_output_audio_double(qvn_handle handle, int room_id, int participant_id, double* output) {
    return output_audio(handle, room_id, participant_id, output, QVN_DATA_TYPE_DOUBLE);
}

QVN_API qvn_error_code qvn_flush_data(qvn_handle handle, int room_id, int participant_id) {
    // Goes through the audio variant, so like input and output it hands no waiting log lines to
    // the handler.
    return with_manager_audio(handle, [&](quorvane_sound_manager* m) {
        m->flush_audio(room_id, participant_id);
        return QVN_ERROR_NONE;
    });
}

// ---- Event managers and websocket switches ----

QVN_API qvn_error_code qvn_add_event_manager(qvn_handle handle, void* event_manager) {
    return with_manager(handle, [&](quorvane_sound_manager* m) {
        if (!event_manager) return refuse_null("The event manager provided was NULL");
        // The pointer is passed as given; this layer checks only that it is not null.
        m->add_event_manager(static_cast<qvn_event_manager_t*>(event_manager));
        return QVN_ERROR_NONE;
    });
}

// ---- Tables ----

static_assert(static_cast<int>(QVN_TABLE_HRIR_LEFT) == static_cast<int>(quorvane_table_id::j_l_irs) &&
                  static_cast<int>(QVN_TABLE_HRIR_RIGHT) == static_cast<int>(quorvane_table_id::j_r_irs) &&
                  static_cast<int>(QVN_TABLE_SPEAKER_LEFT_TO_LEFT) ==
                      static_cast<int>(quorvane_table_id::ltol_speaker_irs) &&
                  static_cast<int>(QVN_TABLE_SPEAKER_LEFT_TO_RIGHT) ==
                      static_cast<int>(quorvane_table_id::ltor_speaker_irs) &&
                  static_cast<int>(QVN_TABLE_SPEAKER_RIGHT_TO_LEFT) ==
                      static_cast<int>(quorvane_table_id::rtol_speaker_irs) &&
                  static_cast<int>(QVN_TABLE_SPEAKER_RIGHT_TO_RIGHT) ==
                      static_cast<int>(quorvane_table_id::rtor_speaker_irs) &&
                  static_cast<int>(QVN_TABLE_EQ_TARGET) == static_cast<int>(quorvane_table_id::target_values) &&
                  static_cast<int>(quorvane_table_id::count) == 7,
              "qvn_table_id follows quorvane_table_id");

// Needs no handle: the override goes to quorvane_set_table_override for the table id, not to any
// one instance. Waiting audio log lines are handed over first, as in with_manager.
QVN_API qvn_error_code qvn_set_table_override(qvn_table_id table, const float* values, int rows, int columns) {
    return qvn_guarded([&] {
        qvn_logger::get_logger()->deliver_audio_lines();
        const int index = static_cast<int>(table);
        // Both bounds are checked because table comes from the caller as any int; the
        // static_assert above makes the index mean the same table on both sides.
        if (index < 0 || index >= static_cast<int>(quorvane_table_id::count)) {
            qvn_logger::get_logger()->log(QVN_LOG_WARNING, "There is no table %i", index);
            return QVN_ERROR_INVALID_VALUE;
        }
        const quorvane_table_id id = static_cast<quorvane_table_id>(index);
        // With null values every shape and value check is skipped and rows and columns go on
        // unchecked.
        if (values) {
            int want_rows = 0;
            bool fits = rows >= 1 && columns >= 1;
            // HRIR tables need exactly QVN_HRIR_ROWS rows, speaker tables exactly
            // QVN_SPEAKER_ROWS, each with any column count of at least 1; the target table needs
            // exactly one row of QVN_TARGET_VALUES. want_rows stays 0 for the target table, so the
            // row test below skips it.
            if (id == quorvane_table_id::j_l_irs || id == quorvane_table_id::j_r_irs)
                want_rows = QVN_HRIR_ROWS;
            else if (id == quorvane_table_id::target_values)
                fits = fits && rows == 1 && columns == QVN_TARGET_VALUES;
            else
                want_rows = QVN_SPEAKER_ROWS;
            if (want_rows != 0) fits = fits && rows == want_rows;
            if (!fits) {
                qvn_logger::get_logger()->log(QVN_LOG_WARNING, "Table %i cannot have %i rows of %i values", index,
                                              rows, columns);
                return QVN_ERROR_DATA_LENGTH;
            }
            // The product is taken in long long so large shapes cannot overflow int: 100000 rows
            // of 100000 columns give 10000000000, beyond int.
            const long long count = static_cast<long long>(rows) * columns;
            for (long long i = 0; i < count; ++i) {
                // The first NaN or infinity refuses the whole table and logs its flat index, and
                // nothing is passed on.
                if (!std::isfinite(values[i])) {
                    qvn_logger::get_logger()->log(QVN_LOG_WARNING,
                                                  "Table %i holds a value that is not finite at %lld", index, i);
                    return QVN_ERROR_INVALID_VALUE;
                }
            }
        }
        quorvane_set_table_override(id, values, rows, columns);
        return QVN_ERROR_NONE;
    });
}

namespace {
// A non-null handle is still required, so a null handle gets the usual refusal; any other handle
// gets QVN_ERROR_INVALID_CONTROL and a warning, whatever the other arguments were.
qvn_error_code websocket_unavailable(qvn_handle handle) {
    return with_manager(handle, [](quorvane_sound_manager*) {
        qvn_logger::get_logger()->log(
            QVN_LOG_WARNING,
            "Websocket server is not available for the client side, windows, or mac versions of the library");
        return QVN_ERROR_INVALID_CONTROL;
    });
}
}  // namespace

QVN_API qvn_error_code qvn_enable_websockets(qvn_handle handle, bool) { return websocket_unavailable(handle); }

// The room number and event text are ignored; only the handle is checked.
QVN_API qvn_error_code qvn_send_custom_websocket_event(qvn_handle handle, int, const char*) {
    return websocket_unavailable(handle);
}

}  // extern "C"
