// One participant's run-time control state: the sixteen controls, the name
// and the seat (seat number, position, heading).
//
// Threading: control values are atomic and read without a lock; every other
// member takes the record's own mutex for that one access and releases it on
// every exit, also when it throws, so audio threads, control calls and the
// spatial renderer may use one record at the same time.
// The mutex is the innermost engine lock: callers may hold room, participant
// and mixer locks while calling in; only the logger's mutex follows it (a
// refusal logs while it is held). Two successive reads may see a change made
// in between. No member allocates except set_name and the std::string getter.
#ifndef QUORVANE_FLAGS_H
#define QUORVANE_FLAGS_H

#include <atomic>
#include <mutex>
#include <string>

#include "engine/quorvane.h"

class quorvane_flags {
public:
    // Defaults: bypass, mute, noise suppression, gain control, equaliser and
    // 3D off; deep-filtering suppressor chosen, wet/dry mix 100; attenuation
    // 6 dB, maximum distance 300, reverb on; headphones; half span 15 degrees;
    // master gain 100 %; no whisper or sidebar room; empty name; seat -1 at
    // (0, 0, 0) facing (0, 0).
    quorvane_flags();

    quorvane_flags(const quorvane_flags&) = delete;
    quorvane_flags& operator=(const quorvane_flags&) = delete;

    // The stored value of control (1..16); the master gain is truncated toward
    // zero. Throws quorvane_exception (WARNING, -9991) for any other number.
    int get_state(qvn_audio_control control) const;

    // The whisper and sidebar rooms, as get_state gives them; for the
    // delivery of every block to every listener, so inline and lock-free.
    int whisper_room_value() const noexcept { return whisper_room.load(std::memory_order_relaxed); }
    int sidebar_room_value() const noexcept { return sidebar_room.load(std::memory_order_relaxed); }

    // Range-checks value for control and stores it; returns QVN_ERROR_NONE.
    // Throws quorvane_exception (WARNING, -9991 for a control outside 1..16,
    // -9990 with the control's own message for a refused value); nothing
    // changes on a refusal.
    int set_state(qvn_audio_control control, int value);

    // Copies the name and its terminating zero into buffer; returns
    // QVN_ERROR_NONE. length must be at least the name's length + 1; a shorter
    // or negative length, or a null buffer, throws quorvane_exception
    // (WARNING, -9997) and writes nothing.
    int get_name(char* buffer, int length) const;
    // A copy of the name (allocates), for views that take names of any length.
    std::string get_name() const;

    // Replaces the name; returns QVN_ERROR_NONE. A null name changes nothing
    // and returns QVN_ERROR_DATA_NULL without logging (the interface refuses
    // and logs null names before they get here).
    int set_name(const char* name);

    // A copy of the whole seat record.
    qvn_seat get_seat() const;
    // Replace the whole seat, only the position, or only the heading; each
    // returns QVN_ERROR_NONE. Nothing here validates positions or headings.
    int set_seat(qvn_seat seat);
    int set_position(qvn_position position);
    int set_heading(qvn_heading heading);

private:
    // One control's field, accepted values and refusal message; the table
    // (quorvane_flags.cpp) holds the sixteen in control-number order.
    struct control_row;
    static const control_row control_rows[];
    static const control_row* find_row(qvn_audio_control control) noexcept;
    static constexpr bool rows_in_control_order();

    mutable std::mutex mutex;  // serialises writers; guards name and seat

    // Control values: atomic, so the audio path reads them without a lock
    // (each value on its own; writers take the mutex).

    std::atomic<int> whisper_room{0};
    std::atomic<int> sidebar_room{0};
    std::atomic<int> stereo_bypass_enable{0};
    std::atomic<int> mute_enable{0};
    std::atomic<int> mixing_3d_enable{0};
    std::atomic<int> mixing_3d_attenuation{6};     // dB per 100 distance units
    std::atomic<int> mixing_3d_max_distance{300};  // distance units
    std::atomic<int> mixing_3d_reverb_enable{1};
    std::atomic<int> anc_high{1};
    std::atomic<int> anc_enable{0};
    std::atomic<int> anc_mix{100};                 // percent of the suppressed signal
    std::atomic<int> auto_eq_enable{0};
    std::atomic<int> agc_enable{0};
    std::atomic<int> device{QVN_DEVICE_HEADPHONE};
    std::atomic<int> half_span_angle{15};          // degrees
    std::atomic<float> master_gain{100.0f};        // percent

    // Guarded by mutex.
    std::string name;
    qvn_seat seat{-1, {0, 0, 0}, {0, 0}};
};

#endif  // QUORVANE_FLAGS_H
