// Seating, layouts and directions of a room, through the flat interface.
#include <gtest/gtest.h>

#include <string>

#include "engine/quorvane.h"
#include "tests/support/conference.h"
#include "tests/support/log_capture.h"

using qvn_test::conference;
using qvn_test::MONO_48K;
using qvn_test::temp_file;

namespace {

int seat_of(qvn_handle h, int room, int id) {
    qvn_seat seat{};
    EXPECT_EQ(qvn_get_participant_seat(h, room, id, &seat), QVN_ERROR_NONE);
    return seat.id;
}

struct direction {
    int azimuth, elevation, distance;
};

direction heard(qvn_handle h, int room, int listener, int source) {
    direction d{-1, -1, -1};
    EXPECT_EQ(qvn_get_participant_spherical(h, room, listener, source, &d.azimuth, &d.elevation, &d.distance),
              QVN_ERROR_NONE);
    return d;
}

// Room 1 of a closed four-seat layout (seats at x = 100..400, centre at the
// origin), plus an open layout with id 3 whose default master gain is 50.
class Seating : public testing::Test {
protected:
    Seating() : file(qvn_test::closed_layout_document(4)), c({48000, 480, 2, false, 1}, file.c_str()) {}
    void SetUp() override { c.room(1); }
    temp_file file;
    conference c;
};

}  // namespace

TEST_F(Seating, JoinersTakeTheLowestFreeSeatAndStackBeyondTheSeats) {
    for (int id = 1; id <= 5; ++id) c.join(1, id);
    for (int id = 1; id <= 5; ++id) EXPECT_EQ(seat_of(c.handle, 1, id), id);
    qvn_position position{};
    qvn_heading heading{};
    ASSERT_EQ(qvn_get_participant_position(c.handle, 1, 5, &position, &heading), QVN_ERROR_NONE);
    EXPECT_EQ(position.x, 100);
    EXPECT_EQ(position.z, 50);  // first stacking layer over seat 1
    ASSERT_EQ(qvn_remove_participant(c.handle, 1, 2), QVN_ERROR_NONE);
    c.join(1, 6);
    EXPECT_EQ(seat_of(c.handle, 1, 6), 2);
}

TEST_F(Seating, SeatRequestsAndCollisions) {
    log_capture log;
    for (int id = 1; id <= 4; ++id) c.join(1, id);
    struct move {
        int id, asked, expected;
    };
    const move moves[] = {
        {2, 2, 2},  // own seat: no move
        {2, 6, 6},  // free layer over seat 2
        {2, 2, 6},  // listed seat under its own layer: no move
        {2, 6, 6},  // the layer it holds: no move
        {1, 3, 7},  // 3 taken: first free layer over seat 3
        {4, 3, 11}, // 3 and 7 taken
        {4, 0, 0},  // zero seat
        {4, 0, 0},  // asking for the zero seat it holds keeps it
    };
    for (const move& m : moves) {
        SCOPED_TRACE(testing::Message() << m.id << " asks " << m.asked);
        ASSERT_EQ(qvn_set_participant_seat(c.handle, 1, m.id, m.asked), QVN_ERROR_NONE);
        EXPECT_EQ(seat_of(c.handle, 1, m.id), m.expected);
    }
    EXPECT_EQ(qvn_set_participant_position(c.handle, 1, 77, {0, 0, 0}, {0, 0}), QVN_ERROR_INVALID_CONTROL);
    EXPECT_EQ(log.texts(QVN_LOG_WARNING),
              std::vector<std::string>{"You can only use set_position for an open room. Change room 1 to an open "
                                       "room layout to use set_position"});
}

