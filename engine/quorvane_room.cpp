#include "engine/quorvane_room.h"

#include <climits>
#include <mutex>

#include "engine/qvn_mixer.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_participant.h"
#include "engine/quorvane_room_layout.h"

namespace {
constexpr std::size_t RESERVED_PARTICIPANTS = 200;
using shared_lock = std::shared_lock<std::shared_mutex>;
using unique_lock = std::unique_lock<std::shared_mutex>;
}  // namespace

quorvane_room::quorvane_room(quorvane_common_object* shared, int room_id, quorvane_room_layout* room_layout)
    : id(room_id), common(shared), layout(room_layout) {
    participants.reserve(RESERVED_PARTICIPANTS);
}

quorvane_room::~quorvane_room() {
    while (!participants.empty()) erase_participant(0);
}

bool quorvane_room::participant_exists(int participant_id) const {
    for (const quorvane_participant* p : participants)
        if (p->id == participant_id) return true;
    return false;
}

bool quorvane_room::participant_exists_shared(int participant_id) {
    shared_lock p_lock(participants_mutex);
    return participant_exists(participant_id);
}

quorvane_participant* quorvane_room::get_participant(int participant_id) const {
    for (quorvane_participant* p : participants)
        if (p->id == participant_id) return p;
    throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_PARTICIPANT_ID, "The participant id %i is not in room %i",
                             participant_id, id);
}

bool quorvane_room::seat_available(long long seat_number, const quorvane_participant* except) const {
    if (seat_number < 0) return true;
    for (const quorvane_participant* p : participants)
        if (p != except && p->flags->get_seat().id == seat_number) return false;
    return true;
}

qvn_seat quorvane_room::get_next_available_seat_no_lock() const {
    int n = 1;
    while (n < INT_MAX && !seat_available(n, nullptr)) ++n;
    return layout->get_seat(n);
}

void quorvane_room::update_spherical_position(quorvane_participant* listener, quorvane_participant* source) {
    if (listener->id == source->id || !listener->mixer) return;
    int azimuth = 0, elevation = 0, distance = 0;
    cartesian_to_spherical(source, listener, &azimuth, &elevation, &distance);
    listener->mixer->set_source_geometry(source->id, azimuth, elevation, distance);
}

void quorvane_room::update_directions_of(quorvane_participant* participant) {
    for (quorvane_participant* other : participants) {
        update_spherical_position(participant, other);
        update_spherical_position(other, participant);
    }
}

void quorvane_room::erase_participant(std::size_t index) {
    quorvane_participant* leaving = participants[index];
    const int leaving_id = leaving->id;
    participants.erase(participants.begin() + static_cast<std::ptrdiff_t>(index));
    delete leaving;
    for (quorvane_participant* p : participants) p->remove_source(leaving_id);
}

int quorvane_room::add_participant(quorvane_participant* participant) {
    std::unique_ptr<quorvane_participant> owned(participant);
    unique_lock p_lock(participants_mutex);
    if (participant_exists(participant->id))
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_PARTICIPANT_ID,
                                 "The participant id %i already exists in room %i", participant->id, id);
    shared_lock l_lock(layout_mutex);
    if (!layout->open_room) {
        // Refusals first, so a refused participant never enters the room.
        layout->check_default_states(participant);
        participant->flags->set_seat(get_next_available_seat_no_lock());
        layout->apply_default_states(participant);
    }
    // Mixer entries are built before the participant joins the list, so a
    // failure (exhausted memory) leaves the room as it was.
    std::vector<quorvane_participant*> connected;
    try {
        for (quorvane_participant* other : participants) {
            other->add_source(participant->id, participant->configuration.input_number_channels);
            connected.push_back(other);
            participant->add_source(other->id, other->configuration.input_number_channels);
        }
    } catch (...) {
        for (quorvane_participant* other : connected) other->remove_source(participant->id);
        throw;
    }
    participants.push_back(owned.release());
    for (quorvane_participant* other : participants) {
        if (other == participant) continue;
        update_spherical_position(participant, other);
        update_spherical_position(other, participant);
    }
    return QVN_ERROR_NONE;
}

int quorvane_room::remove_participant(int participant_id) {
    unique_lock p_lock(participants_mutex);
    for (std::size_t i = 0; i < participants.size(); ++i) {
        if (participants[i]->id == participant_id) {
            erase_participant(i);
            return QVN_ERROR_NONE;
        }
    }
    get_participant(participant_id);  // throws the not-in-room refusal
    return QVN_ERROR_INVALID_PARTICIPANT_ID;
}

