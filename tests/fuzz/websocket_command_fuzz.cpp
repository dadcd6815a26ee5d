// Fuzzes the websocket command handler on a live instance: the input is one
// request text per line (up to eight), answered in turn. Every reply must be
// compact sorted JSON with "Status" and the echoed "Request"; a failure
// carries a documented "Error Code" and an "Error Description"; a success
// carries the members its command promises. One instance serves every input
// (building one costs tens of milliseconds): a closed, an open and a seatless
// layout, and rooms 1 and 2 with three participants each, restored before
// each input when a request destroyed or crowded them.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/quorvane_sound_manager.h"
#include "tests/fuzz/fuzz_support.h"
#include "websocket/qvn_websocket_server.h"

using namespace qvn_fuzz;
using nlohmann::json;

namespace {

const char* const LAYOUTS = R"({"default": "closed", "room_list": {
  "closed": {"id": 2, "desc": "four seats", "allowParticipantStacking": false, "stackDelta": 50, "openRoom": false,
             "centerPoint": {"x": 0, "y": 0, "z": 0},
             "seats": [{"x": 100, "y": 0, "z": 0}, {"x": -100, "y": 0, "z": 0}, {"x": 0, "y": 0, "z": 100},
                       {"x": 0, "y": 20, "z": -100}],
             "defaultStates": {"QVN_CONTROL_MASTER_GAIN": 80}},
  "open": {"id": 3, "desc": "free", "allowParticipantStacking": true, "openRoom": true,
           "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": [{"x": 0, "y": 0, "z": 100}]},
  "empty": {"id": 4, "desc": "no seats", "allowParticipantStacking": false, "stackDelta": 0, "openRoom": false,
            "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": []}}})";

const char* const WEBSOCKET = R"({"port": 9000, "cert_file_name": "c", "dh_params_file_name": "d",
  "key_file_name": "k", "passphrase": "p", "authentification_key": "a", "authentification_value": "v"})";

// Result members of a successful reply, by command.
const std::map<std::string, std::vector<const char*>>& result_members() {
    static const std::map<std::string, std::vector<const char*>> members{
        {"custom_event", {}},
        {"get_version", {"version"}},
        {"get_library_configuration",
         {"interleaved", "output_number_channels", "output_number_frames", "output_sampling_rate", "spatial_quality"}},
        {"get_json_all_room_layouts", {"room_layouts"}},
        {"get_room_layout", {"layout_id"}},
        {"add_demo_participant", {}},
        {"remove_demo_participant", {}},
        {"play_audio_file", {}},
        {"stop_audio_file", {}},
        {"get_room_count", {"room_count"}},
        {"get_participant_count", {"participant_count"}},
        {"get_participant_position", {"x", "y", "z", "azimuth_heading", "elevation_heading"}},
        {"set_participant_position", {}},
        {"set_participant_seat",
         {"new_seat_id", "new_seat_x", "new_seat_y", "new_seat_z", "new_seat_azimuth_heading",
          "new_seat_elevation_heading"}},
        {"get_participant_seat",
         {"seat_id", "seat_x", "seat_y", "seat_z", "seat_azimuth_heading", "seat_elevation_heading"}},
        {"set_room_layout", {}},
        {"get_participant_name", {"name"}},
        {"set_participant_name", {}},
        {"get_participant_configuration", {"input_number_channels", "input_sampling_rate", "type"}},
        {"set_all_participants_state", {}},
        {"get_participant_state", {"value"}},
        {"set_participant_state", {}},
        {"get_participant_spherical", {"azimuth", "elevation", "distance"}},
    };
    return members;
}

bool documented(int code) {
    switch (code) {
        case QVN_ERROR_HANDLE_NULL: case QVN_ERROR_DATA_NULL: case QVN_ERROR_DATA_LENGTH:
        case QVN_ERROR_NUM_CHANNELS: case QVN_ERROR_SAMPLE_RATE: case QVN_ERROR_INVALID_ROOM_ID:
        case QVN_ERROR_INVALID_PARTICIPANT_ID: case QVN_ERROR_INVALID_CONTROL: case QVN_ERROR_INVALID_VALUE:
        case QVN_ERROR_INVALID_HEADING: case QVN_ERROR_PARTICIPANT_TYPE:
            return true;
        default:
            return false;
    }
}

