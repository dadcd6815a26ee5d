/*
 * Answers one JSON text request from the websocket server with one JSON reply. handle parses the
 * request with a depth limit, read_request reads the optional control_to_edit and value members
 * for every command, and dispatch runs the matching member function from a fixed name table. Each
 * command reads its members from document, calls the library through handle_of_instance (or the
 * server), stores the result code in code and fills reply. handle then adds the status, error
 * fields and an echo of the request. document, reply, code, control, value and flag are members
 * that the steps of one call share; flag is raised only by commands that change state.
 */
#include "websocket/qvn_websocket_command_handler.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_logger.h"
#include "websocket/qvn_websocket_events.h"
#include "websocket/qvn_websocket_server.h"

namespace {

using nlohmann::json;

// Sent by every demo command whose participant_id is not a negative integer.
constexpr const char* DEMO_ID_MESSAGE = "You must use a negative integer as your demo participant ID";

// A request that the JSON library reads but the handler will not act on.
class request_refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// dump() gives the value as JSON text, so an id of 4294967296 reports "The member 'room_id' holds
// 4294967296, which does not fit a 32-bit integer".
[[noreturn]] void refuse_range(const char* member, const json& number) {
    throw request_refused(std::string("The member '") + member + "' holds " + number.dump() +
                          ", which does not fit a 32-bit integer");
}

// A number is read as a 32-bit integer: a fraction is truncated toward zero
// and booleans read as 1 and 0. A number outside the int range is refused
// instead of wrapped, so a large id never lands on another room or
// participant. Any other JSON type raises the library's type error.
int to_int32(const json& number, const char* member) {
    // Unsigned values are checked first because is_number_integer() is also true for them, and a
    // value above INT64_MAX could not be read as int64_t.
    if (number.is_number_unsigned()) {
        const auto v = number.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT_MAX)) refuse_range(member, number);
        return static_cast<int>(v);
    }
    if (number.is_number_integer()) {
        const auto v = number.get<std::int64_t>();
        if (v < INT_MIN || v > INT_MAX) refuse_range(member, number);
        return static_cast<int>(v);
    }
    if (number.is_number_float()) {
        // Truncation maps 2.9 to 2 and -2.7 to -2; the range test is written negated so that NaN
        // and infinities are refused as well.
        const double v = std::trunc(number.get<double>());
        if (!(v >= static_cast<double>(INT_MIN) && v <= static_cast<double>(INT_MAX))) refuse_range(member, number);
        return static_cast<int>(v);
    }
    if (number.is_boolean()) return number.get<bool>() ? 1 : 0;
    return number.get<int>();  // throws the type error for strings, null, arrays and objects
}

// Parses the request, refusing nesting deeper than the handler allows before
// the document is complete.
json parse_request(const std::string& request) {
    // Called by the parser at each event with the current nesting depth; an object or array that
    // would start at depth MAX_REQUEST_DEPTH or deeper aborts the parse with request_refused,
    // which handle catches apart from the library's own errors.
    const json::parser_callback_t limit_depth = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= qvn_websocket_command_handler::MAX_REQUEST_DEPTH)
            throw request_refused("The request nests objects and arrays deeper than " +
                                  std::to_string(qvn_websocket_command_handler::MAX_REQUEST_DEPTH) + " levels");
        // Returning true keeps every parsed value in the document.
        return true;
    };
    // Exceptions are on, so malformed JSON throws a parse error, and comments in the request are
    // not accepted.
    return json::parse(request, limit_depth, true, false);
}

}  // namespace

qvn_websocket_command_handler::qvn_websocket_command_handler(qvn_websocket_server& owner)
    : server(owner), handle_of_instance(owner.manager) {}

