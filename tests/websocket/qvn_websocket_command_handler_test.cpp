/*
 * Drives the websocket command handler through qvn_websocket_server::parse_incoming_message
 * against a live library instance with one room of two participants, checking the JSON replies,
 * the error log lines and the flag that reports a change. Requests go in as raw text through send,
 * or as json that reply dumps and parses back. The tests pin how members are read: in order,
 * echoed into "Request", missing ones as null, numbers truncated but refused outside 32 bits, and
 * nesting bounded by MAX_REQUEST_DEPTH. A server subclass records the participant events the demo
 * commands raise, and a server with no instance shows which commands need one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/quorvane_sound_manager.h"
#include "tests/support/conference.h"
#include "tests/support/log_capture.h"
#include "websocket/qvn_websocket_command_handler.h"
#include "websocket/qvn_websocket_server.h"

namespace {

using nlohmann::json;
using qvn_test::temp_file;

// The passphrase and authentication value are not empty, so SecretsOfTheConfigurationNeverAppear
// has text to look for in every reply and log line.
const char* WEBSOCKET_FILE =
    R"({"port": 9000, "cert_file_name": "", "dh_params_file_name": "", "key_file_name": "", "passphrase": "pw",
        "authentification_key": "k", "authentification_value": "secret"})";

// The Error Description of every demo command given an id that is not a negative integer.
const char* DEMO_MESSAGE = "You must use a negative integer as your demo participant ID";

// The message the JSON library gives for a text it cannot parse.
std::string parse_message(const std::string& text) {
    // Returns the installed JSON library's own exception text for a refused text, so expectations
    // follow that library's wording; if the text parses, the test fails and an empty string comes
    // back.
    try {
        const json parsed = json::parse(text);
        ADD_FAILURE() << "the JSON library accepted " << parsed.dump();
    } catch (const json::parse_error& e) {
        return e.what();
    }
    return {};
}

// A library instance with a websocket file and the closed four-seat layout
// (id 2, default) beside an open one (id 3); room 1 holds participants 1
// and 2, both 48 kHz mono talkers and listeners.
class WebsocketCommands : public ::testing::Test {
protected:
    // Logging is off while the rooms and participants are made; on a failed initialization the
    // assertion prints the error code's name.
    void SetUp() override {
        qvn_enable_logging(false);
        qvn_error_code code = QVN_ERROR_NONE;
        handle = qvn_initialize_library(layouts.c_str(), websocket.c_str(), &code, {48000, 480, 2, false, 1});
        qvn_enable_logging(true);
        ASSERT_NE(handle, nullptr) << qvn_error_code_to_string(code);
        server = static_cast<quorvane_sound_manager*>(handle)->get_websocket_server();
        ASSERT_NE(server, nullptr);
        qvn_enable_logging(false);
        ASSERT_EQ(qvn_create_room(handle, 1), QVN_ERROR_NONE);
        ASSERT_EQ(qvn_add_participant(handle, 1, 1, "one", qvn_test::MONO_48K), QVN_ERROR_NONE);
        ASSERT_EQ(qvn_add_participant(handle, 1, 2, "two", qvn_test::MONO_48K), QVN_ERROR_NONE);
        qvn_enable_logging(true);
        // Drops what setup logged, so checks on the log see only the lines the test itself causes.
        log.take();
    }
    void TearDown() override {
        if (handle) qvn_destroy_library(handle);
    }

    // flag goes to the handler unchanged; the flag test shows the handler only ever sets it to
    // true.
    std::string send(const std::string& request, bool* flag = nullptr) {
        return server->parse_incoming_message(request, flag);
    }
    // The answer must be valid JSON, since it is parsed back before any member is checked.
    json reply(const json& request, bool* flag = nullptr) { return json::parse(send(request.dump(), flag)); }

    temp_file layouts{qvn_test::closed_layout_document(4)};
    temp_file websocket{WEBSOCKET_FILE};
    log_capture log;
    qvn_handle handle = nullptr;
    qvn_websocket_server* server = nullptr;
};

}  // namespace

TEST_F(WebsocketCommands, RepliesAreCompactSortedAndEchoTheRequest) {
    // The request's whitespace is not kept: the echo is the parsed request dumped compactly, and
    // members sort by key as nlohmann's default object does, so "Error Code" comes before "Error
    // Description", "Request" and "Status".
    EXPECT_EQ(send(R"({"Command": "get_version"})"), R"({"Request":{"Command":"get_version"},"Status":"OK","version":"v2.0.0"})");
    EXPECT_EQ(send(R"({"Command":"get_room_layout","room_id":7})"),
              R"({"Error Code":-9993,"Error Description":"QVN_ERROR_INVALID_ROOM_ID",)"
              R"("Request":{"Command":"get_room_layout","room_id":7},"Status":"ERROR"})");
    // Command names are matched case-sensitively; an unknown one gives QVN_ERROR_INVALID_VALUE.
    EXPECT_EQ(send(R"({"Command":"get_Version"})"),
              R"({"Error Code":-9990,"Error Description":"QVN_ERROR_INVALID_VALUE",)"
              R"("Request":{"Command":"get_Version"},"Status":"ERROR"})");
    // Room 1 reports layout 2, the default of the fixture's layout document.
    EXPECT_EQ(send(R"({"Command":"get_room_layout","room_id":1})"),
              R"({"Request":{"Command":"get_room_layout","room_id":1},"Status":"OK","layout_id":2})");
    EXPECT_TRUE(log.texts(QVN_LOG_ERROR).empty());
}

TEST_F(WebsocketCommands, UnreadableRequestsFailWithTheLibraryMessage) {
    struct refusal {
        std::string request;
        std::string message;
        json echoed;
    };
    // Text that does not parse echoes null, a parsed value that is no object echoes itself, and an
    // object echoes the members looked up so far, a missing one as null, as "{}" shows with
    // "Command": null.
    const std::vector<refusal> cases = {
        {"not json", parse_message("not json"), nullptr},
        {"", parse_message(""), nullptr},
        {R"({"Command":"get_version"} /* note */)", parse_message(R"({"Command":"get_version"} /* note */)"),
         nullptr},
        {"{\"Command\":\"get_version\"", parse_message("{\"Command\":\"get_version\""), nullptr},
        {"{}", "[json.exception.type_error.302] type must be string, but is null", {{"Command", nullptr}}},
        {"[1]", "[json.exception.type_error.305] cannot use operator[] with a string argument with array",
         json::array({1})},
        {"\"get_version\"", "[json.exception.type_error.305] cannot use operator[] with a string argument with string",
         "get_version"},
        {"5", "[json.exception.type_error.305] cannot use operator[] with a string argument with number", 5},
        {R"({"Command":7})", "[json.exception.type_error.302] type must be string, but is number", {{"Command", 7}}},
        {R"({"Command":"get_version","control_to_edit":2.5})",
         "[json.exception.type_error.302] type must be string, but is number",
         {{"Command", "get_version"}, {"control_to_edit", 2.5}}},
        {R"({"Command":"get_version","control_to_edit":true})",
         "[json.exception.type_error.302] type must be string, but is boolean",
         {{"Command", "get_version"}, {"control_to_edit", true}}},
        {R"({"Command":"get_version","value":null})", "[json.exception.type_error.302] type must be string, but is null",
         {{"Command", "get_version"}, {"value", nullptr}}},
        {R"({"Command":"get_version","value":1.5})", "[json.exception.type_error.302] type must be string, but is number",
         {{"Command", "get_version"}, {"value", 1.5}}},
        {R"({"Command":"get_room_layout"})", "[json.exception.type_error.302] type must be number, but is null",
         {{"Command", "get_room_layout"}, {"room_id", nullptr}}},
        {R"({"Command":"get_room_layout","room_id":"1"})",
         "[json.exception.type_error.302] type must be number, but is string",
         {{"Command", "get_room_layout"}, {"room_id", "1"}}},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.request);
        const json answer = json::parse(send(c.request));
        EXPECT_EQ(answer["Status"], "ERROR");
        EXPECT_EQ(answer["Error Code"], -9990);
        EXPECT_EQ(answer["Error Description"], c.message);
        EXPECT_EQ(answer["Request"], c.echoed);
        // An error reply carries exactly Error Code, Error Description, Request and Status.
        EXPECT_EQ(answer.size(), 4u);
        EXPECT_EQ(log.texts(QVN_LOG_ERROR), std::vector<std::string>{"JSON library exception: " + c.message});
    }
    // Guards against parse_message having returned an empty message for the first case, which
    // would let its comparisons pass on nothing.
    EXPECT_EQ(cases[0].message.rfind("[json.exception.parse_error.101] parse error at line 1, column 2: ", 0), 0u);
}

