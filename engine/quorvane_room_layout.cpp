/*
 * Builds one room layout from a single JSON entry of the room configuration: the constructor keeps
 * the entry and init_room_config reads its id, description, centre point, stacking rule, open-room
 * flag, default states and listed seats. get_seat turns a 1-based seat number into a position and
 * heading, reusing the listed seats in further layers once their count is exceeded. Each heading
 * points from the seat towards the centre point. Default states are meant to be checked on a
 * participant with check_default_states before apply_default_states stores them.
 */
#include "engine/quorvane_room_layout.h"

#include <climits>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_geometry.h"
#include "engine/quorvane_logger.h"
#include "engine/quorvane_participant.h"

namespace {

void log_error(const char* message) { qvn_logger::get_logger()->log(QVN_LOG_ERROR, "%s", message); }

bool has_xyz(const nlohmann::json& value) {
    return value.is_object() && value.contains("x") && value.contains("y") && value.contains("z");
}

// A number as the JSON library converts it to int (integers keep their low
// 32 bits, fractions are truncated, booleans read as 1 and 0, other types
// raise its type error), except that a fractional number outside the int
// range, whose conversion is undefined, is refused: the reading stops there.
int read_int(const nlohmann::json& value) {
    // The fraction is truncated first, so 2.7 reads as 2 and -2.7 as -2. The negated range test
    // also refuses NaN, which fails both comparisons.
    if (value.is_number_float()) {
        const double v = std::trunc(value.get<double>());
        if (!(v >= static_cast<double>(INT_MIN) && v <= static_cast<double>(INT_MAX)))
            throw std::range_error("the number " + value.dump() + " does not fit a 32-bit integer");
        return static_cast<int>(v);
    }
    return value.get<int>();
}

qvn_position read_position(const nlohmann::json& value) {
    return {read_int(value.at("x")), read_int(value.at("y")), read_int(value.at("z"))};
}

}  // namespace

quorvane_room_layout::quorvane_room_layout(std::string layout_name, nlohmann::json entry)
    : name(std::move(layout_name)), config(std::move(entry)) {
    init_room_config();
}

quorvane_room_layout::~quorvane_room_layout() = default;

// The presence checks below only log. The reads after them use at(), which throws on a missing
// property, so the catch at the end logs the failure and every field after the failing read keeps
// its earlier value.
void quorvane_room_layout::init_room_config() {
    if (!config.contains("id")) log_error("A Room in the Room Configuration file is missing its 'id' property");
    if (!config.contains("desc")) log_error("A Room in the Room Configuration file is missing its 'desc' property");
    if (!config.contains("allowParticipantStacking"))
        log_error("A Room in the Room Configuration file is missing its 'allowParticipantStacking' property");
    if (!config.contains("openRoom"))
        log_error("A Room in the Room Configuration file is missing its 'openRoom' property");
    if (!config.contains("centerPoint"))
        log_error("A Room in the Room Configuration file is missing its 'centerPoint' property");
    else if (!has_xyz(config["centerPoint"]))
        log_error("A Room in the Room Configuration file is missing its 'x','y','z' for the 'centerPoint' property");
    if (!config.contains("seats")) log_error("A Room in the Room Configuration file is missing its 'seats' property");

    try {
        // Default states are read first, so they stay even if a later property fails. Each value
        // is read before its key is checked, so a non-numeric value under an unknown key still
        // stops the reading.
        if (config.contains("defaultStates")) {
            for (const auto& member : config["defaultStates"].items()) {
                const qvn_audio_control control = qvn_string_to_audio_control(member.key().c_str());
                const int value = read_int(member.value());
                if (control == QVN_CONTROL_INVALID) {
                    qvn_logger::get_logger()->log(
                        QVN_LOG_ERROR, "A Room in the Room Configuration file has an invalid default state of %s",
                        member.key().c_str());
                    continue;
                }
                default_states.emplace(static_cast<int>(control), value);
            }
        }
        id = read_int(config.at("id"));
        desc = config.at("desc").get<std::string>();
        const nlohmann::json& centre = config.at("centerPoint");
        center_point.x = read_int(centre.at("x"));
        center_point.y = read_int(centre.at("y"));
        center_point.z = read_int(centre.at("z"));
        allow_participant_stacking = config.at("allowParticipantStacking").get<bool>();
        // stackDelta is needed only when stacking is refused; a missing one is logged here, then
        // at() throws.
        if (!allow_participant_stacking) {
            if (!config.contains("stackDelta"))
                log_error("A Room in the Room Configuration file is missing its 'stackDelta' property");
            stack_delta = read_int(config.at("stackDelta"));
        }
        open_room = config.at("openRoom").get<bool>();
        // Entries without x, y and z are skipped without using up an index, so stored seat ids are
        // the 0-based positions among the kept entries.
        for (const auto& element : config.at("seats")) {
            if (!has_xyz(element)) {
                log_error("A Seat in the Room Configuration file does not have all the 'x', 'y', and / or 'z' properties");
                continue;
            }
            const qvn_position position = read_position(element);
            seats.push_back({static_cast<int>(seats.size()), position, get_seat_heading(position)});
        }
    } catch (const std::exception& e) {
        qvn_logger::get_logger()->log(QVN_LOG_ERROR, "\n Failed to initialize room layout because: %s.", e.what());
    }
}

