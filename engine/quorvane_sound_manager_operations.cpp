// The room and participant operations of a library instance: lock, find the
// room, call it, then tell the event managers and log the INFO line.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_logger.h"
#include "engine/quorvane_participant.h"
#include "engine/quorvane_room.h"
#include "engine/quorvane_room_layout.h"
#include "engine/quorvane_sound_manager.h"

namespace {
using shared_lock = std::shared_lock<std::shared_mutex>;
using unique_lock = std::unique_lock<std::shared_mutex>;

// Logs one INFO line; only the success paths call it, after the event managers have run.
template <class... Args>
void info(const char* format, Args... args) {
    qvn_logger::get_logger()->log(QVN_LOG_INFO, format, args...);
}
}  // namespace

// Skips managers that left this callback null, calls the rest in registration order and passes
// each argument by value. Callbacks run while the calling operation still holds manager_mutex,
// shared or exclusive, so a callback must not call back into this manager.
template <class Callback, class... Args>
void quorvane_sound_manager::fire(Callback qvn_event_manager_t::*callback, Args... args) const {
    for (qvn_event_manager_t* manager : event_managers)
        if (manager->*callback) (manager->*callback)(args...);
}

// The returned pointer stays valid only while the caller keeps manager_mutex, since destroy_room
// deletes rooms under the exclusive lock.
quorvane_room* quorvane_sound_manager::get_room(int room_id) const {
    auto it = rooms.find(room_id);
    if (it == rooms.end())
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_ROOM_ID, "Room %d does not exist.", room_id);
    return it->second;
}

bool quorvane_sound_manager::room_exists(int room_id) const { return rooms.find(room_id) != rooms.end(); }

// Linear search over room_layouts in document order; with repeated ids the first wins.
quorvane_room_layout* quorvane_sound_manager::get_room_layout_by_id(int layout_id) const {
    for (quorvane_room_layout* layout : room_layouts)
        if (layout->id == layout_id) return layout;
    throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_VALUE, "Room layout id %d does not exist.", layout_id);
}

void quorvane_sound_manager::create_room(int room_id) {
    unique_lock lock(manager_mutex);
    if (room_exists(room_id))
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_ROOM_ID, "Room %i already exists", room_id);
    // The room starts on default_layout, which a successful constructor always leaves set. The
    // unique_ptr owns the room until the map holds it, so a failing emplace frees it.
    auto room = std::make_unique<quorvane_room>(&common, room_id, default_layout);
    rooms.emplace(room_id, room.get());
    room.release();
    // Fired once the room is in the map, still under the exclusive lock, so no other operation
    // sees the room before its event.
    fire(&qvn_event_manager_t::create_room, room_id);
    info("A new room with id %i was created", room_id);
}

void quorvane_sound_manager::destroy_room(int room_id) {
    unique_lock lock(manager_mutex);
    // get_room throws before anything changes for an unknown id. Delete and erase both happen
    // under the exclusive lock, so no shared holder can still be using the room.
    delete get_room(room_id);
    rooms.erase(room_id);
    // Event managers hear of the destruction only after the room is gone from the map.
    fire(&qvn_event_manager_t::destroy_room, room_id);
    info("Room %i was destroyed", room_id);
}

void quorvane_sound_manager::set_room_layout(int room_id, int layout_id) {
    unique_lock lock(manager_mutex);
    // The room is looked up first, so an unknown room is reported before an unknown layout. The
    // layout pointer comes from room_layouts, which the destructor frees only after every room.
    quorvane_room* room = get_room(room_id);
    room->set_room_layout(get_room_layout_by_id(layout_id));
    fire(&qvn_event_manager_t::set_room_layout, room_id, layout_id);
    info("Room %i has changed to layout %i", room_id, layout_id);
}

int quorvane_sound_manager::get_room_layout(int room_id) {
    shared_lock lock(manager_mutex);
    return get_room(room_id)->get_room_layout();
}

int quorvane_sound_manager::get_room_count() {
    shared_lock lock(manager_mutex);
    return static_cast<int>(rooms.size());
}

void quorvane_sound_manager::add_participant(int room_id, int participant_id, const char* name,
                                             qvn_participant_configuration config) {
    shared_lock lock(manager_mutex);
    quorvane_room* room = get_room(room_id);
    // An early refusal that keeps a duplicate from being built at all.
    if (room->participant_exists_shared(participant_id))
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_PARTICIPANT_ID,
                                 "The participant id %i already exists in room %i", participant_id, room_id);
    // Built outside the room's locks so the room's audio goes on meanwhile;
    // the room checks the id again under its exclusive lock.
    room->add_participant(new quorvane_participant(&common, participant_id, name, config));
    fire(&qvn_event_manager_t::add_participant, room_id, participant_id, name, config);
    info("A new participant with id %i has been added to room %i", participant_id, room_id);
}

void quorvane_sound_manager::remove_participant(int room_id, int participant_id) {
    shared_lock lock(manager_mutex);
    // Faults for an unknown participant come from the room; the event and INFO line follow only if
    // it returns normally.
    get_room(room_id)->remove_participant(participant_id);
    fire(&qvn_event_manager_t::remove_participant, room_id, participant_id);
    info("Participant %i has been removed from room %i", participant_id, room_id);
}

void quorvane_sound_manager::set_participant_seat(int room_id, int participant_id, int seat_number) {
    shared_lock lock(manager_mutex);
    quorvane_room* room = get_room(room_id);
    room->set_participant_seat(participant_id, seat_number);
    // The seat is read back so the event carries the record the room resolved for seat_number,
    // while the INFO line logs the number asked for.
    const qvn_seat seat = room->get_participant_seat(participant_id);
    fire(&qvn_event_manager_t::set_participant_seat, room_id, participant_id, seat);
    info("Participant %i in room %i has moved to seat %i", participant_id, room_id, seat_number);
}