// flag is kept for raise_flag for the length of the call and may be null.
std::string qvn_websocket_command_handler::handle(const std::string& request, bool* caller_flag) {
    flag = caller_flag;
    try {
        // Every refusal or type error thrown while reading or dispatching ends here; exceptions of
        // other types are not caught and leave handle.
        read_request(request);
    } catch (const json::exception& e) {
        qvn_logger::get_logger()->log(QVN_LOG_ERROR, "JSON library exception: %s", e.what());
        fail(QVN_ERROR_INVALID_VALUE, e.what());
    } catch (const request_refused& e) {
        qvn_logger::get_logger()->log(QVN_LOG_ERROR, "JSON request refused: %s", e.what());
        fail(QVN_ERROR_INVALID_VALUE, e.what());
    }

    // A description set by fail is kept; otherwise the code's generic text is used.
    reply["Status"] = code == QVN_ERROR_NONE ? "OK" : "ERROR";
    if (code != QVN_ERROR_NONE) {
        reply["Error Code"] = static_cast<int>(code);
        if (!reply.contains("Error Description")) reply["Error Description"] = error_code_2_string(code);
    }
    // The echo shows the document as read, including members that inserting lookups added as null;
    // document is moved-from afterwards.
    reply["Request"] = std::move(document);
    return qvn_websocket_events::to_text(reply);
}

void qvn_websocket_command_handler::read_request(const std::string& request) {
    document = parse_request(request);
    // An inserting lookup: a missing "Command" shows as null in the echo.
    const std::string command = document["Command"].get<std::string>();

    // Both are read for every command, whether it uses them or not.
    const auto control_member = document.find("control_to_edit");
    if (control_member != document.end()) {
        // is_number_integer() also covers unsigned numbers; any other type is read as a name, so a
        // float or boolean control_to_edit throws and fails the request even for commands that
        // never use control.
        if (control_member->is_number_integer())
            control = static_cast<qvn_audio_control>(to_int32(*control_member, "control_to_edit"));
        else
            control = qvn_string_to_audio_control(control_member->get<std::string>().c_str());
    }
    const auto value_member = document.find("value");
    if (value_member != document.end()) {
        // A float or null value likewise throws at the string read, whichever command was asked
        // for.
        if (value_member->is_number_integer())
            value = to_int32(*value_member, "value");
        else if (value_member->is_boolean())
            value = value_member->get<bool>() ? 1 : 0;
        else
            value = qvn_string_to_participant_value(value_member->get<std::string>().c_str());
    }
    dispatch(command);
}

void qvn_websocket_command_handler::dispatch(const std::string& command) {
    struct entry {
        const char* name;
        void (qvn_websocket_command_handler::*run)();
    };
    using self = qvn_websocket_command_handler;
    // Built once; names are compared exactly and case-sensitively, in table order.
    static const entry commands[] = {
        {"custom_event", &self::custom_event},
        {"get_version", &self::get_version},
        {"get_library_configuration", &self::get_library_configuration},
        {"get_json_all_room_layouts", &self::get_json_all_room_layouts},
        {"get_room_layout", &self::get_room_layout},
        {"add_demo_participant", &self::add_demo_participant},
        {"remove_demo_participant", &self::remove_demo_participant},
        {"play_audio_file", &self::play_audio_file},
        {"stop_audio_file", &self::stop_audio_file},
        {"get_room_count", &self::get_room_count},
        {"get_participant_count", &self::get_participant_count},
        {"get_participant_position", &self::get_participant_position},
        {"set_participant_position", &self::set_participant_position},
        {"set_participant_seat", &self::set_participant_seat},
        {"get_participant_seat", &self::get_participant_seat},
        {"set_room_layout", &self::set_room_layout},
        {"get_participant_name", &self::get_participant_name},
        {"set_participant_name", &self::set_participant_name},
        {"get_participant_configuration", &self::get_participant_configuration},
        {"set_all_participants_state", &self::set_all_participants_state},
        {"get_participant_state", &self::get_participant_state},
        {"set_participant_state", &self::set_participant_state},
        {"get_participant_spherical", &self::get_participant_spherical},
    };
    for (const entry& c : commands) {
        if (command == c.name) {
            (this->*c.run)();
            return;
        }
    }
    // An unknown command gets the generic description of this code in handle.
    code = QVN_ERROR_INVALID_VALUE;
}