TEST_F(WebsocketCommands, MembersAreReadInOrderAndMissingOnesEchoAsNull) {
    // The failing read stops the command: later members are not looked up,
    // and nothing is added.
    const json answer = reply({{"Command", "add_demo_participant"}, {"participant_id", -3}, {"room_id", 1}});
    // demo_name is the first missing member: it joins the echo as null, after participant_id and
    // room_id were read, and the command stops there.
    EXPECT_EQ(answer["Error Code"], -9990);
    EXPECT_EQ(answer["Request"],
              json({{"Command", "add_demo_participant"}, {"participant_id", -3}, {"room_id", 1}, {"demo_name", nullptr}}));
    // The failed add leaves room 1 with its two participants.
    int count = 0;
    ASSERT_EQ(qvn_get_participant_count(handle, 1, &count), QVN_ERROR_NONE);
    EXPECT_EQ(count, 2);
}

TEST_F(WebsocketCommands, NumbersAreTruncatedButNeverWrapped) {
    // A fraction is truncated toward zero and a boolean reads as 1.
    EXPECT_EQ(reply({{"Command", "get_participant_count"}, {"room_id", 1.9}})["participant_count"], 2);
    EXPECT_EQ(reply({{"Command", "get_participant_count"}, {"room_id", true}})["participant_count"], 2);
    log.take();

    // Ids outside the int range would wrap onto room 1 or participant 1.
    const json refused[] = {
        {{"Command", "get_participant_count"}, {"room_id", 4294967297ull}},
        {{"Command", "get_participant_count"}, {"room_id", -4294967295ll}},
        {{"Command", "get_participant_count"}, {"room_id", 1e300}},
        {{"Command", "set_participant_state"}, {"room_id", 1}, {"participant_id", 1}, {"control_to_edit", 2},
         {"value", 4294967297ull}},
        {{"Command", "set_participant_state"}, {"room_id", 1}, {"participant_id", 1}, {"control_to_edit", 4294967298ull},
         {"value", 1}},
        {{"Command", "remove_demo_participant"}, {"room_id", 1}, {"participant_id", -4294967295ll}},
    };
    for (const json& request : refused) {
        SCOPED_TRACE(request.dump());
        bool flag = false;
        const json answer = reply(request, &flag);
        EXPECT_EQ(answer["Error Code"], -9990);
        EXPECT_NE(answer["Error Description"].get<std::string>().find("does not fit a 32-bit integer"),
                  std::string::npos);
        EXPECT_EQ(answer["Request"], request);
        // A refused request leaves the flag down and writes exactly one error line starting "JSON
        // request refused: ".
        EXPECT_FALSE(flag);
        const auto errors = log.texts(QVN_LOG_ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("JSON request refused: ", 0), 0u);
    }
    // Room 1 still holds two participants and participant 1's mute is still 0, so no wrapped id
    // reached the engine.
    int count = 0;
    ASSERT_EQ(qvn_get_participant_count(handle, 1, &count), QVN_ERROR_NONE);
    EXPECT_EQ(count, 2);
    int mute = -1;
    ASSERT_EQ(qvn_get_participant_state(handle, 1, 1, QVN_CONTROL_MUTE_ENABLE, &mute), QVN_ERROR_NONE);
    EXPECT_EQ(mute, 0);
}

