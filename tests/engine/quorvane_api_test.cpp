// Codes, log lines and out-parameters of the flat interface's room and
// participant functions.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/quorvane.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/conference.h"
#include "tests/support/log_capture.h"

using qvn_test::conference;
using qvn_test::MONO_48K;

namespace {

// Drives the flat interface's room, participant, audio, logging and event functions and checks
// what each one reports. For every refusal it checks the returned code, the single log line with
// its level, and what the out-parameters hold afterwards. Most refusals come from one table that a
// loop runs against a populated room, each under a verbose log capture. Separate tests cover a
// null handle, failure values written through out-pointers, refusals made while memory is refused,
// getters echoing setters, the all-or-nothing bulk setter, and the order in which event managers
// and INFO lines see a change. NULL_HANDLE is the exact ERROR text every function is expected to
// log when given a null handle.
const std::string NULL_HANDLE = "Your qvn_handle is null. Please use qvn_initialize_library to get a valid handle.";

// One table row. It holds a label for the failure trace, the call to make on the fixture's handle,
// the code that call must return, and the level and exact text of the one line it must log.
struct refusal {
    const char* what;
    std::function<qvn_error_code(qvn_handle)> call;
    qvn_error_code code;
    qvn_log_level level;
    std::string line;  // empty: no line at all
};

// Room 1 (the built-in open layout) with a regular talker 1, a listener-only
// 2, a source-only 3 and a regular 16 kHz talker 4.
class Interface : public testing::Test {
protected:
    // Participant 4's 16000 Hz divides the 48000 Hz output rate exactly (a ratio of 3), so it is
    // accepted. That makes it the resampled talker the "auto EQ resampled" row and the bulk-setter
    // test rely on.
    void SetUp() override {
        c.room(1);
        c.join(1, 1);
        // The listener-only and source-only joins exist so that the audio and spherical rows can
        // hit the type checks on each side.
        c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
        c.join(1, 3, {48000, 1, QVN_PARTICIPANT_SOURCE_ONLY});
        c.join(1, 4, {16000, 1, QVN_PARTICIPANT_REGULAR}, "x");
    }
    conference c;
};

}  // namespace

