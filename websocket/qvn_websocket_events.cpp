/*
 * Builds the JSON text of each websocket event. Every builder starts from event_named, which fills
 * "Event" and "room_id", then adds its own members and serialises the object through to_text. Only
 * add_participant reads from the engine: it fetches the seat and each control value through the
 * flat interface with the handle it is given. The other builders copy their arguments and nothing
 * is kept between calls.
 */
#include "websocket/qvn_websocket_events.h"

namespace {

using nlohmann::json;

// Names and messages are caller texts; a null one is written as empty
// rather than dereferenced.
const char* text_or_empty(const char* text) { return text ? text : ""; }

// The base object of every event. Builders add their members to it afterwards, so its two keys
// come first in each builder but are placed by name order when written.
json event_named(const char* name, int room_id) {
    json event = json::object();
    event["Event"] = name;
    event["room_id"] = room_id;
    return event;
}

}  // namespace

std::string qvn_websocket_events::to_text(const json& document) {
    // Without the replace handler, dump would throw on a participant name or message holding
    // invalid UTF-8, and the event would be lost instead of sent with U+FFFD in place of the bad
    // bytes.
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string qvn_websocket_events::create_room(int room_id) { return to_text(event_named("create_room", room_id)); }

std::string qvn_websocket_events::destroy_room(int room_id) {
    return to_text(event_named("destroy_room", room_id));
}

std::string qvn_websocket_events::add_participant(qvn_handle handle, int room_id, int participant_id,
                                                  const char* name, qvn_participant_configuration configuration) {
    json event = event_named("add_participant", room_id);
    event["participant_id"] = participant_id;
    event["participant_name"] = text_or_empty(name);
    event["input_number_channels"] = configuration.input_number_channels;
    event["input_sampling_rate"] = configuration.input_sampling_rate;
    // The participant type is written as its enum number, not as a name.
    event["type"] = static_cast<int>(configuration.type);

    // The reads are separate interface calls; their codes are not examined,
    // a failed read leaves the zeros it was given.
    qvn_seat seat{};
    qvn_get_participant_seat(handle, room_id, participant_id, &seat);
    // These keys ("seat_id", "seat_x", ...) differ from the "seat", "x", "y", "z" keys of the move
    // event, so clients must read the two events separately.
    event["seat_id"] = seat.id;
    event["seat_x"] = seat.position.x;
    event["seat_y"] = seat.position.y;
    event["seat_z"] = seat.position.z;
    event["azimuth_heading"] = seat.heading.azimuth;
    event["elevation_heading"] = seat.heading.elevation;

    // The loop takes the controls as one run of enum numbers from the first to the last control.
    // Both ends are included, which gives one member per control in 1..16.
    for (int number = QVN_CONTROL_STEREO_BYPASS_ENABLE; number <= QVN_CONTROL_SIDEBAR_ROOM; ++number) {
        const auto control = static_cast<qvn_audio_control>(number);
        // The value is reset for every control so that a failed read writes 0 rather than the
        // previous control's value.
        int value = 0;
        qvn_get_participant_state(handle, room_id, participant_id, control, &value);
        // Each control becomes a top-level member keyed by its own name, next to the fixed members
        // above.
        event[qvn_audio_control_to_string(control)] = value;
    }
    return to_text(event);
}

std::string qvn_websocket_events::remove_participant(int room_id, int participant_id) {
    json event = event_named("remove_participant", room_id);
    event["participant_id"] = participant_id;
    return to_text(event);
}

std::string qvn_websocket_events::set_participant_seat(int room_id, int participant_id, qvn_seat seat) {
    // The event name on the wire is "move_participant_event", not the builder's name, so clients
    // must match that exact text.
    json event = event_named("move_participant_event", room_id);
    event["participant_id"] = participant_id;
    event["seat"] = seat.id;
    event["x"] = seat.position.x;
    event["y"] = seat.position.y;
    event["z"] = seat.position.z;
    event["azimuth_heading"] = seat.heading.azimuth;
    event["elevation_heading"] = seat.heading.elevation;
    return to_text(event);
}

std::string qvn_websocket_events::set_participant_position(int room_id, int participant_id, qvn_position position,
                                                           qvn_heading heading) {
    json event = event_named("set_participant_position", room_id);
    event["participant_id"] = participant_id;
    event["x"] = position.x;
    event["y"] = position.y;
    event["z"] = position.z;
    event["azimuth_heading"] = heading.azimuth;
    event["elevation_heading"] = heading.elevation;
    return to_text(event);
}

std::string qvn_websocket_events::set_participant_state(int room_id, int participant_id, qvn_audio_control control,
                                                        int value) {
    json event = event_named("set_participant_state", room_id);
    event["participant_id"] = participant_id;
    event["control_to_edit"] = qvn_audio_control_to_string(control);
    event["value"] = value;
    return to_text(event);
}

std::string qvn_websocket_events::set_all_participants_state(int room_id, qvn_audio_control control, int value) {
    json event = event_named("set_all_participants_state", room_id);
    event["control_to_edit"] = qvn_audio_control_to_string(control);
    event["value"] = value;
    return to_text(event);
}

std::string qvn_websocket_events::set_room_layout(int room_id, int layout_id) {
    json event = event_named("set_room_layout", room_id);
    // The layout id is carried under "room_config_id".
    event["room_config_id"] = layout_id;
    return to_text(event);
}

std::string qvn_websocket_events::set_name(int room_id, int participant_id, const char* name) {
    json event = event_named("set_name", room_id);
    event["participant_id"] = participant_id;
    event["name"] = text_or_empty(name);
    return to_text(event);
}

std::string qvn_websocket_events::custom(int room_id, const char* message) {
    json event = event_named("custom_event", room_id);
    event["message"] = text_or_empty(message);
    return to_text(event);
}