TEST_F(WebsocketCommands, DeeplyNestedRequestsAreRefusedWithoutRecursion) {
    // 100000 levels of arrays are refused as a whole: the echo is null and exactly one error line
    // is logged.
    const std::string deep = "{\"Command\":\"get_version\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    const json answer = json::parse(send(deep));
    EXPECT_EQ(answer["Error Code"], -9990);
    EXPECT_EQ(answer["Request"], nullptr);
    EXPECT_EQ(log.texts(QVN_LOG_ERROR).size(), 1u);

    // Nesting within the limit is echoed as given.
    const int levels = qvn_websocket_command_handler::MAX_REQUEST_DEPTH - 1;
    const std::string nested =
        "{\"Command\":\"get_version\",\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    const json accepted = json::parse(send(nested));
    EXPECT_EQ(accepted["Status"], "OK");
    EXPECT_EQ(accepted["Request"], json::parse(nested));
}

TEST_F(WebsocketCommands, ControlAndValueAcceptNumbersNamesAndWords) {
    struct setting {
        json control;
        json value;
        qvn_audio_control read_back;
        int expected;
    };
    // Controls may be numbers or names, names matched regardless of case; values may be numbers,
    // booleans, enum names or numeric text. The read-backs show control 2 is mute and 14 master
    // gain.
    const setting cases[] = {
        {2, 1, QVN_CONTROL_MUTE_ENABLE, 1},
        {"QVN_CONTROL_MUTE_ENABLE", false, QVN_CONTROL_MUTE_ENABLE, 0},
        {"qvn_control_device", "QVN_DEVICE_SPEAKER", QVN_CONTROL_DEVICE, QVN_DEVICE_SPEAKER},
        {14, "37", QVN_CONTROL_MASTER_GAIN, 37},
        {14u, true, QVN_CONTROL_MASTER_GAIN, 1},
    };
    for (const setting& c : cases) {
        SCOPED_TRACE(c.control.dump() + " " + c.value.dump());
        const json answer = reply({{"Command", "set_participant_state"}, {"room_id", 1}, {"participant_id", 2},
                                   {"control_to_edit", c.control}, {"value", c.value}});
        EXPECT_EQ(answer["Status"], "OK");
        // A successful set replies with only Request and Status.
        EXPECT_EQ(answer.size(), 2u);
        const json state = reply({{"Command", "get_participant_state"}, {"room_id", 1}, {"participant_id", 2},
                                  {"control_to_edit", static_cast<int>(c.read_back)}});
        EXPECT_EQ(state["value"], c.expected);
    }
    log.take();

    // An unknown control name leaves control 17, which the engine refuses;
    // a value text that is no number becomes -9990, which it refuses too.
    const json unknown = reply({{"Command", "set_participant_state"}, {"room_id", 1}, {"participant_id", 2},
                                {"control_to_edit", "QVN_CONTROL_LOUDNESS"}, {"value", 1}});
    EXPECT_EQ(unknown["Error Code"], -9991);
    EXPECT_EQ(unknown["Error Description"], "QVN_ERROR_INVALID_CONTROL");
    const json wordless = reply({{"Command", "set_participant_state"}, {"room_id", 1}, {"participant_id", 2},
                                 {"control_to_edit", 2}, {"value", "loud"}});
    EXPECT_EQ(wordless["Error Code"], -9990);
    EXPECT_EQ(wordless["Error Description"], "QVN_ERROR_INVALID_VALUE");
    // A get command reads both members too, and ignores them.
    EXPECT_EQ(reply({{"Command", "get_version"}, {"control_to_edit", 2}, {"value", "loud"}})["Status"], "OK");
}