// document[member] inserts null when the member is missing, and to_int32 then throws a type error,
// so a missing member fails the whole request.
int qvn_websocket_command_handler::read_int(const char* member) { return to_int32(document[member], member); }

std::string qvn_websocket_command_handler::read_text(const char* member) {
    // A missing or non-string member throws a type error.
    return document[member].get<std::string>();
}

bool qvn_websocket_command_handler::demo_participant_allowed() {
    const json& id = document["participant_id"];
    // Demo participants live in the negative ids, apart from the
    // application's own participants.
    if (!(id.is_number_integer() && !id.is_number_unsigned() && id.get<std::int64_t>() < 0)) {
        fail(QVN_ERROR_INVALID_PARTICIPANT_ID, DEMO_ID_MESSAGE);
        return false;
    }
    return true;
}

void qvn_websocket_command_handler::raise_flag() {
    // A null flag means the caller wants no notice of changes.
    if (flag) *flag = true;
}

void qvn_websocket_command_handler::fail(qvn_error_code failure, const std::string& description) {
    code = failure;
    // Overrides the generic description that handle would otherwise add.
    reply["Error Description"] = description;
}

// ---- Commands ----

void qvn_websocket_command_handler::custom_event() {
    // The only command that raises the flag without a library call.
    code = QVN_ERROR_NONE;
    raise_flag();
}

void qvn_websocket_command_handler::get_version() { reply["version"] = qvn_get_version(); }

void qvn_websocket_command_handler::get_library_configuration() {
    const qvn_library_configuration configuration = qvn_get_library_configuration(handle_of_instance);
    reply["interleaved"] = configuration.interleaved;
    reply["output_number_channels"] = configuration.output_number_channels;
    reply["output_number_frames"] = configuration.output_number_frames;
    reply["output_sampling_rate"] = configuration.output_sampling_rate;
    reply["spatial_quality"] = configuration.spatial_quality;
}

void qvn_websocket_command_handler::get_json_all_room_layouts() {
    reply["room_layouts"] = qvn_get_json_all_room_layouts(handle_of_instance);
}

void qvn_websocket_command_handler::get_room_layout() {
    const int room_id = read_int("room_id");
    // value serves as the output parameter, replacing any value read from the request.
    code = qvn_get_room_layout(handle_of_instance, room_id, &value);
    if (code == QVN_ERROR_NONE) reply["layout_id"] = value;
}

void qvn_websocket_command_handler::add_demo_participant() {
    // Checked before any other member is read, so a refused request reaches neither the library
    // nor the server.
    if (!demo_participant_allowed()) return;
    // Members are read in this order; the first missing or ill-typed one throws and stops the
    // command before the library is called.
    const std::string name = read_text("demo_name");
    const int room_id = read_int("room_id");
    const int participant_id = read_int("participant_id");
    qvn_participant_configuration configuration{};
    configuration.input_sampling_rate = read_int("sampling_rate");
    configuration.input_number_channels = read_int("number_channels");
    configuration.type = QVN_PARTICIPANT_SOURCE_ONLY;
    code = qvn_add_participant(handle_of_instance, room_id, participant_id, name.c_str(), configuration);
    // The server's participant event follows only a successful add.
    if (code == QVN_ERROR_NONE) server.add_participant_event(room_id, participant_id, name.c_str(), configuration);
}

void qvn_websocket_command_handler::remove_demo_participant() {
    if (!demo_participant_allowed()) return;
    const int room_id = read_int("room_id");
    const int participant_id = read_int("participant_id");
    code = qvn_remove_participant(handle_of_instance, room_id, participant_id);
    if (code == QVN_ERROR_NONE) server.remove_participant_event(room_id, participant_id);
}

