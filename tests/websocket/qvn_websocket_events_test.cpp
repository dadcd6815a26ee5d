/*
 * Checks the JSON text that the qvn_websocket_events builders return: compact output with members
 * in sorted key order, and what happens with an out-of-range control, bytes that are not UTF-8,
 * and null texts. It also checks that add_participant reads the participant's seat, heading and
 * sixteen control values from a live conference handle. Each test opens a log_capture, so it can
 * require that nothing is logged or that one exact warning is logged. The add_participant tests
 * build a room and participant through qvn_test::conference first, because that builder queries
 * the engine for these values instead of taking them as arguments.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/conference.h"
#include "tests/support/log_capture.h"
#include "websocket/qvn_websocket_events.h"

namespace {
using events = qvn_websocket_events;
}  // namespace

// "Event" comes first in every expected text because its upper-case E sorts before the lower-case
// member names. The Event value need not match the builder's name: set_participant_seat writes
// move_participant_event and custom writes custom_event.
TEST(WebsocketEvents, EachBuilderWritesItsEventCompactlyWithSortedMembers) {
    log_capture log;
    struct text_case {
        std::string text;
        const char* expected;
    };
    // The set_name case checks that the embedded quotes come out escaped with backslashes while
    // the non-ASCII bytes appear in the output exactly as given.
    const text_case cases[] = {
        {events::create_room(3), R"({"Event":"create_room","room_id":3})"},
        {events::destroy_room(-4), R"({"Event":"destroy_room","room_id":-4})"},
        {events::remove_participant(1, 9), R"({"Event":"remove_participant","participant_id":9,"room_id":1})"},
        {events::set_participant_seat(1, 2, qvn_seat{7, {10, -20, 30}, {45, -5}}),
         R"({"Event":"move_participant_event","azimuth_heading":45,"elevation_heading":-5,"participant_id":2,)"
         R"("room_id":1,"seat":7,"x":10,"y":-20,"z":30})"},
        {events::set_participant_position(1, 2, qvn_position{1, 2, 3}, qvn_heading{-180, 90}),
         R"({"Event":"set_participant_position","azimuth_heading":-180,"elevation_heading":90,"participant_id":2,)"
         R"("room_id":1,"x":1,"y":2,"z":3})"},
        {events::set_participant_state(1, 2, QVN_CONTROL_MUTE_ENABLE, 1),
         R"({"Event":"set_participant_state","control_to_edit":"QVN_CONTROL_MUTE_ENABLE","participant_id":2,)"
         R"("room_id":1,"value":1})"},
        {events::set_all_participants_state(5, QVN_CONTROL_MASTER_GAIN, 40),
         R"({"Event":"set_all_participants_state","control_to_edit":"QVN_CONTROL_MASTER_GAIN","room_id":5,)"
         R"("value":40})"},
        {events::set_room_layout(1, 3), R"({"Event":"set_room_layout","room_config_id":3,"room_id":1})"},
        {events::set_name(1, 2, "Zo\xC3\xAB \"Q\""),
         "{\"Event\":\"set_name\",\"name\":\"Zo\xC3\xAB \\\"Q\\\"\",\"participant_id\":2,\"room_id\":1}"},
        {events::custom(8, "hello"), R"({"Event":"custom_event","message":"hello","room_id":8})"},
    };
    for (const text_case& c : cases) EXPECT_EQ(c.text, c.expected);
    // Valid input to any builder must leave the log empty.
    EXPECT_TRUE(log.texts().empty());
}

TEST(WebsocketEvents, ControlOutsideTheSixteenIsWrittenAsTheEmptyName) {
    log_capture log;
    // Control 17 is one past the named controls. The builder still returns a whole event, with an
    // empty control_to_edit, and logs exactly one warning that gives the valid range.
    EXPECT_EQ(events::set_participant_state(1, 2, static_cast<qvn_audio_control>(17), 0),
              R"({"Event":"set_participant_state","control_to_edit":"","participant_id":2,"room_id":1,"value":0})");
    EXPECT_EQ(log.texts(QVN_LOG_WARNING), std::vector<std::string>{"State 17 is not valid, must be between 1 and 16."});
}

TEST(WebsocketEvents, TextsThatAreNotUtf8OrNullStillGiveAnEvent) {
    log_capture log;
    // The lone 0xFF byte is replaced in the output instead of making the builder fail. A null name
    // or message is written as an empty string.
    EXPECT_EQ(events::set_name(1, 2, "a\xFF"),
              "{\"Event\":\"set_name\",\"name\":\"a\xEF\xBF\xBD\",\"participant_id\":2,\"room_id\":1}");
    EXPECT_EQ(events::custom(1, nullptr), R"({"Event":"custom_event","message":"","room_id":1})");
    EXPECT_EQ(events::set_name(1, 2, nullptr), R"({"Event":"set_name","name":"","participant_id":2,"room_id":1})");
}

TEST(WebsocketEvents, AddParticipantCarriesTheCurrentSeatAndAllSixteenControls) {
    qvn_test::conference c;
    c.room(1);
    // The same listener-only config, at 16000 Hz and two channels, is passed again to
    // add_participant below, and that kind is expected to appear as type 3.
    c.join(1, 4, {16000, 2, QVN_PARTICIPANT_LISTENER_ONLY}, "listener");
    ASSERT_EQ(qvn_set_participant_position(c.handle, 1, 4, {30, 40, 50}, {90, 10}), QVN_ERROR_NONE);
    c.set(1, 4, QVN_CONTROL_MASTER_GAIN, 55);

    // Capture starts after setup, so only the builder's own logging is checked.
    log_capture log;
    const std::string text = events::add_participant(c.handle, 1, 4, "listener", {16000, 2, QVN_PARTICIPANT_LISTENER_ONLY});
    EXPECT_TRUE(log.texts().empty());

    // Upper-case control names sort between "Event" and the lower-case members.
    EXPECT_EQ(text.rfind("{\"Event\":\"add_participant\",\"QVN_CONTROL_AGC_ENABLE\":0,", 0), 0u) << text;
    EXPECT_LT(text.find("\"QVN_CONTROL_WHISPER_ROOM\""), text.find("\"azimuth_heading\""));

    const nlohmann::json event = nlohmann::json::parse(text);
    // The 29 members are Event, six about the participant, six for seat and heading, and one for
    // each of the sixteen controls.
    EXPECT_EQ(event.size(), 1u + 6u + 6u + 16u);
    EXPECT_EQ(event["participant_name"], "listener");
    EXPECT_EQ(event["input_sampling_rate"], 16000);
    EXPECT_EQ(event["input_number_channels"], 2);
    EXPECT_EQ(event["type"], 3);
    // A position set directly, with no seat chosen, is reported as seat_id -1, with the position
    // in seat_x, seat_y and seat_z.
    EXPECT_EQ(event["seat_id"], -1);
    EXPECT_EQ(event["seat_x"], 30);
    EXPECT_EQ(event["seat_y"], 40);
    EXPECT_EQ(event["seat_z"], 50);
    EXPECT_EQ(event["azimuth_heading"], 90);
    EXPECT_EQ(event["elevation_heading"], 10);
    // Every control must equal what qvn_get_participant_state reports, so the event mirrors the
    // engine's current state. The master gain check then pins the one value the test changed.
    for (int number = 1; number <= 16; ++number) {
        const auto control = static_cast<qvn_audio_control>(number);
        int expected = -1;
        ASSERT_EQ(qvn_get_participant_state(c.handle, 1, 4, control, &expected), QVN_ERROR_NONE);
        EXPECT_EQ(event[qvn_audio_control_to_string(control)], expected) << number;
    }
    EXPECT_EQ(event["QVN_CONTROL_MASTER_GAIN"], 55);
}

TEST(WebsocketEvents, AddParticipantForAnUnknownParticipantGivesZeros) {
    qvn_test::conference c;
    c.room(1);
    log_capture log;
    const nlohmann::json event =
        nlohmann::json::parse(events::add_participant(c.handle, 1, 99, "ghost", {48000, 1, QVN_PARTICIPANT_REGULAR}));
    // Participant 99 never joined. The builder still returns an event with the given id and name,
    // logs at least one warning, and writes 0 for the seat, the heading and the sampled controls.
    EXPECT_FALSE(log.texts(QVN_LOG_WARNING).empty());
    EXPECT_EQ(event["participant_id"], 99);
    EXPECT_EQ(event["participant_name"], "ghost");
    for (const char* member : {"seat_id", "seat_x", "seat_y", "seat_z", "azimuth_heading", "elevation_heading",
                               "QVN_CONTROL_ANC_MIX", "QVN_CONTROL_DEVICE", "QVN_CONTROL_MASTER_GAIN"})
        EXPECT_EQ(event[member], 0) << member;
}
