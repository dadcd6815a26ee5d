// One virtual room: its participants in join order, the layout it follows and
// the routing of every talker's block to the listeners that may hear it.
//
// Locks, in order: participants_mutex (P), layout_mutex (L), then a
// participant's input or output mutex, a listener's mixer mutex and a
// control-state mutex. Audio calls and getters hold P shared; everything that
// changes the list or a seat holds P exclusively. Every failure is thrown as
// quorvane_exception.
#ifndef QUORVANE_ROOM_H
#define QUORVANE_ROOM_H

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/quorvane.h"
#include "engine/quorvane_common_object.h"

class quorvane_participant;
class quorvane_room_layout;

// Longest time, in nanoseconds of wall-clock time (or of the joining
// thread's CPU time), that any room of the process held its participant list
// exclusively while a participant joined since the last reset: a diagnostic
// for benchmarks (relaxed atomics, no lock).
long long quorvane_room_longest_join_hold_ns(bool thread_cpu = false);
void quorvane_room_reset_join_hold();

class quorvane_room {
public:
    quorvane_room(quorvane_common_object* common, int id, quorvane_room_layout* layout);
    ~quorvane_room();

    quorvane_room(const quorvane_room&) = delete;
    quorvane_room& operator=(const quorvane_room&) = delete;

    // Adds a participant built beforehand (outside every lock, so joining
    // does not stall the room's audio); the room takes ownership on success
    // and deletes it on failure. Seats it, applies the layout's default
    // states (all or nothing) and connects it with everybody.
    int add_participant(quorvane_participant* participant);
    int remove_participant(int id);
    bool participant_exists_shared(int id);

    // Audio: no allocation, no log on success.
    int input(const void* data, int frames, int id, quorvane_data_type type);
    int output(void* data, int id, quorvane_data_type type);
    int flush(int id);

    int set_position(int id, qvn_position position, qvn_heading heading);
    int set_participant_seat(int id, int seat_number);
    // All or nothing: every participant's new default states are checked
    // before anything changes.
    int set_room_layout(quorvane_room_layout* layout);
    int set_participant_state(int id, qvn_audio_control control, int value);
    // All or nothing; an invalid control is refused also in an empty room.
    int set_all_participants_state(qvn_audio_control control, int value);
    int set_name(int id, const char* name);
    int get_name(int id, char* buffer, int length);

    qvn_position get_participant_position(int id);
    qvn_heading get_participant_heading(int id);
    qvn_seat get_participant_seat(int id);
    int get_participant_state(qvn_audio_control control, int id);
    qvn_participant_configuration get_participant_configuration(int id);
    int get_participant_count();
    int get_participant_spherical(int listener_id, int source_id, int* azimuth, int* elevation, int* distance);
    // Processing delay from the talker's input to the listener's output as
    // both participants' controls now stand, in samples at the output rate
    // (rounded to the nearest). Throws for a missing participant (-9992), a
    // listener-only talker or a source-only listener (-9986).
    int get_processing_delay(int talker_id, int listener_id);
    int get_room_layout();

    nlohmann::json get_json();
    std::string get_all_participants_state(qvn_audio_control control);

    int get_id() const { return id; }

private:
    // Callers hold P.
    bool participant_exists(int id) const;
    quorvane_participant* get_participant(int id) const;
    bool seat_available(long long seat_number, const quorvane_participant* except) const;
    qvn_seat get_next_available_seat_no_lock() const;
    void update_spherical_position(quorvane_participant* listener, quorvane_participant* source);
    void update_directions_of(quorvane_participant* participant);
    // Takes the participant out of the list and disconnects it; the caller
    // deletes it (after releasing P).
    std::unique_ptr<quorvane_participant> erase_participant(std::size_t index);

    const int id;
    std::shared_mutex participants_mutex;  // P: guards participants
    std::shared_mutex layout_mutex;        // L: guards layout
    [[maybe_unused]] quorvane_common_object* common;  // borrowed
    std::vector<quorvane_participant*> participants;  // owned, join order
    quorvane_room_layout* layout;          // borrowed from the sound manager
    // Changes with every join and leave (guarded by P): a join that built its
    // connections under the shared lock checks it under the exclusive lock.
    unsigned long long membership = 0;
};

#endif  // QUORVANE_ROOM_H