void check_reply(const std::string& request, const std::string& text) {
    const json reply = expect_canonical_json("the reply", text);
    if (!reply.is_object()) fail("the reply is not an object: %s", text.c_str());
    const auto status = reply.find("Status");
    if (status == reply.end() || !status->is_string()) fail("no Status: %s", text.c_str());
    if (!reply.contains("Request")) fail("no Request: %s", text.c_str());
    if (*status == "ERROR") {
        const auto code = reply.find("Error Code");
        if (code == reply.end() || !code->is_number_integer() || !documented(code->get<int>()))
            fail("undocumented error code: %s", text.c_str());
        const auto description = reply.find("Error Description");
        if (description == reply.end() || !description->is_string() || description->get<std::string>().empty())
            fail("no error description: %s", text.c_str());
        return;
    }
    if (*status != "OK") fail("Status is neither OK nor ERROR: %s", text.c_str());
    if (reply.contains("Error Code") || reply.contains("Error Description")) fail("an OK with an error: %s", text.c_str());
    // A success was a command of the table, read from a JSON object.
    const json& echoed = reply["Request"];
    if (!echoed.is_object() || !echoed.contains("Command") || !echoed["Command"].is_string())
        fail("an OK for a request without a command: %s (request %s)", text.c_str(), request.c_str());
    const auto row = result_members().find(echoed["Command"].get<std::string>());
    if (row == result_members().end()) fail("an OK for an unknown command: %s", text.c_str());
    for (const char* member : row->second)
        if (!reply.contains(member)) fail("the reply lacks %s: %s", member, text.c_str());
    if (row->first == "get_json_all_room_layouts") {
        if (!reply["room_layouts"].is_string()) fail("room_layouts is not a text");
        expect_canonical_json("the layouts in the reply", reply["room_layouts"].get<std::string>());
    }
}

// Rooms 1 and 2 as every input starts from them: three participants each,
// rebuilt when a room is gone or has gathered more than a dozen (each demo
// participant costs a few milliseconds to build).
void restore_rooms(qvn_handle handle) {
    for (int room = 1; room <= 2; ++room) {
        int count = 0;
        const bool present = qvn_get_participant_count(handle, room, &count) == QVN_ERROR_NONE;
        if (present && count >= 3 && count <= 12) continue;
        if (present) qvn_destroy_room(handle, room);
        qvn_create_room(handle, room);
        qvn_add_participant(handle, room, 1, "eins", {48000, 1, QVN_PARTICIPANT_REGULAR});
        qvn_add_participant(handle, room, 2, "zwei \xc3\xa9", {16000, 2, QVN_PARTICIPANT_SOURCE_ONLY});
        qvn_add_participant(handle, room, 3, "drei", {48000, 2, QVN_PARTICIPANT_LISTENER_ONLY});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static checking_log log;
    static memory_file layouts("layouts");
    static memory_file websocket("websocket");
    static qvn_handle handle = [] {
        layouts.write(LAYOUTS);
        websocket.write(WEBSOCKET);
        qvn_error_code code = QVN_ERROR_HANDLE_NULL;
        qvn_handle h = qvn_initialize_library(layouts.c_str(), websocket.c_str(), &code, {48000, 480, 2, true, 1});
        if (h == nullptr) fail("no instance (%d)", code);
        return h;
    }();
    qvn_websocket_server* server = static_cast<quorvane_sound_manager*>(handle)->get_websocket_server();
    if (server == nullptr) fail("no websocket server");
    restore_rooms(handle);

    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (int line = 0; line < 8 && start <= input.size(); ++line) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string request = input.substr(start, end - start);
        bool flag = false;
        check_reply(request, server->parse_incoming_message(request, &flag));
        start = end + 1;
    }
    return 0;
}