int quorvane_room::input(const void* data, int frames, int participant_id, quorvane_data_type type) {
    shared_lock p_lock(participants_mutex);
    quorvane_participant* talker = get_participant(participant_id);
    if (frames != talker->input_frames)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_LENGTH,
                                 "the number of input frames %i does not match the required number of frames %i",
                                 frames, talker->input_frames);
    if (talker->is_listener_only())
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_PARTICIPANT_TYPE,
                                 "Cannot input audio to participant %i in room %i because it is LISTENER ONLY",
                                 participant_id, id);
    if (talker->flags->get_state(QVN_CONTROL_MUTE_ENABLE) != 0) return QVN_ERROR_NONE;
    std::lock_guard<std::mutex> in_lock(talker->input_mutex);
    talker->process_input(data, type);
    for (quorvane_participant* listener : participants) {
        if (listener == talker) continue;
        const float gain = valid_to_add_source(talker, listener);
        if (gain > 0.0f) listener->mixer->input_audio(talker->id, talker->work_buffer.get(), gain);
    }
    return QVN_ERROR_NONE;
}

int quorvane_room::output(void* data, int participant_id, quorvane_data_type type) {
    shared_lock p_lock(participants_mutex);
    return get_participant(participant_id)->process_output(data, type);
}

int quorvane_room::flush(int participant_id) {
    shared_lock p_lock(participants_mutex);
    quorvane_participant* target = get_participant(participant_id);
    for (quorvane_participant* other : participants)
        if (other != target && other->mixer) other->mixer->flush_source(participant_id);
    if (target->mixer) target->mixer->flush_all_sources();
    return QVN_ERROR_NONE;
}

int quorvane_room::set_position(int participant_id, qvn_position position, qvn_heading heading) {
    unique_lock p_lock(participants_mutex);
    shared_lock l_lock(layout_mutex);
    if (!layout->open_room)
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_CONTROL,
                                 "You can only use set_position for an open room. Change room %i to an open room "
                                 "layout to use set_position",
                                 id);
    quorvane_participant* participant = get_participant(participant_id);
    participant->flags->set_seat({-1, position, heading});
    update_directions_of(participant);
    return QVN_ERROR_NONE;
}

int quorvane_room::set_participant_seat(int participant_id, int seat_number) {
    unique_lock p_lock(participants_mutex);
    shared_lock l_lock(layout_mutex);
    if (seat_number < 0)
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_VALUE, "seat index %d does not exist in room layout %i.",
                                 seat_number, layout->id);
    quorvane_participant* participant = get_participant(participant_id);
    const long long count = layout->seat_count();
    const int held = participant->flags->get_seat().id;
    // Asking for the seat one already holds, or the listed seat under one's
    // own stacking layer, is no move.
    if (held == seat_number) return QVN_ERROR_NONE;
    if (count > 0 && held >= 1 && seat_number >= 1 && (held - 1) % count + 1 == seat_number) return QVN_ERROR_NONE;
    long long n = seat_number;
    while (!seat_available(n, participant)) {
        if (count == 0) break;  // a layout without seats has no layers to move to
        n += count;
        if (n > INT_MAX)
            throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_VALUE,
                                     "seat index %d does not exist in room layout %i.", seat_number, layout->id);
    }
    participant->flags->set_seat(layout->get_seat(static_cast<int>(n)));
    update_directions_of(participant);
    return QVN_ERROR_NONE;
}

int quorvane_room::set_room_layout(quorvane_room_layout* new_layout) {
    unique_lock p_lock(participants_mutex);
    unique_lock l_lock(layout_mutex);
    if (layout && new_layout->id == layout->id) return QVN_ERROR_NONE;
    for (const quorvane_participant* p : participants) new_layout->check_default_states(p);
    // Seats of the new layout are computed before anything changes: a seat
    // that does not fit the coordinate range refuses the whole change.
    std::vector<qvn_seat> seats(participants.size());
    quorvane_room_layout* old_layout = layout;
    layout = new_layout;
    try {
        for (std::size_t i = 0; i < participants.size(); ++i) {
            const int held = participants[i]->flags->get_seat().id;
            if (held != -1) seats[i] = layout->get_seat(held);
        }
    } catch (...) {
        layout = old_layout;
        throw;
    }
    for (std::size_t i = 0; i < participants.size(); ++i) {
        quorvane_participant* p = participants[i];
        layout->apply_default_states(p);
        p->flags->set_seat(p->flags->get_seat().id == -1 ? get_next_available_seat_no_lock() : seats[i]);
    }
    for (quorvane_participant* a : participants)
        for (quorvane_participant* b : participants) update_spherical_position(a, b);
    return QVN_ERROR_NONE;
}