// Runs every row against the same room in table order. Every row must fail, so none may change
// anything, and the closing count of four participants confirms that no refused add or remove
// slipped through.
TEST_F(Interface, RefusalsReturnTheirCodeAndLogOneLine) {
    // Static so the capture-less lambdas can name these buffers without capturing them. The 480
    // matches the frame count the "frame count" row quotes as required.
    static float block[480];
    static float out[960];
    // Two characters of storage, but the "short name buffer" row passes a length of 1. The
    // expected line asks for at least 2, so the refusal happens on the length argument alone.
    char name[2];
    // Shared by the spherical rows, which capture it by reference. Those rows are all refused, so
    // its contents are never checked here.
    int value = 0;
    qvn_participant_configuration config{};
    // Several rows combine two faults, so the expected code shows which check runs first. A
    // missing room beats a missing layout (room 9 with layout 77), and a null pointer beats equal
    // or missing ids, a missing room or a source-only type. A bad heading beats the room lookup
    // (room 9 with azimuth 181), and a wrong frame count beats the listener-only check
    // (participant 2 with 100 frames).
    const refusal cases[] = {
        {"duplicate room", [](qvn_handle h) { return qvn_create_room(h, 1); }, QVN_ERROR_INVALID_ROOM_ID,
         QVN_LOG_WARNING, "Room 1 already exists"},
        {"missing room", [](qvn_handle h) { return qvn_destroy_room(h, 9); }, QVN_ERROR_INVALID_ROOM_ID,
         QVN_LOG_WARNING, "Room 9 does not exist."},
        {"missing layout", [](qvn_handle h) { return qvn_set_room_layout(h, 1, 77); }, QVN_ERROR_INVALID_VALUE,
         QVN_LOG_WARNING, "Room layout id 77 does not exist."},
        {"room before layout", [](qvn_handle h) { return qvn_set_room_layout(h, 9, 77); },
         QVN_ERROR_INVALID_ROOM_ID, QVN_LOG_WARNING, "Room 9 does not exist."},
        {"duplicate participant", [](qvn_handle h) { return qvn_add_participant(h, 1, 1, "a", MONO_48K); },
         QVN_ERROR_INVALID_PARTICIPANT_ID, QVN_LOG_WARNING, "The participant id 1 already exists in room 1"},
        {"three channels", [](qvn_handle h) { return qvn_add_participant(h, 1, 7, "a", {48000, 3, QVN_PARTICIPANT_REGULAR}); },
         QVN_ERROR_NUM_CHANNELS, QVN_LOG_ERROR,
         "You provided 3 but Quorvane currently only supports 1 or 2 channel input for new participants"},
        {"type 4",
         [](qvn_handle h) { return qvn_add_participant(h, 1, 7, "a", {48000, 1, static_cast<qvn_participant_type>(4)}); },
         QVN_ERROR_PARTICIPANT_TYPE, QVN_LOG_ERROR, "Must pick Regular, source only, or listener only for a new participant"},
        {"rate ratio", [](qvn_handle h) { return qvn_add_participant(h, 1, 7, "a", {22050, 1, QVN_PARTICIPANT_REGULAR}); },
         QVN_ERROR_SAMPLE_RATE, QVN_LOG_ERROR,
         "You provided 22050 but you must make input sampling rate an integer ratio of the output sampling rate 48000"},
        {"rate above", [](qvn_handle h) { return qvn_add_participant(h, 1, 7, "a", {96000, 1, QVN_PARTICIPANT_REGULAR}); },
         QVN_ERROR_SAMPLE_RATE, QVN_LOG_ERROR,
         "You provided 96000 but the Quorvane library does not support sampling rates above 48000"},
        {"rate zero", [](qvn_handle h) { return qvn_add_participant(h, 1, 7, "a", {0, 1, QVN_PARTICIPANT_REGULAR}); },
         QVN_ERROR_SAMPLE_RATE, QVN_LOG_ERROR,
         "You provided 0 but the input sampling rate must be a positive number of hertz"},
        {"rate negative", [](qvn_handle h) { return qvn_add_participant(h, 1, 7, "a", {-48000, 1, QVN_PARTICIPANT_REGULAR}); },
         QVN_ERROR_SAMPLE_RATE, QVN_LOG_ERROR,
         "You provided -48000 but the input sampling rate must be a positive number of hertz"},
        {"null name", [](qvn_handle h) { return qvn_add_participant(h, 1, 7, nullptr, MONO_48K); },
         QVN_ERROR_DATA_NULL, QVN_LOG_ERROR, "The participant name provided was NULL"},
        {"null rename", [](qvn_handle h) { return qvn_set_participant_name(h, 1, 1, nullptr); }, QVN_ERROR_DATA_NULL,
         QVN_LOG_ERROR, "The participant name provided was NULL"},
        {"missing participant", [](qvn_handle h) { return qvn_remove_participant(h, 1, 9); },
         QVN_ERROR_INVALID_PARTICIPANT_ID, QVN_LOG_WARNING, "The participant id 9 is not in room 1"},
        {"negative seat", [](qvn_handle h) { return qvn_set_participant_seat(h, 1, 1, -1); }, QVN_ERROR_INVALID_VALUE,
         QVN_LOG_WARNING, "seat index -1 does not exist in room layout 1."},
        {"heading azimuth", [](qvn_handle h) { return qvn_set_participant_position(h, 9, 1, {0, 0, 0}, {181, 0}); },
         QVN_ERROR_INVALID_HEADING, QVN_LOG_WARNING,
         "You provided {181, 0} but your heading must have an azimuth between -180 and 180 and an elevation between "
         "-90 and 90"},
        {"heading elevation", [](qvn_handle h) { return qvn_set_participant_position(h, 1, 1, {0, 0, 0}, {0, -91}); },
         QVN_ERROR_INVALID_HEADING, QVN_LOG_WARNING,
         "You provided {0, -91} but your heading must have an azimuth between -180 and 180 and an elevation between "
         "-90 and 90"},
        {"invalid control", [](qvn_handle h) { return qvn_set_participant_state(h, 1, 1, static_cast<qvn_audio_control>(99), 0); },
         QVN_ERROR_INVALID_CONTROL, QVN_LOG_WARNING, "You must use a valid control to edit from the qvn_audio_control list"},
        {"value range", [](qvn_handle h) { return qvn_set_participant_state(h, 1, 1, QVN_CONTROL_MASTER_GAIN, 101); },
         QVN_ERROR_INVALID_VALUE, QVN_LOG_WARNING, "You must use a value of between 0 and 100 for master gain control"},
        {"auto EQ resampled", [](qvn_handle h) { return qvn_set_participant_state(h, 1, 4, QVN_CONTROL_AUTO_EQ_ENABLE, 0); },
         QVN_ERROR_INVALID_CONTROL, QVN_LOG_WARNING,
         "The Auto EQ effect is only available for 48 kHz inputs currently. It will not be enabled for participant 4"},
        {"all: invalid control", [](qvn_handle h) { return qvn_set_all_participants_state(h, 1, static_cast<qvn_audio_control>(99), 0); },
         QVN_ERROR_INVALID_CONTROL, QVN_LOG_WARNING, "You must use a valid control to edit from the qvn_audio_control list"},
        {"equal ids", [&](qvn_handle h) { return qvn_get_participant_spherical(h, 9, 1, 1, &value, &value, &value); },
         QVN_ERROR_INVALID_PARTICIPANT_ID, QVN_LOG_WARNING,
         "You must use a different listener_id and source_id for qvn_get_participant_spherical"},
        {"spherical of source only", [&](qvn_handle h) { return qvn_get_participant_spherical(h, 1, 3, 1, &value, &value, &value); },
         QVN_ERROR_INVALID_VALUE, QVN_LOG_WARNING,
         "Participant 3 in room 1 is source only and therefore doesn't experience 3D"},
        {"spherical null", [&](qvn_handle h) { return qvn_get_participant_spherical(h, 1, 1, 2, nullptr, &value, &value); },
         QVN_ERROR_DATA_NULL, QVN_LOG_ERROR, "Your azimuth, elevation or distance variable was NULL"},
        // A null pointer is refused before the values are looked at.
        {"spherical null, equal ids", [&](qvn_handle h) { return qvn_get_participant_spherical(h, 9, 1, 1, &value, &value, nullptr); },
         QVN_ERROR_DATA_NULL, QVN_LOG_ERROR, "Your azimuth, elevation or distance variable was NULL"},
        {"delay null, equal ids", [](qvn_handle h) { return qvn_get_processing_delay(h, 1, 1, 1, nullptr); },
         QVN_ERROR_DATA_NULL, QVN_LOG_ERROR, "Your delay_samples variable was NULL"},
        {"null output of source only", [](qvn_handle h) { return qvn_output_audio_float(h, 1, 3, nullptr); },
         QVN_ERROR_DATA_NULL, QVN_LOG_ERROR, "your output buffer is not initialized"},
        {"null input of missing participant", [](qvn_handle h) { return qvn_input_audio_short(h, 1, 9, nullptr, 7); },
         QVN_ERROR_DATA_NULL, QVN_LOG_ERROR, "input buffer not initialized"},
        {"null config of missing room", [](qvn_handle h) { return qvn_get_participant_configuration(h, 9, 1, nullptr); },
         QVN_ERROR_DATA_NULL, QVN_LOG_ERROR, "Your config variable was NULL"},
        {"frame count", [](qvn_handle h) { return qvn_input_audio_float(h, 1, 2, block, 100); }, QVN_ERROR_DATA_LENGTH,
         QVN_LOG_ERROR, "the number of input frames 100 does not match the required number of frames 480"},
        {"listener only input", [](qvn_handle h) { return qvn_input_audio_float(h, 1, 2, block, 480); },
         QVN_ERROR_PARTICIPANT_TYPE, QVN_LOG_WARNING,
         "Cannot input audio to participant 2 in room 1 because it is LISTENER ONLY"},
        {"null input", [](qvn_handle h) { return qvn_input_audio_float(h, 1, 1, nullptr, 480); }, QVN_ERROR_DATA_NULL,
         QVN_LOG_ERROR, "input buffer not initialized"},
        {"source only output", [](qvn_handle h) { return qvn_output_audio_float(h, 1, 3, out); },
         QVN_ERROR_PARTICIPANT_TYPE, QVN_LOG_ERROR, "Participant 3 has no output because it is source only"},
        {"null output", [](qvn_handle h) { return qvn_output_audio_float(h, 1, 2, nullptr); }, QVN_ERROR_DATA_NULL,
         QVN_LOG_ERROR, "your output buffer is not initialized"},
        {"null event manager", [](qvn_handle h) { return qvn_add_event_manager(h, nullptr); }, QVN_ERROR_DATA_NULL,
         QVN_LOG_ERROR, "The event manager provided was NULL"},
        {"websockets", [](qvn_handle h) { return qvn_enable_websockets(h, true); }, QVN_ERROR_INVALID_CONTROL,
         QVN_LOG_WARNING, "Websocket server is not available for the client side, windows, or mac versions of the library"},
        {"custom event", [](qvn_handle h) { return qvn_send_custom_websocket_event(h, 1, "x"); }, QVN_ERROR_INVALID_CONTROL,
         QVN_LOG_WARNING, "Websocket server is not available for the client side, windows, or mac versions of the library"},
        {"null count", [](qvn_handle h) { return qvn_get_participant_count(h, 1, nullptr); }, QVN_ERROR_DATA_NULL,
         QVN_LOG_ERROR, "Your participant_count variable was NULL"},
        {"null room count", [](qvn_handle h) { return qvn_get_room_count(h, nullptr); }, QVN_ERROR_DATA_NULL,
         QVN_LOG_ERROR, "Your room_count pointer is null. Please initialize room_count before passing to qvn_get_room_count."},
        {"null config", [](qvn_handle h) { return qvn_get_participant_configuration(h, 1, 1, nullptr); },
         QVN_ERROR_DATA_NULL, QVN_LOG_ERROR, "Your config variable was NULL"},
        {"null name buffer", [](qvn_handle h) { return qvn_get_participant_name(h, 1, 1, nullptr, 10); },
         QVN_ERROR_DATA_NULL, QVN_LOG_ERROR,
         "Your value point is null. Please initialize the char array before passing to qvn_get_participant_name."},
        {"short name buffer", [&](qvn_handle h) { return qvn_get_participant_name(h, 1, 1, name, 1); },
         QVN_ERROR_DATA_LENGTH, QVN_LOG_WARNING,
         "To use get name you must allocate a character buffer. For this participant the buffer must have at least 2 "
         "characters allocated"},
        {"null seat", [](qvn_handle h) { return qvn_get_participant_seat(h, 1, 1, nullptr); }, QVN_ERROR_DATA_NULL,
         QVN_LOG_ERROR, "Your seat variable was NULL"},
        {"null state", [](qvn_handle h) { return qvn_get_participant_state(h, 1, 1, QVN_CONTROL_DEVICE, nullptr); },
         QVN_ERROR_DATA_NULL, QVN_LOG_ERROR, "Your value variable was NULL"},
        {"null layout", [](qvn_handle h) { return qvn_get_room_layout(h, 1, nullptr); }, QVN_ERROR_DATA_NULL,
         QVN_LOG_ERROR, "Your layout_id variable was NULL"},
        {"null position", [](qvn_handle h) {
             // Left uninitialised because only its address is passed, and the call is refused on
             // the null position before anything is read or written.
             qvn_heading heading;
             return qvn_get_participant_position(h, 1, 1, nullptr, &heading);
         },
         QVN_ERROR_DATA_NULL, QVN_LOG_ERROR, "Your position or heading variable was NULL"},
        {"null heading", [](qvn_handle h) {
             // Same as above with the roles swapped: the null heading alone must trigger the
             // refusal.
             qvn_position position;
             return qvn_get_participant_position(h, 1, 1, &position, nullptr);
         },
         QVN_ERROR_DATA_NULL, QVN_LOG_ERROR, "Your position or heading variable was NULL"},
    };
    (void)config;
    // SCOPED_TRACE tags any failure with the row's label, since the rows share one loop body.
    for (const refusal& r : cases) {
        SCOPED_TRACE(r.what);
        // A fresh verbose capture per row, so even lines below warning level would be counted and
        // break the one-line rule.
        log_capture log(QVN_LOG_VERBOSE);
        // The call runs inside the capture's scope, so its line lands in this row's capture and
        // not in the next one.
        EXPECT_EQ(r.call(c.handle), r.code);
        auto lines = log.take();
        if (r.line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            // ASSERT rather than EXPECT, because indexing lines[0] on an empty result would be
            // undefined. A wrong count therefore ends the whole test at that row.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].first, r.level);
            EXPECT_EQ(lines[0].second, r.line);
        }
    }
    // Proof that the failed adds of id 7 and the failed remove of id 9 left room 1 with exactly
    // its four fixture participants.
    int count = 0;
    ASSERT_EQ(qvn_get_participant_count(c.handle, 1, &count), QVN_ERROR_NONE);
    EXPECT_EQ(count, 4);
}