qvn_heading quorvane_room_layout::get_seat_heading(qvn_position position) const {
    // The differences are taken in long long so that extreme int coordinates cannot overflow
    // before the conversion to double.
    const quorvane_direction direction = quorvane_direction_of(
        static_cast<double>(static_cast<long long>(center_point.x) - position.x),
        static_cast<double>(static_cast<long long>(center_point.y) - position.y),
        static_cast<double>(static_cast<long long>(center_point.z) - position.z));
    return {static_cast<int>(direction.azimuth), static_cast<int>(direction.elevation)};
}

// With 4 listed seats and stack_delta 10, seat 2 returns seats[1] unchanged. Seat 6 gives k = 5,
// layer 1 and base seats[1], with z raised by 10 and a fresh heading. When stacking is allowed,
// every layer keeps the base position. A number of 0 or less, or a layout without seats, gives a
// zero position and heading but keeps the requested id.
qvn_seat quorvane_room_layout::get_seat(int seat_number) const {
    qvn_seat seat{seat_number, {0, 0, 0}, {0, 0}};
    const long long count = static_cast<long long>(seats.size());
    if (seat_number <= 0 || count == 0) return seat;
    const long long k = static_cast<long long>(seat_number) - 1;
    if (k < count) {
        seat.position = seats[static_cast<size_t>(k)].position;
        seat.heading = seats[static_cast<size_t>(k)].heading;
        return seat;
    }
    const long long layer = k / count;
    const qvn_seat& base = seats[static_cast<size_t>(k % count)];
    long long z = base.position.z;
    if (!allow_participant_stacking) z += layer * static_cast<long long>(stack_delta);
    // Throws instead of wrapping, so a caller can refuse a seat whose layer lies beyond the int
    // coordinate range.
    if (z > INT_MAX || z < INT_MIN)
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_VALUE,
                                 "Seat %i lies outside the coordinate range of room layout %i", seat_number, id);
    seat.position = {base.position.x, base.position.y, static_cast<int>(z)};
    seat.heading = get_seat_heading(seat.position);
    return seat;
}

// Only checks; nothing is stored, so one refused entry can stop a change before
// apply_default_states alters any state.
void quorvane_room_layout::check_default_states(const quorvane_participant* participant) const {
    for (const auto& entry : default_states)
        participant->check_state(static_cast<qvn_audio_control>(entry.first), entry.second);
}

void quorvane_room_layout::apply_default_states(quorvane_participant* participant) const {
    for (const auto& entry : default_states)
        participant->set_state(static_cast<qvn_audio_control>(entry.first), entry.second);
}