TEST_F(WebsocketCommands, FlagIsRaisedOnlyBySuccessfulChangesAndCustomEvents) {
    struct flag_case {
        json request;
        bool raised;
    };
    // The cases run in order and build on one another: the position change fails under the closed
    // layout, then succeeds once set_room_layout has moved room 1 to the open layout 3. Unknown
    // participant 9, value 101, seat -2, layout 42, a query and add_demo_participant with id -1
    // all leave the flag down.
    const flag_case cases[] = {
        {{{"Command", "custom_event"}}, true},
        {{{"Command", "set_participant_state"}, {"room_id", 1}, {"participant_id", 1}, {"control_to_edit", 2},
          {"value", 1}},
         true},
        {{{"Command", "set_participant_state"}, {"room_id", 1}, {"participant_id", 9}, {"control_to_edit", 2},
          {"value", 1}},
         false},
        {{{"Command", "set_all_participants_state"}, {"room_id", 1}, {"control_to_edit", 14}, {"value", 80}}, true},
        {{{"Command", "set_all_participants_state"}, {"room_id", 1}, {"control_to_edit", 14}, {"value", 101}}, false},
        {{{"Command", "set_participant_name"}, {"room_id", 1}, {"participant_id", 2}, {"participant_name", "Bo"}},
         true},
        {{{"Command", "set_participant_seat"}, {"room_id", 1}, {"participant_id", 2}, {"seat_id", -2}}, false},
        {{{"Command", "set_participant_position"}, {"room_id", 1}, {"participant_id", 2}, {"x", 0}, {"y", 0},
          {"z", 0}, {"azimuth_heading", 0}, {"elevation_heading", 0}},
         false},  // the closed layout has no free positions
        {{{"Command", "set_room_layout"}, {"room_id", 1}, {"layout_id", 3}}, true},
        {{{"Command", "set_participant_position"}, {"room_id", 1}, {"participant_id", 2}, {"x", 5}, {"y", 6},
          {"z", 7}, {"azimuth_heading", 8}, {"elevation_heading", 9}},
         true},
        {{{"Command", "set_room_layout"}, {"room_id", 1}, {"layout_id", 42}}, false},
        {{{"Command", "get_room_count"}}, false},
        {{{"Command", "add_demo_participant"}, {"participant_id", -1}, {"demo_name", "d"}, {"room_id", 1},
          {"sampling_rate", 48000}, {"number_channels", 1}},
         false},
    };
    for (const flag_case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        bool flag = false;
        const json answer = reply(c.request, &flag);
        EXPECT_EQ(flag, c.raised);
        // The handler only ever raises the flag.
        bool raised = true;
        // Each request runs a second time with the flag already true; that run's reply is
        // discarded and only the flag is checked.
        reply(c.request, &raised);
        EXPECT_TRUE(raised);
        if (c.raised) {
            EXPECT_EQ(answer["Status"], "OK");
        }
    }
    // A null flag pointer is accepted.
    EXPECT_EQ(reply({{"Command", "custom_event"}}, nullptr)["Status"], "OK");
}