// No fixture, because no handle is ever made. Every function in the list gets nullptr as its
// handle while its other arguments are valid.
TEST(InterfaceNullHandle, EveryFunctionRefusesIt) {
    log_capture log;
    float samples[2] = {0, 0};
    int value = 7;
    char name[4] = "abc";
    qvn_seat seat{};
    qvn_position position{};
    qvn_heading heading{};
    qvn_participant_configuration config{};
    // Each lambda wraps one interface call so the loop can run them uniformly. The room-count
    // entry passes a null out-pointer too, and must still report the handle, not the pointer.
    const std::vector<std::function<qvn_error_code()>> calls = {
        [] { return qvn_create_room(nullptr, 1); },
        [] { return qvn_destroy_room(nullptr, 1); },
        [] { return qvn_set_room_layout(nullptr, 1, 1); },
        [&] { return qvn_get_room_layout(nullptr, 1, &value); },
        [] { return qvn_get_room_count(nullptr, nullptr); },
        [] { return qvn_add_participant(nullptr, 1, 1, "a", MONO_48K); },
        [] { return qvn_remove_participant(nullptr, 1, 1); },
        [] { return qvn_set_participant_seat(nullptr, 1, 1, 1); },
        [&] { return qvn_get_participant_seat(nullptr, 1, 1, &seat); },
        [] { return qvn_set_participant_position(nullptr, 1, 1, {0, 0, 0}, {0, 0}); },
        [&] { return qvn_get_participant_position(nullptr, 1, 1, &position, &heading); },
        [&] { return qvn_get_participant_spherical(nullptr, 1, 1, 1, &value, &value, &value); },
        [&] { return qvn_get_participant_count(nullptr, 1, &value); },
        [&] { return qvn_get_participant_configuration(nullptr, 1, 1, &config); },
        [] { return qvn_set_participant_state(nullptr, 1, 1, QVN_CONTROL_DEVICE, 1); },
        [] { return qvn_set_all_participants_state(nullptr, 1, QVN_CONTROL_DEVICE, 1); },
        [&] { return qvn_get_participant_state(nullptr, 1, 1, QVN_CONTROL_DEVICE, &value); },
        [] { return qvn_set_participant_name(nullptr, 1, 1, "a"); },
        [&] { return qvn_get_participant_name(nullptr, 1, 1, name, 4); },
        [&] { return qvn_input_audio_float(nullptr, 1, 1, samples, 1); },
        [&] { return qvn_output_audio_float(nullptr, 1, 1, samples); },
        [] { return qvn_flush_data(nullptr, 1, 1); },
        [&] { return qvn_add_event_manager(nullptr, &value); },
        [] { return qvn_enable_websockets(nullptr, true); },
    };
    // Indexed so that SCOPED_TRACE can name the failing entry by position, since the entries have
    // no labels.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i](), QVN_ERROR_HANDLE_NULL);
        // Taking the lines after each call keeps the one-line check local to that call, which the
        // single capture shared across the loop depends on.
        auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, QVN_LOG_ERROR);
        EXPECT_EQ(lines[0].second, NULL_HANDLE);
    }
    // Out-parameters of the null-handle path.
    EXPECT_EQ(value, 0);
    // The configuration getter writes -1 for the rate and 4 for the type. The type value is the
    // same out-of-range 4 that the "type 4" row refuses when adding a participant.
    EXPECT_EQ(config.input_sampling_rate, -1);
    EXPECT_EQ(config.type, 4);
    // The name getter empties the caller's buffer ("abc" becomes "") even though it refused the
    // handle.
    EXPECT_EQ(name[0], '\0');
    // Handle and config pointer both null: the handle check comes first, so the code is
    // HANDLE_NULL rather than DATA_NULL.
    EXPECT_EQ(qvn_get_participant_configuration(nullptr, 1, 1, nullptr), QVN_ERROR_HANDLE_NULL);
}