TEST_F(Seating, EventReportsTheSeatTakenAndTheLineTheSeatAsked) {
    static qvn_seat reported;
    qvn_event_manager_t events{};
    events.set_participant_seat = [](int, int, qvn_seat seat) { reported = seat; };
    ASSERT_EQ(qvn_add_event_manager(c.handle, &events), QVN_ERROR_NONE);
    for (int id = 1; id <= 4; ++id) c.join(1, id);
    log_capture log(QVN_LOG_INFO);
    ASSERT_EQ(qvn_set_participant_seat(c.handle, 1, 1, 3), QVN_ERROR_NONE);
    EXPECT_EQ(reported.id, 7);
    EXPECT_EQ(reported.position.x, 300);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Participant 1 in room 1 has moved to seat 3"});
}

TEST_F(Seating, LayoutChangeSeatsEverybodyAndAppliesDefaults) {
    c.join(1, 1);
    c.join(1, 2);
    ASSERT_EQ(qvn_set_participant_seat(c.handle, 1, 2, 6), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_set_room_layout(c.handle, 1, 3), QVN_ERROR_NONE);  // open, one seat at z = 100
    int layout = 0, gain = 0;
    qvn_get_room_layout(c.handle, 1, &layout);
    EXPECT_EQ(layout, 3);
    qvn_get_participant_state(c.handle, 1, 2, QVN_CONTROL_MASTER_GAIN, &gain);
    EXPECT_EQ(gain, 50);
    EXPECT_EQ(seat_of(c.handle, 1, 2), 6);  // a stacking layer of the one-seat layout
    // In the open layout a free position can be taken, then a layout change
    // seats the participant again.
    ASSERT_EQ(qvn_set_participant_position(c.handle, 1, 1, {5, 0, 5}, {10, 0}), QVN_ERROR_NONE);
    EXPECT_EQ(seat_of(c.handle, 1, 1), -1);
    c.join(1, 3);  // open layout: no seat, no default states
    EXPECT_EQ(seat_of(c.handle, 1, 3), -1);
    qvn_get_participant_state(c.handle, 1, 3, QVN_CONTROL_MASTER_GAIN, &gain);
    EXPECT_EQ(gain, 100);
    ASSERT_EQ(qvn_set_room_layout(c.handle, 1, 2), QVN_ERROR_NONE);
    EXPECT_EQ(seat_of(c.handle, 1, 1), 1);
    EXPECT_EQ(seat_of(c.handle, 1, 3), 2);
}

TEST(RoomLayoutDefaults, RefusedDefaultsChangeNothing) {
    log_capture log;
    // Both layouts give every participant the equaliser, which a 16 kHz
    // talker refuses.
    temp_file file(
        R"({"default": "eq", "room_list": {
            "eq": {"id": 4, "desc": "", "allowParticipantStacking": true, "openRoom": false,
                   "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": [{"x": 0, "y": 0, "z": 100}],
                   "defaultStates": {"QVN_CONTROL_AUTO_EQ_ENABLE": 1, "QVN_CONTROL_DEVICE": 2}},
            "open": {"id": 5, "desc": "", "allowParticipantStacking": true, "openRoom": true,
                     "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": []},
            "eq2": {"id": 6, "desc": "", "allowParticipantStacking": true, "openRoom": false,
                    "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": [{"x": 0, "y": 0, "z": 100}],
                    "defaultStates": {"QVN_CONTROL_AUTO_EQ_ENABLE": 1, "QVN_CONTROL_MASTER_GAIN": 10}}}})");
    conference c({48000, 480, 2, false, 1}, file.c_str());
    c.room(1);
    c.join(1, 1);
    EXPECT_EQ(qvn_add_participant(c.handle, 1, 2, "slow", {16000, 1, QVN_PARTICIPANT_REGULAR}),
              QVN_ERROR_INVALID_CONTROL);
    int count = 0;
    qvn_get_participant_count(c.handle, 1, &count);
    EXPECT_EQ(count, 1);

    ASSERT_EQ(qvn_set_room_layout(c.handle, 1, 5), QVN_ERROR_NONE);
    c.join(1, 2, {16000, 1, QVN_PARTICIPANT_REGULAR});
    EXPECT_EQ(qvn_set_room_layout(c.handle, 1, 6), QVN_ERROR_INVALID_CONTROL);
    int layout = 0;
    qvn_get_room_layout(c.handle, 1, &layout);
    EXPECT_EQ(layout, 5);
    int gain = 0;
    qvn_get_participant_state(c.handle, 1, 1, QVN_CONTROL_MASTER_GAIN, &gain);
    EXPECT_EQ(gain, 100);
    EXPECT_EQ(seat_of(c.handle, 1, 1), 1);
    EXPECT_EQ(seat_of(c.handle, 1, 2), -1);
}