qvn_seat quorvane_sound_manager::get_participant_seat(int room_id, int participant_id) {
    shared_lock lock(manager_mutex);
    return get_room(room_id)->get_participant_seat(participant_id);
}

void quorvane_sound_manager::set_participant_position(int room_id, int participant_id, qvn_position position,
                                                      qvn_heading heading) {
    // Checked before locking, with inclusive bounds: 180 and -90 are accepted, 181 is not.
    if (heading.azimuth < -180 || heading.azimuth > 180 || heading.elevation < -90 || heading.elevation > 90)
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_HEADING,
                                 "You provided {%i, %i} but your heading must have an azimuth between -180 and 180 "
                                 "and an elevation between -90 and 90",
                                 heading.azimuth, heading.elevation);
    shared_lock lock(manager_mutex);
    get_room(room_id)->set_position(participant_id, position, heading);
    fire(&qvn_event_manager_t::set_participant_position, room_id, participant_id, position, heading);
    info("Participant %i in room %i has changed position to {%i, %i, %i} and heading {%i, %i}", participant_id,
         room_id, position.x, position.y, position.z, heading.azimuth, heading.elevation);
}

qvn_position quorvane_sound_manager::get_participant_position(int room_id, int participant_id) {
    shared_lock lock(manager_mutex);
    return get_room(room_id)->get_participant_position(participant_id);
}

qvn_heading quorvane_sound_manager::get_participant_heading(int room_id, int participant_id) {
    shared_lock lock(manager_mutex);
    return get_room(room_id)->get_participant_heading(participant_id);
}

void quorvane_sound_manager::get_participant_spherical(int room_id, int listener_id, int source_id, int* azimuth,
                                                       int* elevation, int* distance) {
    shared_lock lock(manager_mutex);
    get_room(room_id)->get_participant_spherical(listener_id, source_id, azimuth, elevation, distance);
}

int quorvane_sound_manager::get_processing_delay(int room_id, int talker_id, int listener_id) {
    shared_lock lock(manager_mutex);
    return get_room(room_id)->get_processing_delay(talker_id, listener_id);
}

int quorvane_sound_manager::get_participant_count(int room_id) {
    shared_lock lock(manager_mutex);
    return get_room(room_id)->get_participant_count();
}

qvn_participant_configuration quorvane_sound_manager::get_participant_configuration(int room_id,
                                                                                    int participant_id) {
    shared_lock lock(manager_mutex);
    return get_room(room_id)->get_participant_configuration(participant_id);
}

void quorvane_sound_manager::set_participant_state(int room_id, int participant_id, qvn_audio_control control,
                                                   int value) {
    shared_lock lock(manager_mutex);
    get_room(room_id)->set_participant_state(participant_id, control, value);
    // Fired with the control and value as passed, after the room accepted them.
    fire(&qvn_event_manager_t::set_participant_state, room_id, participant_id, control, value);
    info("Participant %i in room %i set %s to %i", participant_id, room_id, qvn_audio_control_to_string(control),
         value);
}

void quorvane_sound_manager::set_all_participants_state(int room_id, qvn_audio_control control, int value) {
    shared_lock lock(manager_mutex);
    // One call to the room covers every participant, and the event managers get a single
    // set_all_participants_state rather than one call per participant.
    get_room(room_id)->set_all_participants_state(control, value);
    fire(&qvn_event_manager_t::set_all_participants_state, room_id, control, value);
    info("Set all participant's %s in room %i to %i", qvn_audio_control_to_string(control), room_id, value);
}

int quorvane_sound_manager::get_participant_state(int room_id, int participant_id, qvn_audio_control control) {
    shared_lock lock(manager_mutex);
    // The room's getter takes the control before the participant id, the reverse of this method.
    return get_room(room_id)->get_participant_state(control, participant_id);
}

void quorvane_sound_manager::set_participant_name(int room_id, int participant_id, const char* name) {
    shared_lock lock(manager_mutex);
    get_room(room_id)->set_name(participant_id, name);
    fire(&qvn_event_manager_t::set_participant_name, room_id, participant_id, name);
    info("Set participant %i in room %i name to %s", participant_id, room_id, name);
}

void quorvane_sound_manager::get_participant_name(int room_id, int participant_id, char* name, int length) {
    shared_lock lock(manager_mutex);
    get_room(room_id)->get_name(participant_id, name, length);
}

void quorvane_sound_manager::input_audio(int room_id, int participant_id, const void* input, int frames,
                                         quorvane_data_type type) {
    // Audio takes only the shared lock, so audio calls run side by side at this level and wait
    // only while an exclusive operation holds the mutex.
    shared_lock lock(manager_mutex);
    get_room(room_id)->input(input, frames, participant_id, type);
}

int quorvane_sound_manager::output_audio(int room_id, int participant_id, void* output, quorvane_data_type type) {
    shared_lock lock(manager_mutex);
    return get_room(room_id)->output(output, participant_id, type);
}

void quorvane_sound_manager::flush_audio(int room_id, int participant_id) {
    shared_lock lock(manager_mutex);
    get_room(room_id)->flush(participant_id);
}

void quorvane_sound_manager::add_event_manager(qvn_event_manager_t* event_manager) {
    // Exclusive so that no fire call is iterating event_managers while push_back may reallocate
    // it. The pointer is stored as given and never freed by this instance.
    unique_lock lock(manager_mutex);
    event_managers.push_back(event_manager);
}