// Each getter is called with a room or participant that does not exist. The test then checks that
// it overwrote the caller's values with zeros or failure markers instead of leaving them
// untouched.
TEST_F(Interface, OutParametersAfterFailure) {
    log_capture log;
    // Starts at 5 and is reset to 5 before each call, so a 0 afterwards can only have come from
    // that call.
    int value = 5;
    EXPECT_EQ(qvn_get_room_layout(c.handle, 9, &value), QVN_ERROR_INVALID_ROOM_ID);
    EXPECT_EQ(value, 0);
    value = 5;
    EXPECT_EQ(qvn_get_participant_count(c.handle, 9, &value), QVN_ERROR_INVALID_ROOM_ID);
    EXPECT_EQ(value, 0);
    value = 5;
    EXPECT_EQ(qvn_get_participant_state(c.handle, 1, 9, QVN_CONTROL_DEVICE, &value), QVN_ERROR_INVALID_PARTICIPANT_ID);
    EXPECT_EQ(value, 0);
    // Every field starts non-zero, so the zero checks on id, position.z and heading.elevation
    // prove the whole seat was cleared.
    qvn_seat seat{3, {1, 2, 3}, {4, 5}};
    EXPECT_EQ(qvn_get_participant_seat(c.handle, 1, 9, &seat), QVN_ERROR_INVALID_PARTICIPANT_ID);
    EXPECT_EQ(seat.id, 0);
    EXPECT_EQ(seat.position.z, 0);
    EXPECT_EQ(seat.heading.elevation, 0);
    qvn_position position{1, 2, 3};
    qvn_heading heading{4, 5};
    EXPECT_EQ(qvn_get_participant_position(c.handle, 1, 9, &position, &heading), QVN_ERROR_INVALID_PARTICIPANT_ID);
    EXPECT_EQ(position.x, 0);
    EXPECT_EQ(position.z, 0);
    EXPECT_EQ(heading.azimuth, 0);
    EXPECT_EQ(heading.elevation, 0);
    // Listener 1 exists but source 9 does not. Starting all three at 1 means a sum of 0 shows
    // every output was zeroed.
    int azimuth = 1, elevation = 1, distance = 1;
    EXPECT_EQ(qvn_get_participant_spherical(c.handle, 1, 1, 9, &azimuth, &elevation, &distance),
              QVN_ERROR_INVALID_PARTICIPANT_ID);
    EXPECT_EQ(azimuth + elevation + distance, 0);
    // Listener and source both 1: refused as equal ids with INVALID_PARTICIPANT_ID, and the
    // outputs are still zeroed.
    azimuth = elevation = distance = 1;
    EXPECT_EQ(qvn_get_participant_spherical(c.handle, 1, 1, 1, &azimuth, &elevation, &distance),
              QVN_ERROR_INVALID_PARTICIPANT_ID);
    EXPECT_EQ(azimuth, 0);
    EXPECT_EQ(elevation, 0);
    EXPECT_EQ(distance, 0);
    // Starts as a valid configuration, so the -1, -1, 4 afterwards shows the failure values
    // replaced it.
    qvn_participant_configuration config{1, 1, QVN_PARTICIPANT_REGULAR};
    EXPECT_EQ(qvn_get_participant_configuration(c.handle, 1, 9, &config), QVN_ERROR_INVALID_PARTICIPANT_ID);
    EXPECT_EQ(config.input_sampling_rate, -1);
    EXPECT_EQ(config.input_number_channels, -1);
    EXPECT_EQ(config.type, 4);
    // Holds "abc" beforehand. The refused lookup of participant 9 must leave the first character
    // as the terminator.
    char name[8] = "abc";
    EXPECT_EQ(qvn_get_participant_name(c.handle, 1, 9, name, 8), QVN_ERROR_INVALID_PARTICIPANT_ID);
    EXPECT_EQ(name[0], '\0');
    // A successful call for contrast: it overwrites 42 with 1, and no failed call above created a
    // room.
    int rooms = 42;
    EXPECT_EQ(qvn_get_room_count(c.handle, &rooms), QVN_ERROR_NONE);
    EXPECT_EQ(rooms, 1);
}