TEST(RoomDirections, FreePositionsGiveAzimuthElevationAndDistance) {
    conference c;
    c.room(1);
    c.join(1, 1);
    c.join(1, 2);
    struct place {
        qvn_position source;
        qvn_heading listener_heading;
        direction expected;
    };
    const place cases[] = {
        {{0, 0, 10}, {0, 0}, {0, 0, 10}},
        {{10, 0, 0}, {0, 0}, {90, 0, 10}},
        {{-10, 0, 0}, {0, 0}, {-90, 0, 10}},
        {{0, 0, -10}, {0, 0}, {180, 0, 10}},
        {{0, 10, 0}, {0, 0}, {0, 90, 10}},
        {{0, 0, 0}, {0, 0}, {0, 0, 0}},
        {{0, 0, 10}, {30, 0}, {-30, 0, 10}},
        {{0, 10, 0}, {0, 90}, {0, 0, 10}},
        {{-10, 0, -10}, {90, 0}, {135, 0, 14}},
        // True elevation: one unit sideways barely changes it.
        {{1, 100, 100}, {0, 0}, {0, 44, 141}},
        // Far apart: no overflow, the distance is clamped.
        {{2147483647, 0, 0}, {0, 0}, {90, 0, 2147483647}},
    };
    for (const place& p : cases) {
        SCOPED_TRACE(testing::Message() << p.source.x << "," << p.source.y << "," << p.source.z << " heading "
                                        << p.listener_heading.azimuth << "," << p.listener_heading.elevation);
        ASSERT_EQ(qvn_set_participant_position(c.handle, 1, 1, {0, 0, 0}, p.listener_heading), QVN_ERROR_NONE);
        ASSERT_EQ(qvn_set_participant_position(c.handle, 1, 2, p.source, {0, 0}), QVN_ERROR_NONE);
        const direction d = heard(c.handle, 1, 1, 2);
        EXPECT_EQ(d.azimuth, p.expected.azimuth);
        EXPECT_EQ(d.elevation, p.expected.elevation);
        EXPECT_EQ(d.distance, p.expected.distance);
    }
    ASSERT_EQ(qvn_set_participant_position(c.handle, 1, 1, {-2147483647 - 1, 0, 0}, {0, 0}), QVN_ERROR_NONE);
    EXPECT_EQ(heard(c.handle, 1, 1, 2).distance, 2147483647);
}

TEST_F(Seating, SeatedParticipantsHearEachOtherFromTheirSeats) {
    c.join(1, 1);  // seat 1 at (100, 0, 0), facing the centre: azimuth -90
    c.join(1, 2);  // seat 2 at (200, 0, 0)
    // 2 lies behind 1 (1 faces -x, 2 is at +x).
    const direction d = heard(c.handle, 1, 1, 2);
    EXPECT_EQ(std::abs(d.azimuth), 180);
    EXPECT_EQ(d.distance, 100);
    const direction back = heard(c.handle, 1, 2, 1);
    EXPECT_EQ(back.azimuth, 0);
    // A participant who left and re-joined under the same id is heard from
    // the new seat before the listener's next output call.
    ASSERT_EQ(qvn_remove_participant(c.handle, 1, 2), QVN_ERROR_NONE);
    c.join(1, 3);  // takes seat 2
    c.join(1, 2);  // now seat 3 at (300, 0, 0)
    EXPECT_EQ(heard(c.handle, 1, 1, 2).distance, 200);
}