TEST_F(WebsocketCommands, QueriesReportTheInstancesState) {
    // Set through the C interface so the query below, made by control name, has a value other than
    // the default to read.
    ASSERT_EQ(qvn_set_participant_state(handle, 1, 2, QVN_CONTROL_ANC_MIX, 40), QVN_ERROR_NONE);
    log.take();
    EXPECT_EQ(reply({{"Command", "get_room_count"}})["room_count"], 1);
    EXPECT_EQ(reply({{"Command", "get_participant_count"}, {"room_id", 1}})["participant_count"], 2);
    EXPECT_EQ(reply({{"Command", "get_participant_state"}, {"room_id", 1}, {"participant_id", 2},
                     {"control_to_edit", "QVN_CONTROL_ANC_MIX"}})["value"],
              40);
    EXPECT_EQ(reply({{"Command", "get_participant_name"}, {"room_id", 1}, {"participant_id", 2}})["name"], "two");

    // The members mirror the configuration given to qvn_initialize_library in SetUp.
    const json configuration = reply({{"Command", "get_library_configuration"}});
    EXPECT_EQ(configuration["interleaved"], false);
    EXPECT_EQ(configuration["output_number_channels"], 2);
    EXPECT_EQ(configuration["output_number_frames"], 480);
    EXPECT_EQ(configuration["output_sampling_rate"], 48000);
    EXPECT_EQ(configuration["spatial_quality"], 1);

    const json layouts = reply({{"Command", "get_json_all_room_layouts"}});
    // The reply carries the same layouts document the C interface returns.
    EXPECT_EQ(layouts["room_layouts"], qvn_get_json_all_room_layouts(handle));

    const json participant =
        reply({{"Command", "get_participant_configuration"}, {"room_id", 1}, {"participant_id", 1}});
    EXPECT_EQ(participant["input_sampling_rate"], 48000);
    EXPECT_EQ(participant["input_number_channels"], 1);
    EXPECT_EQ(participant["type"], 1);

    const json seat = reply({{"Command", "get_participant_seat"}, {"room_id", 1}, {"participant_id", 2}});
    // Participant 2 sits in seat 2 of the closed layout at x 200; participant 1 is at x 100 below.
    EXPECT_EQ(seat["seat_id"], 2);
    EXPECT_EQ(seat["seat_x"], 200);
    EXPECT_EQ(seat["seat_y"], 0);
    EXPECT_EQ(seat["seat_z"], 0);
    EXPECT_TRUE(seat.contains("seat_azimuth_heading") && seat.contains("seat_elevation_heading"));

    const json position = reply({{"Command", "get_participant_position"}, {"room_id", 1}, {"participant_id", 1}});
    EXPECT_EQ(position["x"], 100);
    EXPECT_EQ(position["z"], 0);

    int azimuth = 0, elevation = 0, distance = 0;
    // The command's reply must match the C interface's spherical values for listener 1 and source
    // 2; a positive distance rules out both being zero.
    ASSERT_EQ(qvn_get_participant_spherical(handle, 1, 1, 2, &azimuth, &elevation, &distance), QVN_ERROR_NONE);
    const json spherical =
        reply({{"Command", "get_participant_spherical"}, {"room_id", 1}, {"listener_id", 1}, {"source_id", 2}});
    EXPECT_EQ(spherical["azimuth"], azimuth);
    EXPECT_EQ(spherical["elevation"], elevation);
    EXPECT_EQ(spherical["distance"], distance);
    EXPECT_GT(distance, 0);

    EXPECT_TRUE(log.texts(QVN_LOG_WARNING).empty());

    // A failed query gives no result members.
    const json missing = reply({{"Command", "get_participant_seat"}, {"room_id", 1}, {"participant_id", 9}});
    EXPECT_EQ(missing["Error Code"], -9992);
    EXPECT_FALSE(missing.contains("seat_id"));
}