// With a null handle too, every out-pointer holds its failure value.
TEST(InterfaceNullHandle, OutParametersHoldTheirFailureValue) {
    log_capture log;
    // All five start at 42, so each zero checked below was written by the null-handle path itself.
    int rooms = 42, delay = 42, azimuth = 42, elevation = 42, distance = 42;
    EXPECT_EQ(qvn_get_room_count(nullptr, &rooms), QVN_ERROR_HANDLE_NULL);
    EXPECT_EQ(rooms, 0);
    // Listener 1 and source 2 would be a valid pair, so the refusal and the zeroed delay come from
    // the null handle alone.
    EXPECT_EQ(qvn_get_processing_delay(nullptr, 1, 1, 2, &delay), QVN_ERROR_HANDLE_NULL);
    EXPECT_EQ(delay, 0);
    EXPECT_EQ(qvn_get_participant_spherical(nullptr, 1, 1, 2, &azimuth, &elevation, &distance), QVN_ERROR_HANDLE_NULL);
    EXPECT_EQ(azimuth, 0);
    EXPECT_EQ(elevation, 0);
    EXPECT_EQ(distance, 0);
    qvn_position position{1, 2, 3};
    qvn_heading heading{4, 5};
    EXPECT_EQ(qvn_get_participant_position(nullptr, 1, 1, &position, &heading), QVN_ERROR_HANDLE_NULL);
    EXPECT_EQ(position.y, 0);
    EXPECT_EQ(heading.azimuth, 0);
    // A null pointer with a null handle: the handle is refused.
    for (const auto& call : std::vector<std::function<qvn_error_code()>>{
             [] { return qvn_get_room_layout(nullptr, 1, nullptr); },
             [] { return qvn_get_participant_seat(nullptr, 1, 1, nullptr); },
             [] { return qvn_get_participant_state(nullptr, 1, 1, QVN_CONTROL_DEVICE, nullptr); },
             [] { return qvn_get_participant_count(nullptr, 1, nullptr); },
             [] { return qvn_get_participant_name(nullptr, 1, 1, nullptr, 4); },
             [] { return qvn_get_participant_spherical(nullptr, 1, 1, 1, nullptr, nullptr, nullptr); },
             [] { return qvn_get_processing_delay(nullptr, 1, 1, 1, nullptr); },
             [] { return qvn_output_audio_double(nullptr, 1, 1, nullptr); },
             [] { return qvn_add_participant(nullptr, 1, 1, nullptr, MONO_48K); },
         })
        EXPECT_EQ(call(), QVN_ERROR_HANDLE_NULL);
}

