/*
 * Quorvane conference engine: the flat interface.
 *
 * A library instance (qvn_handle) holds rooms; a room holds participants
 * identified by ids the caller chooses. For every block the application
 * pushes each talker's audio in and pulls each listener's mix out.
 *
 * Threading: any thread may call any function. Audio calls of different
 * participants and rooms run in parallel; room creation and destruction,
 * layout changes and event-manager registration take the instance's lock
 * exclusively. qvn_destroy_library must not overlap any other call on the
 * same handle. Event-manager callbacks run on the calling thread and must not
 * call back into the same instance.
 *
 * Checks and failures, the same for every function: a null handle is
 * refused first (QVN_ERROR_HANDLE_NULL; QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED
 * from qvn_destroy_library), then a NULL pointer argument
 * (QVN_ERROR_DATA_NULL; only pointers documented as optional may be NULL),
 * then the values. Every refusal is logged once, a null handle or pointer at
 * ERROR. After a failure, every out-pointer that is not NULL holds the
 * function's failure value: 0 (all fields 0 for a seat, position or
 * heading; an empty text for a name buffer of at least one char), except
 * {-1, -1, 4} for a participant configuration. No exception leaves the
 * library.
 *
 * This header compiles as C11 and as C++.
 */
#ifndef QUORVANE_H
#define QUORVANE_H

#include <stdbool.h>

#if defined(_WIN32)
#  if defined(QVN_BUILDING_LIBRARY)
#    define QVN_API __declspec(dllexport)
#  else
#    define QVN_API __declspec(dllimport)
#  endif
#else
#  define QVN_API __attribute__((visibility("default")))
#endif

/* In C++ every enumeration gets int as its underlying type, so values that a
 * C caller passes outside the enumerators' range are still representable. */