int quorvane_room::set_participant_state(int participant_id, qvn_audio_control control, int value) {
    shared_lock p_lock(participants_mutex);
    return get_participant(participant_id)->set_state(control, value);
}

int quorvane_room::set_all_participants_state(qvn_audio_control control, int value) {
    shared_lock p_lock(participants_mutex);
    if (participants.empty()) {
        quorvane_flags probe;  // refuses an invalid control or value
        probe.set_state(control, value);
    }
    for (const quorvane_participant* p : participants) p->check_state(control, value);
    for (quorvane_participant* p : participants) p->set_state(control, value);
    return QVN_ERROR_NONE;
}

int quorvane_room::set_name(int participant_id, const char* name) {
    shared_lock p_lock(participants_mutex);
    return get_participant(participant_id)->flags->set_name(name);
}

int quorvane_room::get_name(int participant_id, char* buffer, int length) {
    shared_lock p_lock(participants_mutex);
    return get_participant(participant_id)->flags->get_name(buffer, length);
}

qvn_position quorvane_room::get_participant_position(int participant_id) {
    shared_lock p_lock(participants_mutex);
    return get_participant(participant_id)->flags->get_seat().position;
}

qvn_heading quorvane_room::get_participant_heading(int participant_id) {
    shared_lock p_lock(participants_mutex);
    return get_participant(participant_id)->flags->get_seat().heading;
}

qvn_seat quorvane_room::get_participant_seat(int participant_id) {
    shared_lock p_lock(participants_mutex);
    return get_participant(participant_id)->flags->get_seat();
}

int quorvane_room::get_participant_state(qvn_audio_control control, int participant_id) {
    shared_lock p_lock(participants_mutex);
    return get_participant(participant_id)->flags->get_state(control);
}

qvn_participant_configuration quorvane_room::get_participant_configuration(int participant_id) {
    shared_lock p_lock(participants_mutex);
    return get_participant(participant_id)->configuration;
}

int quorvane_room::get_participant_count() {
    shared_lock p_lock(participants_mutex);
    return static_cast<int>(participants.size());
}

int quorvane_room::get_participant_spherical(int listener_id, int source_id, int* azimuth, int* elevation,
                                             int* distance) {
    shared_lock p_lock(participants_mutex);
    quorvane_participant* listener = get_participant(listener_id);
    get_participant(source_id);
    if (listener->is_source_only() || !listener->mixer)
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_VALUE,
                                 "Participant %i in room %i is source only and therefore doesn't experience 3D",
                                 listener_id, id);
    int a = 0, e = 0, d = 0;
    listener->mixer->get_source_geometry(source_id, &a, &e, &d);
    *azimuth = a;
    *elevation = e;
    *distance = d;
    return QVN_ERROR_NONE;
}

int quorvane_room::get_room_layout() {
    shared_lock l_lock(layout_mutex);
    if (!layout)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "Failed to get room layout. Pointer to room layout is null.");
    return layout->id;
}

nlohmann::json quorvane_room::get_json() {
    shared_lock p_lock(participants_mutex);
    nlohmann::json views = nlohmann::json::array();
    for (const quorvane_participant* p : participants) views.push_back(p->to_json());
    shared_lock l_lock(layout_mutex);
    nlohmann::json room = nlohmann::json::object();
    room["id"] = id;
    room["roomConfigId"] = layout->id;
    room["allowParticipantStacking"] = layout->allow_participant_stacking ? "true" : "false";
    room["openRoom"] = layout->open_room ? "true" : "false";
    room["participants"] = std::move(views);
    return room;
}

std::string quorvane_room::get_all_participants_state(qvn_audio_control control) {
    const char* name = qvn_audio_control_to_string(control);
    shared_lock p_lock(participants_mutex);
    nlohmann::json view = nlohmann::json::object();
    view["control_to_edit"] = name;
    view["room_id"] = id;
    for (const quorvane_participant* p : participants) {
        nlohmann::json entry = nlohmann::json::object();
        entry["id"] = p->id;
        entry["name"] = p->flags->get_name();
        entry["value"] = p->flags->get_state(control);
        view["participants"].push_back(std::move(entry));
    }
    return view.dump();
}