// A refusal whose log line cannot be made, memory being exhausted, still
// returns its code: nothing leaves an interface function as an exception.
TEST(InterfaceGuard, RefusalsReturnTheirCodeWhenTheLogLineCannotBeMade) {
    // A verbose capture, so every refusal below does try to build its log line while allocation is
    // being refused.
    log_capture log(QVN_LOG_VERBOSE);
    // A 1024-float table of zeros whose only non-finite entry is the infinity at index 5. The
    // third case, shaped 1 by 1024, is expected to be refused with INVALID_VALUE, whereas the 2 by
    // 3 shape is refused on length.
    std::vector<float> table(1024, 0.0f);
    table[5] = std::numeric_limits<float>::infinity();
    // Each pair is the expected code and the call that should return it. Destroying a null library
    // is expected to report NOT_YET_INITIALIZED, not HANDLE_NULL.
    const std::pair<qvn_error_code, std::function<qvn_error_code()>> cases[] = {
        {QVN_ERROR_INVALID_VALUE, [] { return qvn_set_table_override(static_cast<qvn_table_id>(9), nullptr, 0, 0); }},
        {QVN_ERROR_DATA_LENGTH, [&] { return qvn_set_table_override(QVN_TABLE_EQ_TARGET, table.data(), 2, 3); }},
        {QVN_ERROR_INVALID_VALUE, [&] { return qvn_set_table_override(QVN_TABLE_EQ_TARGET, table.data(), 1, 1024); }},
        {QVN_ERROR_INVALID_VALUE, [] { return qvn_set_log_level(static_cast<qvn_log_level>(9)); }},
        {QVN_ERROR_HANDLE_NULL, [] { return qvn_get_room_count(nullptr, nullptr); }},
        {QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED, [] { return qvn_destroy_library(nullptr); }},
        {QVN_ERROR_HANDLE_NULL, [] { return qvn_enable_websockets(nullptr, true); }},
    };
    for (const auto& c : cases) {
        // Preset to NONE, so a call that threw would leave a mismatch with the expected code as
        // well as failing EXPECT_NO_THROW.
        qvn_error_code code = QVN_ERROR_NONE;
        {
            // The refusal object lives only for this inner block, so the EXPECT_EQ after it runs
            // with allocation allowed again.
            qvn_test::allocation_refusal refusal(1000000);
            EXPECT_NO_THROW(code = c.second());
        }
        EXPECT_EQ(code, c.first);
    }
    // Called once with memory available, so the same result can be demanded again under the
    // refusal below.
    EXPECT_EQ(qvn_string_to_audio_control("nothing"), QVN_CONTROL_INVALID);
    {
        qvn_test::allocation_refusal refusal(1000000);
        EXPECT_NO_THROW(EXPECT_EQ(qvn_string_to_audio_control("nothing"), QVN_CONTROL_INVALID));
        // A string-to-value lookup that fails must report its code through the return value, not
        // through an exception.
        EXPECT_NO_THROW(EXPECT_EQ(qvn_string_to_participant_value("x"), QVN_ERROR_INVALID_VALUE));
    }
    // The table was refused: the built-in one stays.
    EXPECT_EQ(qvn_set_table_override(QVN_TABLE_EQ_TARGET, nullptr, 0, 0), QVN_ERROR_NONE);
}