#ifdef __cplusplus
#  define QVN_ENUM(name) enum name : int
extern "C" {
#else
#  define QVN_ENUM(name) enum name
#endif

typedef QVN_ENUM(qvn_error_code) {
    QVN_ERROR_NONE = -10000,
    QVN_ERROR_HANDLE_NULL = -9999,
    QVN_ERROR_DATA_NULL = -9998,
    QVN_ERROR_DATA_LENGTH = -9997,
    QVN_ERROR_NUM_CHANNELS = -9996,
    QVN_ERROR_SAMPLE_RATE = -9995,
    QVN_ERROR_SPATIAL_QUALITY = -9994,
    QVN_ERROR_INVALID_ROOM_ID = -9993,
    QVN_ERROR_INVALID_PARTICIPANT_ID = -9992,
    QVN_ERROR_INVALID_CONTROL = -9991,
    QVN_ERROR_INVALID_VALUE = -9990,
    QVN_ERROR_INVALID_HEADING = -9989,
    QVN_ERROR_ROOM_CONFIGURATION = -9988,
    QVN_ERROR_NO_INPUT_AUDIO = -9987,
    QVN_ERROR_PARTICIPANT_TYPE = -9986,
    QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED = -9985,
    QVN_ERROR_FILE_NOT_FOUND = -9980,
    QVN_ERROR_WEBSOCKET_CONFIGURATION = -9979
} qvn_error_code;

typedef QVN_ENUM(qvn_log_level) {
    QVN_LOG_VERBOSE = 0,
    QVN_LOG_DEBUG = 1,
    QVN_LOG_INFO = 2,
    QVN_LOG_WARNING = 3,
    QVN_LOG_ERROR = 4
} qvn_log_level;

/* The sixteen per-participant controls; QVN_CONTROL_INVALID names none. */
typedef QVN_ENUM(qvn_audio_control) {
    QVN_CONTROL_STEREO_BYPASS_ENABLE = 1,   /* 0/1, default 0 */
    QVN_CONTROL_MUTE_ENABLE = 2,            /* 0/1, default 0 */
    QVN_CONTROL_ANC_ENABLE = 3,             /* 0/1, default 0 */
    QVN_CONTROL_ANC_HIGH = 4,               /* 0/1, default 1 */
    QVN_CONTROL_ANC_MIX = 5,                /* 0..100, default 100 */
    QVN_CONTROL_AGC_ENABLE = 6,             /* 0/1, default 0 */
    QVN_CONTROL_AUTO_EQ_ENABLE = 7,         /* 0/1, default 0; 48 kHz talkers only */
    QVN_CONTROL_MIXING_3D_ENABLE = 8,       /* 0/1, default 0 */
    QVN_CONTROL_MIXING_3D_ATTENUATION = 9,  /* 0..40 dB, default 6 */
    QVN_CONTROL_MIXING_3D_MAX_DISTANCE = 10,/* >= 0, default 300 */
    QVN_CONTROL_MIXING_3D_REVERB_ENABLE = 11,/* 0/1, default 1 */
    QVN_CONTROL_DEVICE = 12,                /* qvn_device_types, default 1 */
    QVN_CONTROL_HALF_SPAN_ANGLE = 13,       /* 0..89 degrees, default 15 */
    QVN_CONTROL_MASTER_GAIN = 14,           /* 0..100 percent, default 100 */
    QVN_CONTROL_WHISPER_ROOM = 15,          /* 0..100, 0 = none */
    QVN_CONTROL_SIDEBAR_ROOM = 16,          /* 0..100, 0 = none */
    QVN_CONTROL_INVALID = 17
} qvn_audio_control;

typedef QVN_ENUM(qvn_participant_type) {
    QVN_PARTICIPANT_REGULAR = 1,
    QVN_PARTICIPANT_SOURCE_ONLY = 2,
    QVN_PARTICIPANT_LISTENER_ONLY = 3
} qvn_participant_type;

typedef QVN_ENUM(qvn_device_types) {
    QVN_DEVICE_HEADPHONE = 1,
    QVN_DEVICE_SPEAKER = 2
} qvn_device_types;

/* Sample format of a caller's buffer. */
typedef QVN_ENUM(quorvane_data_type) {
    QVN_DATA_TYPE_SHORT = 0,
    QVN_DATA_TYPE_FLOAT = 1,
    QVN_DATA_TYPE_DOUBLE = 2
} quorvane_data_type;

typedef struct qvn_library_configuration {
    int output_sampling_rate;   /* 8000, 16000, 24000, 32000 or 48000 Hz */
    int output_number_frames;   /* frames per channel of a 10 or 20 ms block */
    int output_number_channels; /* 1 or 2 */
    bool interleaved;           /* every two-channel buffer, a stereo talker's input
                                 * as well as a two-channel output, is interleaved
                                 * (L R L R ...) when true, planar (all left
                                 * samples, then all right) when false */
    int spatial_quality;        /* 1..5: head-related response length */
} qvn_library_configuration;

typedef struct qvn_participant_configuration {
    int input_sampling_rate;    /* Hz, at most 48000 */
    int input_number_channels;  /* 1 or 2 */
    qvn_participant_type type;
} qvn_participant_configuration;

/* Integer coordinates in distance units (1 unit = 1 cm); y is vertical. */
typedef struct qvn_position {
    int x;
    int y;
    int z;
} qvn_position;

/* Degrees: azimuth -180..180 (positive towards +x), elevation -90..90. */
typedef struct qvn_heading {
    int azimuth;
    int elevation;
} qvn_heading;

/* id: seat number (1.. listed seats and stacking layers, 0 or below the zero
 * seat, -1 a free position in an open room). */
typedef struct qvn_seat {
    int id;
    qvn_position position;
    qvn_heading heading;
} qvn_seat;

typedef void* qvn_handle;

/* Callbacks fired after successful changes; any field may be NULL. */
typedef struct qvn_event_manager_t {
    void (*create_room)(int room_id);
    void (*destroy_room)(int room_id);
    void (*add_participant)(int room_id, int participant_id, const char* name,
                            qvn_participant_configuration config);
    void (*remove_participant)(int room_id, int participant_id);
    void (*set_participant_seat)(int room_id, int participant_id, qvn_seat seat);
    void (*set_participant_position)(int room_id, int participant_id,
                                     qvn_position position, qvn_heading heading);
    void (*set_participant_state)(int room_id, int participant_id,
                                  qvn_audio_control control, int value);
    void (*set_all_participants_state)(int room_id, qvn_audio_control control, int value);
    void (*set_room_layout)(int room_id, int layout_id);
    void (*set_participant_name)(int room_id, int participant_id, const char* name);
} qvn_event_manager_t;

/* ---- Lifecycle, version, logging, error texts ---- */

/* Strict: a bad room-layout or websocket file fails the call (NULL). */
QVN_API qvn_handle qvn_initialize_library(const char* room_layout_path,
                                          const char* websocket_config_path,
                                          qvn_error_code* error_code,
                                          qvn_library_configuration config);
/* Tolerant: falls back to the built-in layout and goes on without a server. */
QVN_API qvn_handle qvn_initialize_library_from_memory(const char* room_layout_path,
                                                      const char* websocket_config_path,
                                                      qvn_error_code* error_code,
                                                      qvn_library_configuration config);
QVN_API qvn_error_code qvn_destroy_library(qvn_handle handle);
QVN_API qvn_library_configuration qvn_get_library_configuration(qvn_handle handle);
QVN_API const char* qvn_get_version(void);
QVN_API qvn_error_code qvn_enable_logging(bool enable);
QVN_API qvn_error_code qvn_set_log_level(qvn_log_level level);
QVN_API const char* qvn_error_code_to_string(qvn_error_code code);

/* ---- Control names and values as text (no instance needed) ---- */

QVN_API const char* qvn_audio_control_to_string(qvn_audio_control control);
QVN_API qvn_audio_control qvn_string_to_audio_control(const char* name);
QVN_API int qvn_string_to_participant_value(const char* text);

/* ---- Rooms and layouts ---- */

QVN_API qvn_error_code qvn_create_room(qvn_handle handle, int room_id);
QVN_API qvn_error_code qvn_destroy_room(qvn_handle handle, int room_id);
QVN_API qvn_error_code qvn_set_room_layout(qvn_handle handle, int room_id, int layout_id);
QVN_API qvn_error_code qvn_get_room_layout(qvn_handle handle, int room_id, int* layout_id);
QVN_API qvn_error_code qvn_get_room_count(qvn_handle handle, int* room_count);
/* The whole room-layout document as compact JSON; owned by the instance. */
QVN_API const char* qvn_get_json_all_room_layouts(qvn_handle handle);

/* ---- Participants, seats and positions ---- */

QVN_API qvn_error_code qvn_add_participant(qvn_handle handle, int room_id, int participant_id,
                                           const char* name,
                                           qvn_participant_configuration config);
QVN_API qvn_error_code qvn_remove_participant(qvn_handle handle, int room_id, int participant_id);
QVN_API qvn_error_code qvn_set_participant_seat(qvn_handle handle, int room_id,
                                                int participant_id, int seat_number);
QVN_API qvn_error_code qvn_get_participant_seat(qvn_handle handle, int room_id,
                                                int participant_id, qvn_seat* seat);
QVN_API qvn_error_code qvn_set_participant_position(qvn_handle handle, int room_id,
                                                    int participant_id, qvn_position position,
                                                    qvn_heading heading);
QVN_API qvn_error_code qvn_get_participant_position(qvn_handle handle, int room_id,
                                                    int participant_id, qvn_position* position,
                                                    qvn_heading* heading);
QVN_API qvn_error_code qvn_get_participant_spherical(qvn_handle handle, int room_id,
                                                     int listener_id, int source_id,
                                                     int* azimuth, int* elevation,
                                                     int* distance);
/* Processing delay from a talker's input to a listener's output as both
 * participants' controls now stand: an impulse pushed as input sample t of
 * the talker comes out of the listener at output sample
 * t * output rate / input rate + *delay_samples (counted from the first
 * block of each; blocks left waiting in the listener's queue are not
 * counted, and there are none while each input call is followed by the
 * output call). In samples at the library's output rate, rounded to the
 * nearest. Counted, each only while it runs: on the talker's side the input
 * resampler (inputs not at 48 kHz), noise suppression (its delay at the
 * level QVN_CONTROL_ANC_HIGH chooses; the wet/dry mix does not change it),
 * the equaliser and gain control (the de-esser adds none); on the
 * listener's side the 3D renderer (one block, plus the arrival time of the
 * response it renders the talker's current direction with, made from the
 * head-related tables the instance was created with), cross-talk
 * cancellation, the limiter's look-ahead and the output resampler (output
 * rates below 48 kHz). Bypass on either side removes that side's effects
 * from the sum. The arrival time is the tap at which |left| + |right| of the
 * full-band response peaks, so a click comes out of the listener with its
 * peak exactly there; sound of a talker below 48 kHz, band-limited, may peak
 * a sample to either side. Changing a control or a position changes the
 * result from the next block on. Returns QVN_ERROR_HANDLE_NULL for a null handle, QVN_ERROR_DATA_NULL
 * for a null delay_samples, QVN_ERROR_INVALID_ROOM_ID for a room that does
 * not exist, QVN_ERROR_INVALID_PARTICIPANT_ID when either id is not in the
 * room or both are the same, QVN_ERROR_PARTICIPANT_TYPE for a listener-only
 * talker or a source-only listener; *delay_samples is 0 on failure. */
QVN_API qvn_error_code qvn_get_processing_delay(qvn_handle handle, int room_id,
                                                int talker_id, int listener_id,
                                                int* delay_samples);
QVN_API qvn_error_code qvn_get_participant_count(qvn_handle handle, int room_id,
                                                 int* participant_count);
QVN_API qvn_error_code qvn_get_participant_configuration(qvn_handle handle, int room_id,
                                                         int participant_id,
                                                         qvn_participant_configuration* config);

/* ---- Controls and names ---- */

QVN_API qvn_error_code qvn_set_participant_state(qvn_handle handle, int room_id,
                                                 int participant_id, qvn_audio_control control,
                                                 int value);
QVN_API qvn_error_code qvn_set_all_participants_state(qvn_handle handle, int room_id,
                                                      qvn_audio_control control, int value);
QVN_API qvn_error_code qvn_get_participant_state(qvn_handle handle, int room_id,
                                                 int participant_id, qvn_audio_control control,
                                                 int* value);
QVN_API qvn_error_code qvn_set_participant_name(qvn_handle handle, int room_id,
                                                int participant_id, const char* name);
QVN_API qvn_error_code qvn_get_participant_name(qvn_handle handle, int room_id,
                                                int participant_id, char* name, int length);

/* ---- Audio: one block per call; allocate nothing, log nothing on success ---- */

/* Audio calls never wait for the logger or its handler, whatever the log
 * level: the lines they report without failing (an output call without
 * input audio, at DEBUG; a talker's queue starting to overflow, at WARNING)
 * wait, unformatted, until the next logged message or the next call that is
 * not an audio call hands them to the handler. A refused audio call (a null
 * buffer, a wrong length, an unknown id) logs its reason at once. */

/* Input blocks hold frames x input_number_channels samples, frames being the
 * talker's rate x output_number_frames / output_sampling_rate. A two-channel
 * (stereo) talker's block follows the library configuration's interleaved
 * flag exactly as the outputs do: L R L R ... when it is true, all left
 * samples then all right samples when it is false. */
QVN_API qvn_error_code qvn_input_audio_short(qvn_handle handle, int room_id, int participant_id,
                                             const short* input, int frames);
QVN_API qvn_error_code qvn_input_audio_float(qvn_handle handle, int room_id, int participant_id,
                                             const float* input, int frames);
QVN_API qvn_error_code qvn_input_audio_double(qvn_handle handle, int room_id, int participant_id,
                                              const double* input, int frames);
/* Output blocks hold output_number_frames x output_number_channels samples;
 * QVN_ERROR_NO_INPUT_AUDIO comes with a zero-filled buffer. */
QVN_API qvn_error_code qvn_output_audio_short(qvn_handle handle, int room_id,
                                              int participant_id, short* output);
QVN_API qvn_error_code qvn_output_audio_float(qvn_handle handle, int room_id,
                                              int participant_id, float* output);
QVN_API qvn_error_code qvn_output_audio_double(qvn_handle handle, int room_id,
                                               int participant_id, double* output);
QVN_API qvn_error_code qvn_flush_data(qvn_handle handle, int room_id, int participant_id);

/* ---- Spatial and equaliser tables ---- */

/* The constant tables, float32, row after row (row r starts at
 * values + r * columns):
 *   QVN_TABLE_HRIR_LEFT, QVN_TABLE_HRIR_RIGHT: 672 rows (row = level * 168 +
 *     elevation_row * 24 + azimuth_step: distance levels 0, 100, 200 and
 *     300 cm, elevations -90 to 90 in steps of 30 degrees, azimuths 0 to 345
 *     in steps of 15 degrees, positive towards +x) of head-related impulse
 *     responses at 48 kHz, any number of taps (the built-in ones have 8192;
 *     the spatial quality uses the first 512 to 8192 of them);
 *   QVN_TABLE_SPEAKER_LEFT_TO_LEFT .. QVN_TABLE_SPEAKER_RIGHT_TO_RIGHT: 90
 *     rows (half-span angles 0 to 89 degrees) of cross-talk cancellation
 *     filters at 48 kHz (the built-in ones have 2048 taps);
 *   QVN_TABLE_EQ_TARGET: 1 row of 1024 values, the equaliser's target speech
 *     spectrum in dB over the bins of a 2048-point transform at 48 kHz. */
typedef QVN_ENUM(qvn_table_id) {
    QVN_TABLE_HRIR_LEFT = 0,
    QVN_TABLE_HRIR_RIGHT = 1,
    QVN_TABLE_SPEAKER_LEFT_TO_LEFT = 2,
    QVN_TABLE_SPEAKER_LEFT_TO_RIGHT = 3,
    QVN_TABLE_SPEAKER_RIGHT_TO_LEFT = 4,
    QVN_TABLE_SPEAKER_RIGHT_TO_RIGHT = 5,
    QVN_TABLE_EQ_TARGET = 6
} qvn_table_id;

/* Replaces one of the tables for the whole process, for example with the
 * tables quorvane-tables writes for another head (--sofa FILE --out DIR);
 * values == NULL puts the built-in table back. No instance is needed.
 * Library instances created afterwards render with the new table (the
 * head-related and loudspeaker tables are read when an instance is created,
 * the equaliser's target when a talker's equaliser is first switched on);
 * instances that already exist keep what they have. The table is not
 * copied: values must stay valid and unchanged until the table is replaced
 * or restored and every instance created meanwhile is destroyed. Do not call
 * it while another thread creates an instance. Returns QVN_ERROR_NONE,
 * QVN_ERROR_INVALID_VALUE for an unknown table or a value that is not
 * finite, QVN_ERROR_DATA_LENGTH for rows or columns that do not fit the
 * table (see above); a refused table changes nothing. */
QVN_API qvn_error_code qvn_set_table_override(qvn_table_id table, const float* values,
                                              int rows, int columns);

/* ---- Event managers and websocket switches ---- */

/* event_manager points to a qvn_event_manager_t that stays valid until the
 * instance is destroyed. */
QVN_API qvn_error_code qvn_add_event_manager(qvn_handle handle, void* event_manager);
QVN_API qvn_error_code qvn_enable_websockets(qvn_handle handle, bool enable);
QVN_API qvn_error_code qvn_send_custom_websocket_event(qvn_handle handle, int room_id,
                                                       const char* message);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_H */