TEST_F(WebsocketCommands, SeatChangeReportsTheSeatActuallyTaken) {
    // Seat 1 is taken by participant 1, so participant 2 goes to the
    // stacking layer over it.
    const json answer = reply({{"Command", "set_participant_seat"}, {"room_id", 1}, {"participant_id", 2}, {"seat_id", 1}});
    qvn_seat seat{};
    ASSERT_EQ(qvn_get_participant_seat(handle, 1, 2, &seat), QVN_ERROR_NONE);
    EXPECT_EQ(seat.id, 5);
    EXPECT_EQ(answer["Status"], "OK");
    EXPECT_EQ(answer["new_seat_id"], 5);
    EXPECT_EQ(answer["new_seat_x"], seat.position.x);
    EXPECT_EQ(answer["new_seat_y"], seat.position.y);
    EXPECT_EQ(answer["new_seat_z"], seat.position.z);
    EXPECT_EQ(answer["new_seat_azimuth_heading"], seat.heading.azimuth);
    EXPECT_EQ(answer["new_seat_elevation_heading"], seat.heading.elevation);
}

TEST_F(WebsocketCommands, NamesThatDoNotFitOrAreNotUtf8) {
    // A 200-character name is stored but reading it through the command gives error -9997, while a
    // 199-character name comes back whole.
    const std::string long_name(200, 'n');
    ASSERT_EQ(qvn_set_participant_name(handle, 1, 1, long_name.c_str()), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_set_participant_name(handle, 1, 2, std::string(199, 'm').c_str()), QVN_ERROR_NONE);
    log.take();
    EXPECT_EQ(reply({{"Command", "get_participant_name"}, {"room_id", 1}, {"participant_id", 1}})["Error Code"], -9997);
    EXPECT_EQ(reply({{"Command", "get_participant_name"}, {"room_id", 1}, {"participant_id", 2}})["name"],
              std::string(199, 'm'));

    // A name set through the C interface need not be UTF-8; the reply is
    // still produced, with the replacement character.
    ASSERT_EQ(qvn_set_participant_name(handle, 1, 2, "x\xC3"), QVN_ERROR_NONE);
    const std::string text = send(R"({"Command":"get_participant_name","room_id":1,"participant_id":2})");
    // "x\xC3" ends inside a two-byte sequence; the dumped reply puts EF BF BD, the UTF-8 form of
    // U+FFFD, in its place.
    EXPECT_NE(text.find("\"name\":\"x\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST_F(WebsocketCommands, DemoCommandsTakeOnlyNegativeIntegerIds) {
    // 4294967295 is 2^32 - 1, which cut to 32 bits would become -1, a valid demo id; its refusal
    // shows the id is not wrapped.
    const json refused_ids[] = {5, 0, -5.5, "-5", nullptr, 4294967295u};
    for (const char* command : {"add_demo_participant", "remove_demo_participant", "play_audio_file",
                                "stop_audio_file"}) {
        for (const json& id : refused_ids) {
            SCOPED_TRACE(std::string(command) + " " + id.dump());
            const json request = {{"Command", command}, {"participant_id", id}};
            const json answer = reply(request);
            EXPECT_EQ(answer["Error Code"], -9992);
            EXPECT_EQ(answer["Error Description"], DEMO_MESSAGE);
            // participant_id is read first and its check stops the command, so no other member
            // joins the echo.
            EXPECT_EQ(answer["Request"], request);  // nothing else was read
        }
    }
    // A missing id is looked up (and shown as null) like any other member.
    EXPECT_EQ(reply({{"Command", "stop_audio_file"}})["Request"],
              json({{"Command", "stop_audio_file"}, {"participant_id", nullptr}}));
    EXPECT_TRUE(log.texts(QVN_LOG_WARNING).empty());
}

namespace {
// Records the events the demo commands build.
class recording_server : public qvn_websocket_server {
public:
    using qvn_websocket_server::qvn_websocket_server;
    // Records room, id, name, rate, channels and type as a json array, then calls the base
    // implementation.
    void add_participant_event(int room_id, int participant_id, const char* name,
                               qvn_participant_configuration configuration) override {
        added.push_back(json{room_id, participant_id, name, configuration.input_sampling_rate,
                             configuration.input_number_channels, static_cast<int>(configuration.type)});
        qvn_websocket_server::add_participant_event(room_id, participant_id, name, configuration);
    }
    // Records only; the base implementation is not called.
    void remove_participant_event(int room_id, int participant_id) override {
        removed.push_back(json{room_id, participant_id});
    }
    std::vector<json> added;
    std::vector<json> removed;
};
}  // namespace

TEST_F(WebsocketCommands, DemoParticipantsComeAndGoWithTheirEvents) {
    // Shares the fixture's manager, so its commands act on the same instance and room while its
    // overrides record the events.
    recording_server demo(websocket.c_str());
    demo.manager = server->manager;
    auto run = [&](const json& request) { return json::parse(demo.parse_incoming_message(request.dump(), nullptr)); };

    const json add = {{"Command", "add_demo_participant"}, {"participant_id", -5}, {"demo_name", "demo"},
                      {"room_id", 1}, {"sampling_rate", 16000}, {"number_channels", 2}};
    const json added = run(add);
    EXPECT_EQ(added, json({{"Request", add}, {"Status", "OK"}}));
    qvn_participant_configuration configuration{};
    ASSERT_EQ(qvn_get_participant_configuration(handle, 1, -5, &configuration), QVN_ERROR_NONE);
    EXPECT_EQ(configuration.input_sampling_rate, 16000);
    EXPECT_EQ(configuration.input_number_channels, 2);
    EXPECT_EQ(configuration.type, QVN_PARTICIPANT_SOURCE_ONLY);
    ASSERT_EQ(demo.added.size(), 1u);
    // The last element is the participant type as an int, the value of QVN_PARTICIPANT_SOURCE_ONLY
    // checked above.
    EXPECT_EQ(demo.added[0], json({1, -5, "demo", 16000, 2, 2}));

    // The same id again is refused by the engine: no second event.
    EXPECT_EQ(run(add)["Error Code"], -9992);
    EXPECT_EQ(demo.added.size(), 1u);

    // Stopping the file of a demo participant succeeds even though nothing was played.
    EXPECT_EQ(run({{"Command", "stop_audio_file"}, {"room_id", 1}, {"participant_id", -5}})["Status"], "OK");

    const json remove = {{"Command", "remove_demo_participant"}, {"room_id", 1}, {"participant_id", -5}};
    EXPECT_EQ(run(remove)["Status"], "OK");
    EXPECT_EQ(demo.removed, std::vector<json>{json({1, -5})});
    // A second remove is refused and raises no event; the room is back to its two participants.
    EXPECT_EQ(run(remove)["Error Code"], -9992);
    EXPECT_EQ(demo.removed.size(), 1u);
    int count = 0;
    ASSERT_EQ(qvn_get_participant_count(handle, 1, &count), QVN_ERROR_NONE);
    EXPECT_EQ(count, 2);
}

TEST_F(WebsocketCommands, ServerWithoutAnInstanceReportsTheNullHandle) {
    // Left without an instance: commands that need one report QVN_ERROR_HANDLE_NULL, while
    // get_version, which needs none, still answers OK.
    qvn_websocket_server lone(websocket.c_str());
    const json answer = json::parse(lone.parse_incoming_message(R"({"Command":"get_room_count"})", nullptr));
    EXPECT_EQ(answer["Error Code"], -9999);
    EXPECT_EQ(answer["Error Description"], "QVN_ERROR_HANDLE_NULL");
    EXPECT_EQ(json::parse(lone.parse_incoming_message(R"({"Command":"get_version"})", nullptr))["Status"], "OK");
}

TEST_F(WebsocketCommands, SecretsOfTheConfigurationNeverAppear) {
    // A successful query, an unknown command and an unparseable text each produce a reply; none
    // may contain the passphrase or authentication value of WEBSOCKET_FILE, and no log line may
    // hold the authentication value.
    for (const char* request : {R"({"Command":"get_library_configuration"})", R"({"Command":"nope"})", "{"}) {
        const std::string text = send(request);
        EXPECT_EQ(text.find("secret"), std::string::npos);
        EXPECT_EQ(text.find("\"pw\""), std::string::npos);
    }
    for (const std::string& line : log.texts()) EXPECT_EQ(line.find("secret"), std::string::npos);
}
