/*
 * Tests for quorvane_room_layout built straight from one JSON room entry. They cover the headings
 * seats get toward the centre point, how seat numbers beyond the listed seats map to stacking
 * layers, and what seat numbers of zero or below and empty layouts give. They also cover how
 * reading an entry logs and stops on missing keys, malformed seats, unknown default states, type
 * errors and numbers that fit no int. Each test builds a layout and checks its public fields,
 * seat_count, get_seat and get_seat_heading, while log_capture collects the lines the constructor
 * logs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_room_layout.h"
#include "tests/support/log_capture.h"

using nlohmann::json;

namespace {
// Builds a room entry with id 5 and its centre at the origin, so every heading below is measured
// toward (0, 0, 0); stackDelta is only added when stacking is off, the only case where its absence
// is logged.
json entry_with_seats(json seats, bool stacking = true, int delta = 0) {
    json entry = {{"id", 5},
                  {"desc", "test"},
                  {"allowParticipantStacking", stacking},
                  {"openRoom", false},
                  {"centerPoint", {{"x", 0}, {"y", 0}, {"z", 0}}},
                  {"seats", seats}};
    if (!stacking) entry["stackDelta"] = delta;
    return entry;
}
}  // namespace

TEST(RoomLayout, HeadingsFaceTheCentre) {
    // An empty seat list is enough here because get_seat_heading is called with positions
    // directly.
    quorvane_room_layout layout("l", entry_with_seats(json::array()));
    struct heading_case {
        qvn_position seat;
        int azimuth, elevation;
    };
    // Expected values are whole degrees with the fraction cut toward zero. For example, (30, 0,
    // -40) looks toward (-30, 0, 40), the angle from +z is atan(30/40) = 36.87 toward -x, so the
    // heading is -36; atan2(-50, 141.4) is -19.47, so -19; a seat above the centre looks straight
    // down at -90.
    const heading_case cases[] = {
        {{0, 0, 100}, 180, 0},
        {{0, 0, -100}, 0, 0},
        {{100, 0, 0}, -90, 0},
        {{-100, 0, 0}, 90, 0},
        {{30, 0, -40}, -36, 0},
        // Elevation against the true horizontal distance: atan2(-50, 141.4).
        {{100, 50, 100}, -135, -19},
        {{0, -100, -100}, 0, 45},
        {{0, 5, 0}, 0, -90},
        {{0, -5, 0}, 0, 90},
        {{0, 0, 0}, 0, 0},
        // A sideways step of one unit barely changes the elevation.
        {{1, -100, -100}, -0, 44},
        // Far-apart positions do not overflow.
        {{2147483647, 0, 0}, -90, 0},
        {{-2147483647 - 1, -2147483647 - 1, 0}, 90, 45},
    };
    for (const heading_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seat.x << "," << c.seat.y << "," << c.seat.z);
        const qvn_heading h = layout.get_seat_heading(c.seat);
        EXPECT_EQ(h.azimuth, c.azimuth);
        EXPECT_EQ(h.elevation, c.elevation);
    }
}

TEST(RoomLayout, SeatNumbersAddressSeatsLayersAndTheZeroSeat) {
    const json seats = json::array({{{"x", 100}, {"y", 0}, {"z", 0}}, {{"x", -100}, {"y", 0}, {"z", 0}}});
    // With stacking off, stackDelta 50 and two listed seats, seat n is listed seat ((n - 1) % 2) +
    // 1 raised on z by ((n - 1) / 2) × 50. So seat 3 is seat 1 at z 50, seat 4 is seat 2 at z 50,
    // and seat 5 is seat 1 at z 100.
    quorvane_room_layout stacked("s", entry_with_seats(seats, false, 50));
    ASSERT_EQ(stacked.seat_count(), 2);
    // seats is indexed by seat number, so entry 1 carries id 1.
    EXPECT_EQ(stacked.seats[1].id, 1);

    qvn_seat s1 = stacked.get_seat(1);
    EXPECT_EQ(s1.id, 1);
    EXPECT_EQ(s1.position.x, 100);
    EXPECT_EQ(s1.heading.azimuth, -90);
    qvn_seat s3 = stacked.get_seat(3);
    EXPECT_EQ(s3.id, 3);
    EXPECT_EQ(s3.position.x, 100);
    EXPECT_EQ(s3.position.z, 50);
    // A stacked seat gets its own heading toward the centre from its raised position, so it
    // differs from the -90 of seat 1 below it.
    EXPECT_EQ(s3.heading.azimuth, stacked.get_seat_heading({100, 0, 50}).azimuth);
    EXPECT_NE(s3.heading.azimuth, -90);
    EXPECT_EQ(stacked.get_seat(4).position.x, -100);
    EXPECT_EQ(stacked.get_seat(4).position.z, 50);
    EXPECT_EQ(stacked.get_seat(5).position.z, 100);

    // With stacking allowed, seat numbers beyond the list reuse the listed position and heading
    // without any raise.
    quorvane_room_layout shared("t", entry_with_seats(seats, true));
    EXPECT_EQ(shared.get_seat(3).position.z, 0);
    EXPECT_EQ(shared.get_seat(5).heading.azimuth, shared.get_seat(1).heading.azimuth);

    // Seat numbers of zero or below give a seat at the origin with a zero heading, whose id is the
    // number asked for.
    for (int n : {0, -7}) {
        qvn_seat zero = stacked.get_seat(n);
        EXPECT_EQ(zero.id, n);
        EXPECT_EQ(zero.position.x, 0);
        EXPECT_EQ(zero.heading.azimuth, 0);
    }
}

TEST(RoomLayout, StackingThatLeavesTheIntRangeIsRefused) {
    log_capture log;
    const json seats = json::array({{{"x", 0}, {"y", 0}, {"z", 0}}});
    // With one seat and stackDelta 2e9, seat 2 sits one layer up at z 2000000000. Seat 3 would
    // need 4e9, beyond INT_MAX 2147483647, so get_seat throws QVN_ERROR_INVALID_VALUE rather than
    // wrapping.
    quorvane_room_layout layout("s", entry_with_seats(seats, false, 2000000000));
    EXPECT_EQ(layout.get_seat(2).position.z, 2000000000);
    try {
        layout.get_seat(3);
        FAIL() << "expected a refusal";
    } catch (const quorvane_exception& e) {
        EXPECT_EQ(e.code, QVN_ERROR_INVALID_VALUE);
    }
    // With delta 1 and the largest seat number, the layer is (2147483647 - 1) / 1 = 2147483646,
    // which fits, so computing the layer itself does not overflow.
    quorvane_room_layout huge("h", entry_with_seats(seats, false, 1));
    EXPECT_EQ(huge.get_seat(2147483647).position.z, 2147483646);
}

// A seatless entry with stacking off and an entry that is not an object at all both give a seat of
// the asked number at z 0.
TEST(RoomLayout, LayoutWithoutSeatsGivesTheZeroSeat) {
    log_capture log;
    quorvane_room_layout empty("e", entry_with_seats(json::array(), false, 10));
    quorvane_room_layout broken("b", json::array());
    for (const quorvane_room_layout* layout : {&empty, &broken}) {
        for (int n : {1, 2, 1000}) {
            qvn_seat seat = layout->get_seat(n);
            EXPECT_EQ(seat.id, n);
            EXPECT_EQ(seat.position.z, 0);
        }
    }
}

TEST(RoomLayout, MalformedSeatIsSkippedAndNextTakesItsNumber) {
    log_capture log;
    // The middle seat lacks z, so it is logged and dropped, and the third seat becomes seat 2: ids
    // stay consecutive.
    const json seats =
        json::array({{{"x", 1}, {"y", 0}, {"z", 0}}, {{"x", 2}, {"y", 0}}, {{"x", 3}, {"y", 0}, {"z", 0}}});
    quorvane_room_layout layout("m", entry_with_seats(seats));
    ASSERT_EQ(layout.seat_count(), 2);
    EXPECT_EQ(layout.seats[1].id, 1);
    EXPECT_EQ(layout.get_seat(2).position.x, 3);
    EXPECT_EQ(log.texts(QVN_LOG_ERROR),
              std::vector<std::string>{
                  "A Seat in the Room Configuration file does not have all the 'x', 'y', and / or 'z' properties"});
}

TEST(RoomLayout, DefaultStatesFirstKeyWinsAndUnknownKeysAreSkipped) {
    log_capture log;
    json entry = entry_with_seats(json::array());
    // The two mute keys differ only in letter case and name one control, so only the one met first
    // in the object's key order is kept. BOGUS is logged twice, once as an unknown control and
    // once as an invalid default state.
    entry["defaultStates"] = {{"QVN_CONTROL_MUTE_ENABLE", 0}, {"qvn_control_mute_enable", 1}, {"BOGUS", 3}};
    quorvane_room_layout layout("d", entry);
    ASSERT_EQ(layout.default_states.size(), 1u);
    EXPECT_EQ(layout.default_states.at(QVN_CONTROL_MUTE_ENABLE), 0);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "BOGUS is not a valid control.",
                               "A Room in the Room Configuration file has an invalid default state of BOGUS"}));
}

TEST(RoomLayout, ReadingStopsAtTheFirstTypeError) {
    log_capture log;
    json entry = entry_with_seats(json::array({{{"x", 1}, {"y", 0}, {"z", 0}}}));
    // A number where a boolean is expected raises json type_error 302. The layout keeps what it
    // read before that key (id, desc, centre z 6), keeps nothing read after it (seats included),
    // and logs a single line with the failure prefix.
    entry["allowParticipantStacking"] = 1;
    entry["centerPoint"] = {{"x", 4}, {"y", 5}, {"z", 6}};
    quorvane_room_layout layout("t", entry);
    EXPECT_EQ(layout.id, 5);
    EXPECT_EQ(layout.desc, "test");
    EXPECT_EQ(layout.center_point.z, 6);
    EXPECT_FALSE(layout.allow_participant_stacking);
    EXPECT_FALSE(layout.open_room);
    EXPECT_EQ(layout.seat_count(), 0);
    auto lines = log.texts(QVN_LOG_ERROR);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("\n Failed to initialize room layout because: [json.exception.type_error.302]", 0), 0u)
        << lines[0];
}

TEST(RoomLayout, PresenceChecksLogEachMissingKey) {
    log_capture log;
    // An entry holding only an id gives five presence lines, one per missing key, and then a sixth
    // line reporting the failed initialisation.
    quorvane_room_layout layout("x", json::object({{"id", 9}}));
    EXPECT_EQ(layout.id, 9);
    const auto lines = log.texts(QVN_LOG_ERROR);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "A Room in the Room Configuration file is missing its 'desc' property");
    EXPECT_EQ(lines[3], "A Room in the Room Configuration file is missing its 'centerPoint' property");
    EXPECT_EQ(lines[4], "A Room in the Room Configuration file is missing its 'seats' property");
    EXPECT_EQ(lines[5].rfind("\n Failed to initialize room layout because: ", 0), 0u);
}

TEST(RoomLayout, StackDeltaRequiredOnlyWithoutStacking) {
    log_capture log;
    // Stacking off makes stackDelta required, so erasing it gives its presence line followed by
    // one more error line.
    json entry = entry_with_seats(json::array(), false, 0);
    entry.erase("stackDelta");
    quorvane_room_layout layout("n", entry);
    const auto lines = log.texts(QVN_LOG_ERROR);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "A Room in the Room Configuration file is missing its 'stackDelta' property");
    EXPECT_FALSE(layout.open_room);
}

// A fractional number outside the int range has no int value: the reading
// stops there, as at a type error, instead of converting it.
TEST(RoomLayout, FractionalNumbersOutsideTheIntRangeStopTheReading) {
    struct Case {
        const char* where;
        json entry;
        int id, seats;
    };
    // 1e10, -3e9, 2147483648.5 (just past INT_MAX) and 1e300 each stop the reading with one line
    // saying the number does not fit a 32-bit integer.
    json seat_far = entry_with_seats(json::array({{{"x", 1}, {"y", 0}, {"z", 1e10}}}));
    json centre_far = entry_with_seats(json::array({{{"x", 1}, {"y", 0}, {"z", 0}}}));
    centre_far["centerPoint"]["y"] = -3e9;
    json id_far = entry_with_seats(json::array({{{"x", 1}, {"y", 0}, {"z", 0}}}));
    id_far["id"] = 2147483648.5;
    json state_far = entry_with_seats(json::array());
    state_far["defaultStates"] = {{"QVN_CONTROL_MASTER_GAIN", 1e300}};
    // Fractions inside the range are cut toward zero with nothing logged: 2147483647.9 gives
    // 2147483647, -2147483648.9 gives -2147483648, and -0.5 gives 0.
    json fits = entry_with_seats(json::array({{{"x", 2147483647.9}, {"y", -2147483648.9}, {"z", -0.5}}}));
    // The id column records the id the layout ends with: 5 where the failing number lies in the
    // seats or the centre, and 0 for both the id and the default-state cases.
    const Case cases[] = {{"seat", seat_far, 5, 0},
                          {"centre", centre_far, 5, 0},
                          {"id", id_far, 0, 0},
                          {"default state", state_far, 0, 0},
                          {"fits", fits, 5, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        log_capture log;
        quorvane_room_layout layout("f", c.entry);
        EXPECT_EQ(layout.id, c.id);
        ASSERT_EQ(layout.seat_count(), c.seats);
        const auto lines = log.texts(QVN_LOG_ERROR);
        if (c.seats == 1) {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(layout.get_seat(1).position.x, 2147483647);
            EXPECT_EQ(layout.get_seat(1).position.y, -2147483648);
            EXPECT_EQ(layout.get_seat(1).position.z, 0);
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("does not fit a 32-bit integer"), std::string::npos) << lines[0];
        }
    }
}
