// The library instance's JSON control endpoint. It holds its configuration and
// the handle of its instance, answers JSON commands through the instance's
// flat interface, builds the JSON event texts and checks demo audio files. It
// has no network transport: run, stop and the other transport operations do
// nothing, and every event text is built and dropped.
//
// Threading: after construction (and the owner's setting of manager) the
// server's fields only are read; every operation may run on any thread and
// side by side, relying on the engine's locks inside each interface call.
#ifndef QVN_WEBSOCKET_SERVER_H
#define QVN_WEBSOCKET_SERVER_H

#include <cstddef>
#include <string>

#include "engine/quorvane.h"
#include "websocket/qvn_websocket_config.h"

class quorvane_sound_manager;

class qvn_websocket_server : public qvn_event_manager_t {
public:
    // Largest configuration file read, in bytes: seven short members need a
    // few hundred.
    static constexpr std::size_t MAX_CONFIGURATION_FILE_BYTES = 1u << 20;

    // Reads the configuration file. Throws quorvane_exception for a null
    // path (-9990), a path that cannot be opened or names no regular file (a
    // FIFO is refused, never waited on; -9980), a missing key, a port outside
    // 0..65535, a value of the wrong JSON type, or a file that is not JSON,
    // nests deeper than QVN_MAX_JSON_DOCUMENT_DEPTH or is larger than
    // MAX_CONFIGURATION_FILE_BYTES (-9979).
    // The messages name the key, or the kind and byte position of a syntax
    // error; they never quote the file's text.
    explicit qvn_websocket_server(const char* configuration_path);
    virtual ~qvn_websocket_server();

    qvn_websocket_server(const qvn_websocket_server&) = delete;
    qvn_websocket_server& operator=(const qvn_websocket_server&) = delete;

    // Event builders, one per callback of qvn_event_manager_t and in its
    // order. Each builds its event text and hands it to broadcast_message.
    // The server is not registered as an event manager: only the demo
    // commands of parse_incoming_message call two of them.
    virtual void create_room_event(int room_id);
    virtual void destroy_room_event(int room_id);
    // Reads the participant's seat and controls from this instance.
    virtual void add_participant_event(int room_id, int participant_id, const char* name,
                                       qvn_participant_configuration configuration);
    virtual void remove_participant_event(int room_id, int participant_id);
    virtual void set_participant_seat_event(int room_id, int participant_id, qvn_seat seat);
    virtual void set_participant_position_event(int room_id, int participant_id, qvn_position position,
                                                qvn_heading heading);
    virtual void set_participant_state_event(int room_id, int participant_id, qvn_audio_control control,
                                             int value);
    virtual void set_all_participants_state_event(int room_id, qvn_audio_control control, int value);
    virtual void set_room_layout_event(int room_id, int layout_id);
    virtual void set_name_event(int room_id, int participant_id, const char* name);
    void custom_event(int room_id, const char* message);

    // Performs one JSON command through the flat interface with manager as
    // the handle and returns the JSON reply. Sets *flag to true (never to
    // false) after a successful change of a seat, position, layout, name or
    // control and for "custom_event"; a null flag is allowed.
    std::string parse_incoming_message(std::string request, bool* flag);

    // Checks that the WAVE file at file_path has the participant's input rate
    // and channel count; plays nothing. -9990 when the path names no regular
    // WAVE file that can be opened, otherwise the code of
    // qvn_get_participant_configuration, -9995 (rate), -9996 (channels) or
    // -10000. Failures are logged at ERROR.
    qvn_error_code play_demo_track(int room_id, int participant_id, std::string file_path);

    // Transport operations: no transport exists, so they return at once.
    void run();
    void run_threaded_function();
    void stop();
    void broadcast_message(std::string message);
    void process_audio_file(int room_id, int participant_id, std::string file_path);

    const qvn_websocket_config& get_configuration() const { return configuration; }

    quorvane_sound_manager* manager = nullptr;  // set by the owning instance; the handle of every call

private:
    qvn_websocket_config configuration;
};

#endif  // QVN_WEBSOCKET_SERVER_H