// Round-trips values through the getters: the fixture's configuration, a renamed participant, the
// room's layout and two control states.
TEST_F(Interface, GettersReportWhatWasSet) {
    qvn_participant_configuration config{};
    // Participant 4 was joined at 16000 Hz as a regular talker, and the getter must hand back
    // exactly those values.
    ASSERT_EQ(qvn_get_participant_configuration(c.handle, 1, 4, &config), QVN_ERROR_NONE);
    EXPECT_EQ(config.input_sampling_rate, 16000);
    EXPECT_EQ(config.type, QVN_PARTICIPANT_REGULAR);
    // The percent sign checks that the name comes back as literal text.
    ASSERT_EQ(qvn_set_participant_name(c.handle, 1, 1, "100% speaker"), QVN_ERROR_NONE);
    char name[13];
    // A length of 13 is exactly the 12 characters of "100% speaker" plus the terminator, the
    // smallest buffer the name getter accepts.
    ASSERT_EQ(qvn_get_participant_name(c.handle, 1, 1, name, 13), QVN_ERROR_NONE);
    EXPECT_STREQ(name, "100% speaker");
    int layout = 0;
    // The fixture's room uses the built-in layout, whose id reads back as 1.
    ASSERT_EQ(qvn_get_room_layout(c.handle, 1, &layout), QVN_ERROR_NONE);
    EXPECT_EQ(layout, 1);
    int value = 0;
    c.set(1, 1, QVN_CONTROL_HALF_SPAN_ANGLE, 89);
    ASSERT_EQ(qvn_get_participant_state(c.handle, 1, 1, QVN_CONTROL_HALF_SPAN_ANGLE, &value), QVN_ERROR_NONE);
    EXPECT_EQ(value, 89);
    // Participant 2's master gain was never set, and the getter is expected to report 100 for it.
    ASSERT_EQ(qvn_get_participant_state(c.handle, 1, 2, QVN_CONTROL_MASTER_GAIN, &value), QVN_ERROR_NONE);
    EXPECT_EQ(value, 100);
}

// The bulk setter either changes every participant in the room or none. A room with no
// participants still has the control itself validated.
TEST_F(Interface, SetAllParticipantsStateIsAllOrNothing) {
    log_capture log;
    // Participant 4 refuses the equaliser: nobody gets it.
    EXPECT_EQ(qvn_set_all_participants_state(c.handle, 1, QVN_CONTROL_AUTO_EQ_ENABLE, 1), QVN_ERROR_INVALID_CONTROL);
    // Starts at -1, so reading 0 proves the getter wrote it: participant 1 never received the
    // equaliser. The getter's code is not checked.
    int value = -1;
    qvn_get_participant_state(c.handle, 1, 1, QVN_CONTROL_AUTO_EQ_ENABLE, &value);
    EXPECT_EQ(value, 0);
    // A control every participant accepts, including the listener-only and source-only ones,
    // reaches all four.
    EXPECT_EQ(qvn_set_all_participants_state(c.handle, 1, QVN_CONTROL_DEVICE, 2), QVN_ERROR_NONE);
    for (int id : {1, 2, 3, 4}) {
        qvn_get_participant_state(c.handle, 1, id, QVN_CONTROL_DEVICE, &value);
        EXPECT_EQ(value, 2);
    }
    // A second, empty room, so the bulk setter's checks can be seen with nobody to apply them to.
    ASSERT_EQ(qvn_create_room(c.handle, 2), QVN_ERROR_NONE);
    // The invalid control is still refused in the empty room, so the control is checked before any
    // participant is visited.
    EXPECT_EQ(qvn_set_all_participants_state(c.handle, 2, static_cast<qvn_audio_control>(99), 0),
              QVN_ERROR_INVALID_CONTROL);
    // With a valid control and nobody in the room, the call succeeds as a no-op.
    EXPECT_EQ(qvn_set_all_participants_state(c.handle, 2, QVN_CONTROL_DEVICE, 1), QVN_ERROR_NONE);
}

namespace {
// Records every callback of two event managers in order.
std::vector<std::string>* event_log = nullptr;
// Does nothing while event_log is null, so callbacks firing outside the events test leave no
// trace.
void note(const std::string& s) {
    if (event_log) event_log->push_back(s);
}
// Builds a manager of capture-free callbacks that each append one line to event_log. "A" fills the
// ten callbacks the test exercises. Any other tag fills only create, remove and destroy, and every
// other field stays null from the value-initialisation.
qvn_event_manager_t recording_manager(const std::string& tag) {
    static std::string tags[2];
    (void)tags;
    qvn_event_manager_t m{};
    if (tag == "A") {
        m.create_room = [](int r) { note("A create " + std::to_string(r)); };
        m.add_participant = [](int r, int p, const char* n, qvn_participant_configuration c) {
            // The line ends with the configured input rate, so the expected "48000" confirms the
            // configuration reached the callback unchanged.
            note("A add " + std::to_string(r) + " " + std::to_string(p) + " " + n + " " + std::to_string(c.input_sampling_rate));
        };
        m.set_participant_seat = [](int r, int p, qvn_seat s) {
            note("A seat " + std::to_string(r) + " " + std::to_string(p) + " " + std::to_string(s.id));
        };
        m.set_participant_state = [](int r, int p, qvn_audio_control c, int v) {
            // The control is printed as its integer value. The expected lines therefore depend on
            // QVN_CONTROL_DEVICE being 12 and QVN_CONTROL_MASTER_GAIN being 14.
            note("A state " + std::to_string(r) + " " + std::to_string(p) + " " + std::to_string(c) + " " + std::to_string(v));
        };
        m.set_all_participants_state = [](int r, qvn_audio_control c, int v) {
            note("A all " + std::to_string(r) + " " + std::to_string(c) + " " + std::to_string(v));
        };
        m.set_room_layout = [](int r, int l) { note("A layout " + std::to_string(r) + " " + std::to_string(l)); };
        m.set_participant_name = [](int r, int p, const char* n) {
            note("A name " + std::to_string(r) + " " + std::to_string(p) + " " + n);
        };
        m.set_participant_position = [](int r, int p, qvn_position pos, qvn_heading h) {
            // Only the x of the position and the azimuth of the heading are printed. The expected
            // "10 30" matches the {10, 0, 0} and {30, 0} passed by the test.
            note("A position " + std::to_string(r) + " " + std::to_string(p) + " " + std::to_string(pos.x) + " " +
                 std::to_string(h.azimuth));
        };
        m.remove_participant = [](int r, int p) { note("A remove " + std::to_string(r) + " " + std::to_string(p)); };
        m.destroy_room = [](int r) { note("A destroy " + std::to_string(r)); };
    } else {
        // Manager B registers only these three callbacks, so the expected list shows B's lines
        // only for create, remove and destroy.
        m.create_room = [](int r) { note("B create " + std::to_string(r)); };
        m.remove_participant = [](int r, int p) { note("B remove " + std::to_string(r) + " " + std::to_string(p)); };
        m.destroy_room = [](int r) { note("B destroy " + std::to_string(r)); };
    }
    return m;
}
}  // namespace