void qvn_websocket_command_handler::play_audio_file() {
    if (!demo_participant_allowed()) return;
    const int room_id = read_int("room_id");
    const int participant_id = read_int("participant_id");
    const std::string file_path = read_text("file_path");
    // The result code is the server's, not the library's.
    code = server.play_demo_track(room_id, participant_id, file_path);
}

void qvn_websocket_command_handler::stop_audio_file() {
    if (!demo_participant_allowed()) return;
    const int room_id = read_int("room_id");
    const int participant_id = read_int("participant_id");
    // Stopping is done by flushing the participant's queued data in the library.
    code = qvn_flush_data(handle_of_instance, room_id, participant_id);
}

void qvn_websocket_command_handler::get_room_count() {
    // value again serves as the output parameter.
    code = qvn_get_room_count(handle_of_instance, &value);
    if (code == QVN_ERROR_NONE) reply["room_count"] = value;
}

void qvn_websocket_command_handler::get_participant_count() {
    const int room_id = read_int("room_id");
    code = qvn_get_participant_count(handle_of_instance, room_id, &value);
    if (code == QVN_ERROR_NONE) reply["participant_count"] = value;
}

void qvn_websocket_command_handler::get_participant_position() {
    const int room_id = read_int("room_id");
    const int participant_id = read_int("participant_id");
    qvn_position position{};
    qvn_heading heading{};
    code = qvn_get_participant_position(handle_of_instance, room_id, participant_id, &position, &heading);
    if (code != QVN_ERROR_NONE) return;
    reply["x"] = position.x;
    reply["y"] = position.y;
    reply["z"] = position.z;
    reply["azimuth_heading"] = heading.azimuth;
    reply["elevation_heading"] = heading.elevation;
}

void qvn_websocket_command_handler::set_participant_position() {
    const int room_id = read_int("room_id");
    const int participant_id = read_int("participant_id");
    qvn_position position{};
    // Read through to_int32, so a coordinate of 1.9 becomes 1.
    position.x = read_int("x");
    position.y = read_int("y");
    position.z = read_int("z");
    qvn_heading heading{};
    heading.azimuth = read_int("azimuth_heading");
    heading.elevation = read_int("elevation_heading");
    code = qvn_set_participant_position(handle_of_instance, room_id, participant_id, position, heading);
    // The flag is raised only when the library accepted the new position.
    if (code == QVN_ERROR_NONE) raise_flag();
}

void qvn_websocket_command_handler::set_participant_seat() {
    const int room_id = read_int("room_id");
    const int participant_id = read_int("participant_id");
    const int seat_id = read_int("seat_id");
    code = qvn_set_participant_seat(handle_of_instance, room_id, participant_id, seat_id);
    if (code != QVN_ERROR_NONE) return;
    raise_flag();
    // A second call: the seat actually taken (a stacking layer, say), as
    // it stands when read.
    qvn_seat seat{};
    // Its result code is not kept: code stays that of the set call, and a failed read leaves the
    // zero-initialised seat in the reply.
    qvn_get_participant_seat(handle_of_instance, room_id, participant_id, &seat);
    reply["new_seat_id"] = seat.id;
    reply["new_seat_x"] = seat.position.x;
    reply["new_seat_y"] = seat.position.y;
    reply["new_seat_z"] = seat.position.z;
    reply["new_seat_azimuth_heading"] = seat.heading.azimuth;
    reply["new_seat_elevation_heading"] = seat.heading.elevation;
}

