// One kind of virtual room, read from an entry of the room-layout document:
// seats, the centre every seat faces, stacking, whether participants move
// freely, and default control values. Immutable once built; read from any
// thread without a lock.
#ifndef QUORVANE_ROOM_LAYOUT_H
#define QUORVANE_ROOM_LAYOUT_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tsl/robin_map.h>

#include "engine/quorvane.h"

class quorvane_participant;

class quorvane_room_layout {
public:
    // Reads one entry. Never throws for a fault in the entry: each is logged
    // at ERROR and a fault of the JSON library ends the reading, leaving the
    // fields not yet read at their initial values.
    quorvane_room_layout(std::string name, nlohmann::json config);
    virtual ~quorvane_room_layout();

    // Heading from position towards center_point (degrees, truncated).
    qvn_heading get_seat_heading(qvn_position position) const;
    // Seat record for seat number n: listed seats, stacking layers above
    // them, or the zero seat for n <= 0 and for a layout without seats.
    // Throws (-9990) when a stacking layer's z does not fit an int.
    qvn_seat get_seat(int seat_number) const;
    // Throws the participant's refusal of the first default value it would
    // not accept, changing nothing.
    void check_default_states(const quorvane_participant* participant) const;
    // Sets every default control value on the participant.
    void apply_default_states(quorvane_participant* participant) const;

    int seat_count() const { return static_cast<int>(seats.size()); }

    int id = 0;
    std::string name;
    std::string desc;
    bool allow_participant_stacking = false;
    int stack_delta = 0;
    bool open_room = false;
    qvn_position center_point{0, 0, 0};
    std::vector<qvn_seat> seats;
    tsl::robin_map<int, int> default_states;  // control -> value
    nlohmann::json config;

private:
    void init_room_config();
};

#endif  // QUORVANE_ROOM_LAYOUT_H
