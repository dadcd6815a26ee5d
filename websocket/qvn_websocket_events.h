// The JSON texts of the websocket events: one builder per kind of change that
// the engine reports to event managers, and the custom event.
//
// Each text is a compact object: "Event" names the event, the other members
// carry its arguments. Every builder is reentrant, keeps no state and may be
// called from any thread; only add_participant calls into the engine (one
// locked interface call per value it reads, each of which may log).
#ifndef QVN_WEBSOCKET_EVENTS_H
#define QVN_WEBSOCKET_EVENTS_H

#include <string>

#include <nlohmann/json.hpp>

#include "engine/quorvane.h"

class qvn_websocket_events {
public:
    static std::string create_room(int room_id);
    static std::string destroy_room(int room_id);
    // Adds the participant's current seat and its sixteen control values,
    // read from the instance behind handle. Reads that fail contribute zeros.
    static std::string add_participant(qvn_handle handle, int room_id, int participant_id, const char* name,
                                       qvn_participant_configuration configuration);
    static std::string remove_participant(int room_id, int participant_id);
    static std::string set_participant_seat(int room_id, int participant_id, qvn_seat seat);
    static std::string set_participant_position(int room_id, int participant_id, qvn_position position,
                                                qvn_heading heading);
    // The control is written by name; a control outside 1..16 gives the
    // empty name (after the conversion's WARNING).
    static std::string set_participant_state(int room_id, int participant_id, qvn_audio_control control,
                                             int value);
    static std::string set_all_participants_state(int room_id, qvn_audio_control control, int value);
    static std::string set_room_layout(int room_id, int layout_id);
    static std::string set_name(int room_id, int participant_id, const char* name);
    static std::string custom(int room_id, const char* message);

    // Compact serialisation shared by events and command replies: no white
    // space, members in ascending byte order of their names, UTF-8 written
    // unescaped; bytes that are not valid UTF-8 become U+FFFD, so every
    // document yields a text.
    static std::string to_text(const nlohmann::json& document);
};

#endif  // QVN_WEBSOCKET_EVENTS_H
