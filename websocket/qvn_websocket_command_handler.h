// One JSON command of the websocket control protocol, from request text to
// reply text. The server makes one handler per request; the handler performs
// the command through the flat interface with the server's manager as the
// handle and keeps nothing after the reply.
//
// Request: an object with "Command", optionally "control_to_edit" (control
// number or name) and "value" (integer, boolean or value word), and the
// members the command reads. Reply: "Status" ("OK" or "ERROR"), on failure
// "Error Code" and "Error Description", always "Request" (the request as read,
// members the command looked for but did not find shown as null), and on
// success the command's result members.
//
// Threading: any thread; handlers of different requests may run side by side.
// Logs at ERROR when the request cannot be read.
#ifndef QVN_WEBSOCKET_COMMAND_HANDLER_H
#define QVN_WEBSOCKET_COMMAND_HANDLER_H

#include <string>

#include <nlohmann/json.hpp>

#include "engine/quorvane.h"

class qvn_websocket_server;

class qvn_websocket_command_handler {
public:
    // Deepest nesting of objects and arrays that a request may use. Requests
    // are flat; deeper documents are refused before anything is done, because
    // echoing them would recurse without bound.
    static constexpr int MAX_REQUEST_DEPTH = 32;
    // Buffer size of "get_participant_name", terminating zero included.
    static constexpr int NAME_BUFFER_BYTES = 200;

    explicit qvn_websocket_command_handler(qvn_websocket_server& server);

    // Runs the request and returns the reply text. *flag (when not null) is
    // set to true by "custom_event" and by the six set-commands that succeed.
    std::string handle(const std::string& request, bool* flag);

private:
    void read_request(const std::string& request);
    void dispatch(const std::string& command);

    int read_int(const char* member);
    std::string read_text(const char* member);
    // Looks at "participant_id" of a demo command; false (with -9992 set)
    // when it is not a negative JSON integer.
    bool demo_participant_allowed();
    void raise_flag();
    void fail(qvn_error_code code, const std::string& description);

    void custom_event();
    void get_version();
    void get_library_configuration();
    void get_json_all_room_layouts();
    void get_room_layout();
    void add_demo_participant();
    void remove_demo_participant();
    void play_audio_file();
    void stop_audio_file();
    void get_room_count();
    void get_participant_count();
    void get_participant_position();
    void set_participant_position();
    void set_participant_seat();
    void get_participant_seat();
    void set_room_layout();
    void get_participant_name();
    void set_participant_name();
    void get_participant_configuration();
    void set_all_participants_state();
    void get_participant_state();
    void set_participant_state();
    void get_participant_spherical();

    qvn_websocket_server& server;
    qvn_handle handle_of_instance;
    bool* flag = nullptr;
    nlohmann::json document;  // the request, null until it parses
    nlohmann::json reply = nlohmann::json::object();
    qvn_error_code code = QVN_ERROR_NONE;
    qvn_audio_control control = QVN_CONTROL_INVALID;
    int value = -10000;  // "value" of the request, or the integer a query fetched
};

#endif  // QVN_WEBSOCKET_COMMAND_HANDLER_H
