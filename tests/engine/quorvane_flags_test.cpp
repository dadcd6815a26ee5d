/*
 * Tests `quorvane_flags`, the per-participant record of control states, name and seat. A new
 * record is checked for its default values. `set_state` is tried at the edges of each control's
 * range and just outside them, where it must throw a `quorvane_exception` whose message is also
 * logged once at WARNING, leaving the old value. Unknown control numbers, the name buffer length
 * rule and the partial seat setters are checked as well. `captured_log` takes over the logger
 * singleton for its lifetime, and `refusal_message` turns a thrown exception into its message for
 * comparison.
 */
#include "engine/quorvane_flags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_logger.h"

namespace {

// Collects log lines while installed; restores the console handler after.
class captured_log : public qvn_logger_handler {
public:
    // Sets the lowest level before installing itself, so every line the record logs reaches
    // `lines`.
    captured_log() {
        qvn_logger::get_logger()->set_log_level(QVN_LOG_VERBOSE);
        qvn_logger::get_logger()->initialize(this);
    }
    // Restores console output and a WARNING minimum. The level is reset to WARNING whatever it was
    // before.
    ~captured_log() override {
        qvn_logger::get_logger()->initialize(nullptr);
        qvn_logger::get_logger()->set_log_level(QVN_LOG_WARNING);
    }
    void handle(qvn_log_level level, const char* text) override { lines.emplace_back(level, text); }
    std::vector<std::pair<qvn_log_level, std::string>> lines;
};

// Runs f, expects a quorvane_exception with code, and returns its message.
template <typename F>
std::string refusal_message(F f, qvn_error_code code) {
    // Only `quorvane_exception` is caught; any other exception escapes to gtest. When nothing is
    // thrown, the empty string returned also fails the caller's message comparison.
    try {
        f();
    } catch (const quorvane_exception& e) {
        EXPECT_EQ(e.code, code);
        return e.message;
    }
    ADD_FAILURE() << "no exception";
    return {};
}

TEST(quorvane_flags, NewRecordHoldsTheDefaultOfEveryControl) {
    // Controls are listed in their numeric order, 1 to 16, each with the value a new record must
    // hold.
    const std::pair<qvn_audio_control, int> defaults[] = {
        {QVN_CONTROL_STEREO_BYPASS_ENABLE, 0}, {QVN_CONTROL_MUTE_ENABLE, 0},
        {QVN_CONTROL_ANC_ENABLE, 0},           {QVN_CONTROL_ANC_HIGH, 1},
        {QVN_CONTROL_ANC_MIX, 100},            {QVN_CONTROL_AGC_ENABLE, 0},
        {QVN_CONTROL_AUTO_EQ_ENABLE, 0},       {QVN_CONTROL_MIXING_3D_ENABLE, 0},
        {QVN_CONTROL_MIXING_3D_ATTENUATION, 6}, {QVN_CONTROL_MIXING_3D_MAX_DISTANCE, 300},
        {QVN_CONTROL_MIXING_3D_REVERB_ENABLE, 1}, {QVN_CONTROL_DEVICE, 1},
        {QVN_CONTROL_HALF_SPAN_ANGLE, 15},     {QVN_CONTROL_MASTER_GAIN, 100},
        {QVN_CONTROL_WHISPER_ROOM, 0},         {QVN_CONTROL_SIDEBAR_ROOM, 0},
    };
    quorvane_flags flags;
    for (const auto& d : defaults) EXPECT_EQ(flags.get_state(d.first), d.second) << "control " << d.first;
    const qvn_seat seat = flags.get_seat();
    // A new seat has id -1 and a zero position and heading.
    EXPECT_EQ(seat.id, -1);
    EXPECT_EQ(seat.position.x, 0);
    EXPECT_EQ(seat.heading.azimuth, 0);
    EXPECT_EQ(flags.get_name(), "");
}

// `accepted` values are applied in order and must be stored. `refused` values must throw with
// `message` and change nothing.
struct range_case {
    qvn_audio_control control;
    std::vector<int> accepted;
    std::vector<int> refused;
    const char* message;
};

TEST(quorvane_flags, SetStateAcceptsTheRangeEdgesAndRefusesOutsideWithTheControlsMessage) {
    // Most toggles accept 0 and 1. Max distance has no upper limit to test, so only -1 is refused,
    // and 1000000 stands as an accepted large value. Device accepts only 1 and 2.
    const range_case cases[] = {
        {QVN_CONTROL_STEREO_BYPASS_ENABLE, {0, 1}, {-1, 2},
         "You must use a value of either 0 or 1 for stereo bypass control"},
        {QVN_CONTROL_MUTE_ENABLE, {0, 1}, {-1, 2}, "You must use a value of either 0 or 1 for mute control"},
        {QVN_CONTROL_ANC_ENABLE, {0, 1}, {-1, 2},
         "You must use a value of either 0 or 1 for noise cancellation control"},
        {QVN_CONTROL_ANC_HIGH, {0, 1}, {-1, 2},
         "You must use a value of either 0 or 1 for noise cancellation level control"},
        {QVN_CONTROL_ANC_MIX, {0, 100}, {-1, 101}, "You must use a value from 0 to 100 for anc level control"},
        {QVN_CONTROL_AGC_ENABLE, {0, 1}, {-1, 2},
         "You must use a value of either 0 or 1 for automatic gain control"},
        {QVN_CONTROL_AUTO_EQ_ENABLE, {0, 1}, {-1, 2}, "You must use a value of either 0 or 1 for auto EQ control"},
        {QVN_CONTROL_MIXING_3D_ENABLE, {0, 1}, {-1, 2},
         "You must use a value of either 0 or 1 for 3d mixing control"},
        {QVN_CONTROL_MIXING_3D_ATTENUATION, {0, 40}, {-1, 41},
         "You must use a value of between 0 and 40 dB for distance attenuation"},
        {QVN_CONTROL_MIXING_3D_MAX_DISTANCE, {0, 1000000}, {-1},
         "You must use a value of 0 or greater for max distance"},
        {QVN_CONTROL_MIXING_3D_REVERB_ENABLE, {0, 1}, {-1, 2},
         "You must use a value of either 0 or 1 for reverb control"},
        {QVN_CONTROL_DEVICE, {1, 2}, {0, 3}, "You must use a valid qvn_device_types value to change the device"},
        {QVN_CONTROL_HALF_SPAN_ANGLE, {0, 89}, {-1, 90},
         "You must use a value of between 1 and 90 for half span angle control"},
        {QVN_CONTROL_MASTER_GAIN, {0, 100}, {-1, 101},
         "You must use a value of between 0 and 100 for master gain control"},
        {QVN_CONTROL_WHISPER_ROOM, {0, 100}, {-1, 101},
         "You must use a value of between 0 and 100 for whisper room control"},
        {QVN_CONTROL_SIDEBAR_ROOM, {0, 100}, {-1, 101},
         "You must use a value of between 0 and 100 for sidebar room control"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "control " << c.control);
        quorvane_flags flags;
        // The accepted values are set in turn, so the last one stays in the record; for a toggle
        // that is 1.
        for (int v : c.accepted) {
            EXPECT_EQ(flags.set_state(c.control, v), QVN_ERROR_NONE);
            EXPECT_EQ(flags.get_state(c.control), v);
        }
        // `kept` is that last accepted value. Each refusal must leave it in place, since
        // `set_state` throws before storing.
        const int kept = flags.get_state(c.control);
        for (int v : c.refused) {
            // A new capture for each refused value, so `lines` holds only this call's output. Its
            // destructor restores the console at the end of the iteration.
            captured_log log;
            EXPECT_EQ(refusal_message([&] { flags.set_state(c.control, v); }, QVN_ERROR_INVALID_VALUE),
                      c.message);
            ASSERT_EQ(log.lines.size(), 1u);  // logged once, at WARNING
            EXPECT_EQ(log.lines[0].first, QVN_LOG_WARNING);
            EXPECT_EQ(log.lines[0].second, c.message);
            EXPECT_EQ(flags.get_state(c.control), kept);
        }
    }
}

TEST(quorvane_flags, ControlNumbersOutsideTheListAreRefusedWithDifferentMessagesForGetAndSet) {
    quorvane_flags flags;
    // For 0, 17 and -1, reads and writes throw the same code but with different messages, so each
    // call is checked separately.
    for (int bad : {0, 17, -1}) {
        const auto control = static_cast<qvn_audio_control>(bad);
        EXPECT_EQ(refusal_message([&] { flags.get_state(control); }, QVN_ERROR_INVALID_CONTROL),
                  "You did not input a valid control to edit");
        EXPECT_EQ(refusal_message([&] { flags.set_state(control, 0); }, QVN_ERROR_INVALID_CONTROL),
                  "You must use a valid control to edit from the qvn_audio_control list");
    }
}

// "speaker" has 7 characters and needs 8 with its terminating zero. Lengths 7, 0 and -1 must all
// be refused before any byte is written, so the first byte keeps its '#' fill.
TEST(quorvane_flags, GetNameNeedsRoomForTheTerminatingZeroAndWritesNothingOtherwise) {
    quorvane_flags flags;
    ASSERT_EQ(flags.set_name("speaker"), QVN_ERROR_NONE);
    const char* too_small =
        "To use get name you must allocate a character buffer. For this participant the buffer must "
        "have at least 8 characters allocated";
    for (int length : {7, 0, -1}) {
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(refusal_message([&] { flags.get_name(buffer, length); }, QVN_ERROR_DATA_LENGTH), too_small);
        EXPECT_EQ(buffer[0], '#');
    }
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    // A length of exactly 8 is enough. The 8-byte comparison includes the terminating zero.
    EXPECT_EQ(flags.get_name(buffer, 8), QVN_ERROR_NONE);
    EXPECT_EQ(std::memcmp(buffer, "speaker", 8), 0);

    // A null name returns `QVN_ERROR_DATA_NULL` instead of throwing, and keeps the stored name.
    EXPECT_EQ(flags.set_name(nullptr), QVN_ERROR_DATA_NULL);
    EXPECT_EQ(flags.get_name(), "speaker");
}

TEST(quorvane_flags, PositionAndHeadingSettersKeepTheRestOfTheSeat) {
    quorvane_flags flags;
    // The seat is set as id, position (x, y, z) and heading (azimuth, elevation).
    flags.set_seat({4, {1, 2, 3}, {30, -10}});
    // `set_position` must replace only x, y and z, leaving id and heading as set above.
    flags.set_position({-7, 8, 9});
    qvn_seat seat = flags.get_seat();
    EXPECT_EQ(seat.id, 4);
    EXPECT_EQ(seat.position.x, -7);
    EXPECT_EQ(seat.position.y, 8);
    EXPECT_EQ(seat.position.z, 9);
    EXPECT_EQ(seat.heading.azimuth, 30);
    EXPECT_EQ(seat.heading.elevation, -10);

    // `set_heading` must replace only azimuth and elevation, leaving the position just written.
    flags.set_heading({-150, 45});
    seat = flags.get_seat();
    EXPECT_EQ(seat.id, 4);
    EXPECT_EQ(seat.position.x, -7);
    EXPECT_EQ(seat.position.z, 9);
    EXPECT_EQ(seat.heading.azimuth, -150);
    EXPECT_EQ(seat.heading.elevation, 45);
}

}  // namespace