// Three managers are registered in order A, B, then one with every callback null. For each change
// that succeeds, the expected list shows the managers' callbacks in registration order followed by
// one INFO line. Changes that fail produce neither.
TEST(InterfaceEvents, TwoManagersSeeEveryChangeInOrderBeforeTheInfoLine) {
    std::vector<std::string> events;
    // Points the global at this test's vector. It is cleared again before the vector goes out of
    // scope.
    event_log = &events;
    conference c;
    qvn_event_manager_t a = recording_manager("A");
    qvn_event_manager_t b = recording_manager("B");
    // Every callback is null, and the expected list shows it accepted and contributing nothing.
    qvn_event_manager_t empty{};
    ASSERT_EQ(qvn_add_event_manager(c.handle, &a), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_add_event_manager(c.handle, &b), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_add_event_manager(c.handle, &empty), QVN_ERROR_NONE);

    // The logger's handler sees the INFO lines; events land in the same list.
    struct info_sink : public qvn_logger_handler {
        // Only INFO lines are written into the event list, so warnings or errors cannot disturb
        // the expected order.
        void handle(qvn_log_level level, const char* text) override {
            if (level == QVN_LOG_INFO) note(std::string("INFO ") + text);
        }
    } sink;
    // The logger is global: its level and handler are set here and put back further down.
    qvn_logger::get_logger()->set_log_level(QVN_LOG_INFO);
    qvn_logger::get_logger()->initialize(&sink);

    // The calls' codes are ignored. Only the recorded sequence is compared at the end.
    qvn_create_room(c.handle, 5);
    qvn_add_participant(c.handle, 5, 1, "ann", MONO_48K);
    qvn_add_participant(c.handle, 5, 1, "dup", MONO_48K);  // fails: no event, no line
    qvn_set_participant_state(c.handle, 5, 1, QVN_CONTROL_DEVICE, 2);
    qvn_set_all_participants_state(c.handle, 5, QVN_CONTROL_MASTER_GAIN, 40);
    qvn_set_participant_name(c.handle, 5, 1, "bob");
    qvn_set_participant_position(c.handle, 5, 1, {10, 0, 0}, {30, 0});
    qvn_set_participant_seat(c.handle, 5, 1, 1);
    qvn_set_room_layout(c.handle, 5, 1);  // same layout: still reported
    qvn_remove_participant(c.handle, 5, 1);
    qvn_add_participant(c.handle, 5, 2, "cy", MONO_48K);
    qvn_destroy_room(c.handle, 5);  // no participant events

    // Detaches the local sink before it goes out of scope and lowers the level to WARNING, so
    // later tests do not write into this test's list.
    qvn_logger::get_logger()->initialize(nullptr);
    qvn_logger::get_logger()->set_log_level(QVN_LOG_WARNING);
    event_log = nullptr;
    // The INFO texts are the library's exact wording. The failed duplicate add and the layout
    // re-set to the same value show how filtering works: failures are omitted, but a successful
    // call is reported even when nothing changes.
    const std::vector<std::string> expected = {
        "A create 5",
        "B create 5",
        "INFO A new room with id 5 was created",
        "A add 5 1 ann 48000",
        "INFO A new participant with id 1 has been added to room 5",
        "A state 5 1 12 2",
        "INFO Participant 1 in room 5 set QVN_CONTROL_DEVICE to 2",
        "A all 5 14 40",
        "INFO Set all participant's QVN_CONTROL_MASTER_GAIN in room 5 to 40",
        "A name 5 1 bob",
        "INFO Set participant 1 in room 5 name to bob",
        "A position 5 1 10 30",
        "INFO Participant 1 in room 5 has changed position to {10, 0, 0} and heading {30, 0}",
        "A seat 5 1 1",
        "INFO Participant 1 in room 5 has moved to seat 1",
        "A layout 5 1",
        "INFO Room 5 has changed to layout 1",
        "A remove 5 1",
        "B remove 5 1",
        "INFO Participant 1 has been removed from room 5",
        "A add 5 2 cy 48000",
        "INFO A new participant with id 2 has been added to room 5",
        "A destroy 5",
        "B destroy 5",
        "INFO Room 5 was destroyed",
    };
    // The whole sequence is compared in one go, so a missing, extra or reordered entry fails the
    // test.
    EXPECT_EQ(events, expected);
}
