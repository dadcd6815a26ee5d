#include "engine/quorvane_room.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <memory>
#include <mutex>

#include "engine/qvn_block_ring.h"
#include "engine/qvn_mixer.h"
#include "engine/qvn_source.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_participant.h"
#include "engine/quorvane_room_layout.h"

namespace {
constexpr std::size_t RESERVED_PARTICIPANTS = 200;
using shared_lock = std::shared_lock<std::shared_mutex>;
using unique_lock = std::unique_lock<std::shared_mutex>;

std::atomic<long long> longest_join_hold{0};      // wall-clock ns
std::atomic<long long> longest_join_hold_cpu{0};  // thread CPU ns

long long thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void raise_to(std::atomic<long long>& longest, long long value) {
    long long seen = longest.load(std::memory_order_relaxed);
    while (value > seen && !longest.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Records how long the exclusive section of a join lasted.
class join_hold_timer {
public:
    join_hold_timer() : start(std::chrono::steady_clock::now()), cpu_start(thread_cpu_ns()) {}
    ~join_hold_timer() {
        raise_to(longest_join_hold,
                 std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                     .count());
        raise_to(longest_join_hold_cpu, thread_cpu_ns() - cpu_start);
    }

private:
    std::chrono::steady_clock::time_point start;
    long long cpu_start;
};
}  // namespace

long long quorvane_room_longest_join_hold_ns(bool thread_cpu) {
    return (thread_cpu ? longest_join_hold_cpu : longest_join_hold).load(std::memory_order_relaxed);
}

void quorvane_room_reset_join_hold() {
    longest_join_hold.store(0, std::memory_order_relaxed);
    longest_join_hold_cpu.store(0, std::memory_order_relaxed);
}
quorvane_room::quorvane_room(quorvane_common_object* shared, int room_id, quorvane_room_layout* room_layout)
    : id(room_id), common(shared), layout(room_layout) {
    participants.reserve(RESERVED_PARTICIPANTS);
}

quorvane_room::~quorvane_room() {
    while (!participants.empty()) erase_participant(0);  // each deleted at once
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

std::unique_ptr<quorvane_participant> quorvane_room::erase_participant(std::size_t index) {
    std::unique_ptr<quorvane_participant> leaving(participants[index]);
    const int leaving_id = leaving->id;
    participants.erase(participants.begin() + static_cast<std::ptrdiff_t>(index));
    ++membership;
    // Nobody delivers to the leaving listener any more.
    for (quorvane_participant* p : participants) {
        auto& routes = p->routes;
        for (std::size_t r = 0; r < routes.size(); ++r) {
            if (routes[r].listener == leaving.get()) {
                routes.erase(routes.begin() + static_cast<std::ptrdiff_t>(r));
                break;
            }
        }
    }
    // The listeners' entries for the leaving talker refer to its block ring:
    // they are emptied and marked removed now, so nothing reads the ring
    // again and the participant can be deleted once the lock is released.
    for (quorvane_participant* p : participants) p->remove_source(leaving_id);
    return leaving;
}

namespace {
// Mixer entries that connect a newcomer with one participant of the room,
// built before the room's exclusive lock is taken.
struct pending_connection {
    quorvane_participant* other;
    std::unique_ptr<qvn_source> newcomer_in_other;  // other hears the newcomer
    std::unique_ptr<qvn_source> other_in_newcomer;  // the newcomer hears other
};

pending_connection build_connection(quorvane_participant* newcomer, quorvane_participant* other) {
    pending_connection c{other, nullptr, nullptr};
    if (other->mixer && newcomer->delivered_blocks)
        c.newcomer_in_other = other->mixer->make_entry(newcomer->id, newcomer->delivered_blocks.get());
    if (newcomer->mixer && other->delivered_blocks)
        c.other_in_newcomer = newcomer->mixer->make_entry(other->id, other->delivered_blocks.get());
    return c;
}
}  // namespace

int quorvane_room::add_participant(quorvane_participant* participant) {
    std::unique_ptr<quorvane_participant> owned(participant);
    // Everything that allocates is done first, under the shared lock, so the
    // room's audio goes on meanwhile: the newcomer's default states (which
    // may build its 3D renderer) and the mixer entries connecting it with
    // everybody present. The newcomer is not visible to anyone yet.
    std::vector<pending_connection> pending;
    unsigned long long built_for;
    quorvane_room_layout* built_layout;
    {
        shared_lock p_lock(participants_mutex);
        if (participant_exists(participant->id))
            throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_PARTICIPANT_ID,
                                     "The participant id %i already exists in room %i", participant->id, id);
        {
            shared_lock l_lock(layout_mutex);
            built_layout = layout;
            if (!layout->open_room) {
                // Refusals first, so a refused participant never enters the room.
                layout->check_default_states(participant);
                layout->apply_default_states(participant);
            }
        }
        pending.reserve(participants.size());
        for (quorvane_participant* other : participants) pending.push_back(build_connection(participant, other));
        built_for = membership;
    }

    unique_lock p_lock(participants_mutex);
    const join_hold_timer hold;  // destroyed before the lock is released
    if (participant_exists(participant->id))
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_PARTICIPANT_ID,
                                 "The participant id %i already exists in room %i", participant->id, id);
    shared_lock l_lock(layout_mutex);
    if (layout != built_layout && !layout->open_room) {
        // The layout changed meanwhile (rare): its default states apply.
        layout->check_default_states(participant);
        layout->apply_default_states(participant);
    }
    if (!layout->open_room) participant->flags->set_seat(get_next_available_seat_no_lock());
    if (built_for != membership) {
        // Somebody joined or left meanwhile (rare): build again, under the lock.
        pending.clear();
        pending.reserve(participants.size());
        for (quorvane_participant* other : participants) pending.push_back(build_connection(participant, other));
    }
    participant->routes.reserve(participants.size());
    std::size_t connected = 0;
    try {
        for (pending_connection& c : pending) {
            c.other->routes.reserve(c.other->routes.size() + 1);
            if (c.newcomer_in_other) {
                qvn_source* entry = c.other->mixer->insert_entry(std::move(c.newcomer_in_other));
                participant->routes.push_back({c.other, entry, c.other->flags.get(), 0, false});
            }
            if (c.other_in_newcomer) {
                qvn_source* entry = participant->mixer->insert_entry(std::move(c.other_in_newcomer));
                c.other->routes.push_back({participant, entry, participant->flags.get(), 0, false});
            }
            ++connected;
        }
    } catch (...) {
        // Leaves the room as it was (exhausted memory).
        for (std::size_t i = 0; i <= connected && i < pending.size(); ++i) {
            quorvane_participant* other = pending[i].other;
            other->remove_source(participant->id);
            if (!other->routes.empty() && other->routes.back().listener == participant) other->routes.pop_back();
        }
        throw;
    }
    participants.push_back(owned.release());
    ++membership;
    for (quorvane_participant* other : participants) {
        if (other == participant) continue;
        update_spherical_position(participant, other);
        update_spherical_position(other, participant);
    }
    return QVN_ERROR_NONE;
}

int quorvane_room::remove_participant(int participant_id) {
    std::unique_ptr<quorvane_participant> leaving;
    {
        unique_lock p_lock(participants_mutex);
        for (std::size_t i = 0; i < participants.size(); ++i) {
            if (participants[i]->id == participant_id) {
                leaving = erase_participant(i);
                break;
            }
        }
        if (!leaving) get_participant(participant_id);  // throws the not-in-room refusal
    }
    // Freeing its buffers and effect objects does not hold up the room.
    leaving.reset();
    return QVN_ERROR_NONE;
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
    // The block is stored once; each listener that may hear it queues its
    // sequence number. Before the next write overwrites the slot of block
    // seq + 1 - QVN_MIXER_RING_SLOTS, no queue may still hold that block or
    // the block after it (a 3D listener computing the talker's shared
    // spectra reads the block before the one it renders, while the talker
    // may be writing): deliveries drop them, and listeners that got no
    // delivery but may still hold recent blocks are told to drop them too.
    const qvn_block_seq seq = talker->delivered_blocks->write(talker->work_buffer.get());
    const qvn_block_seq expire_seq = seq + 2 - QVN_MIXER_RING_SLOTS;
    const talker_rooms rooms = whisper_and_sidebar(talker);
    // Routes lead only to participants with a mixer, never source-only ones.
    for (quorvane_participant::route& r : talker->routes) {
        const float gain = listener_gain(rooms, *r.listener_flags);
        if (gain > 0.0f) {
            // The lock-free append needs only the entry; the listener's mixer
            // only when the queue is full or holds blocks to drop.
            if (!qvn_mixer::try_deliver(r.entry, seq, gain, expire_seq))
                r.listener->mixer->deliver(r.entry, seq, gain, expire_seq, talker->id);
            r.last_pushed = seq;
            r.may_hold = true;
        } else if (r.may_hold) {
            // Nothing queued there is older than last_pushed: once that is
            // expired too, or the queue is empty, the listener needs no more
            // visits until the next delivery.
            r.may_hold = r.listener->mixer->expire(r.entry, expire_seq) &&
                         !qvn_seq_not_after(r.last_pushed, expire_seq);
        }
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
    // Allocations (a 3D renderer) before the first value is stored.
    for (quorvane_participant* p : participants) p->prepare_state(control, value);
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

int quorvane_room::get_processing_delay(int talker_id, int listener_id) {
    shared_lock p_lock(participants_mutex);
    quorvane_participant* talker = get_participant(talker_id);
    quorvane_participant* listener = get_participant(listener_id);
    if (talker->is_listener_only())
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_PARTICIPANT_TYPE,
                                 "Participant %i in room %i is listener only and has no input delay", talker_id, id);
    if (listener->is_source_only() || !listener->mixer)
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_PARTICIPANT_TYPE,
                                 "Participant %i in room %i is source only and has no output delay", listener_id, id);
    return processing_delay(talker, listener);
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