void qvn_websocket_command_handler::get_participant_seat() {
    const int room_id = read_int("room_id");
    const int participant_id = read_int("participant_id");
    qvn_seat seat{};
    code = qvn_get_participant_seat(handle_of_instance, room_id, participant_id, &seat);
    if (code != QVN_ERROR_NONE) return;
    reply["seat_id"] = seat.id;
    reply["seat_x"] = seat.position.x;
    reply["seat_y"] = seat.position.y;
    reply["seat_z"] = seat.position.z;
    reply["seat_azimuth_heading"] = seat.heading.azimuth;
    reply["seat_elevation_heading"] = seat.heading.elevation;
}

void qvn_websocket_command_handler::set_room_layout() {
    const int room_id = read_int("room_id");
    const int layout_id = read_int("layout_id");
    code = qvn_set_room_layout(handle_of_instance, room_id, layout_id);
    if (code == QVN_ERROR_NONE) raise_flag();
}

void qvn_websocket_command_handler::get_participant_name() {
    const int room_id = read_int("room_id");
    const int participant_id = read_int("participant_id");
    // Zero-filled, and strnlen stops at the buffer's end, so a name without a terminator still
    // yields at most NAME_BUFFER_BYTES characters.
    char name[NAME_BUFFER_BYTES] = {};
    code = qvn_get_participant_name(handle_of_instance, room_id, participant_id, name, NAME_BUFFER_BYTES);
    if (code == QVN_ERROR_NONE) reply["name"] = std::string(name, strnlen(name, sizeof name));
}

void qvn_websocket_command_handler::set_participant_name() {
    const std::string name = read_text("participant_name");
    const int room_id = read_int("room_id");
    const int participant_id = read_int("participant_id");
    code = qvn_set_participant_name(handle_of_instance, room_id, participant_id, name.c_str());
    if (code == QVN_ERROR_NONE) raise_flag();
}

void qvn_websocket_command_handler::get_participant_configuration() {
    const int room_id = read_int("room_id");
    const int participant_id = read_int("participant_id");
    qvn_participant_configuration configuration{};
    code = qvn_get_participant_configuration(handle_of_instance, room_id, participant_id, &configuration);
    if (code != QVN_ERROR_NONE) return;
    reply["input_number_channels"] = configuration.input_number_channels;
    reply["input_sampling_rate"] = configuration.input_sampling_rate;
    // Cast to int so the enumeration is written as a JSON number.
    reply["type"] = static_cast<int>(configuration.type);
}

void qvn_websocket_command_handler::set_all_participants_state() {
    const int room_id = read_int("room_id");
    // control and value are the members as read_request left them after reading control_to_edit
    // and value.
    code = qvn_set_all_participants_state(handle_of_instance, room_id, control, value);
    if (code == QVN_ERROR_NONE) raise_flag();
}

void qvn_websocket_command_handler::get_participant_state() {
    const int room_id = read_int("room_id");
    const int participant_id = read_int("participant_id");
    code = qvn_get_participant_state(handle_of_instance, room_id, participant_id, control, &value);
    // The read state replaces the value taken from the request.
    if (code == QVN_ERROR_NONE) reply["value"] = value;
}

void qvn_websocket_command_handler::set_participant_state() {
    const int room_id = read_int("room_id");
    const int participant_id = read_int("participant_id");
    code = qvn_set_participant_state(handle_of_instance, room_id, participant_id, control, value);
    if (code == QVN_ERROR_NONE) raise_flag();
}

void qvn_websocket_command_handler::get_participant_spherical() {
    const int room_id = read_int("room_id");
    // This command names its two participants listener_id and source_id instead of participant_id.
    const int listener_id = read_int("listener_id");
    const int source_id = read_int("source_id");
    int azimuth = 0;
    int elevation = 0;
    int distance = 0;
    // The three outputs start at 0 and reach the reply only when the call succeeds.
    code = qvn_get_participant_spherical(handle_of_instance, room_id, listener_id, source_id, &azimuth, &elevation,
                                         &distance);
    if (code != QVN_ERROR_NONE) return;
    reply["azimuth"] = azimuth;
    reply["elevation"] = elevation;
    reply["distance"] = distance;
}
