/*
 * Keeps a participant's controls table-driven: each control number maps to a row giving its atomic
 * field, inclusive range and refusal message, and get_state and set_state find that row and read
 * or write the field, taking the float master gain when the row has no field. A compile-time check
 * keeps the rows in control-number order, so lookup is a plain index. Name and seat sit behind the
 * record's mutex and are copied in or out whole.
 */
#include "engine/quorvane_flags.h"

#include <climits>
#include <cstring>

#include "engine/quorvane_exception.h"

struct quorvane_flags::control_row {
    qvn_audio_control control;
    // A pointer to member lets one row name any of the int atomics of whichever record is used;
    // get_state and set_state test it for null to reach the float instead.
    std::atomic<int> quorvane_flags::*field;  // null for the master gain, which is a float
    int low;                     // accepted values: low..high, inclusive
    int high;
    const char* message;         // the refusal's text
};

// Rows must stay in control-number order, one per control, or the static_assert in find_row stops
// the build.
constexpr quorvane_flags::control_row quorvane_flags::control_rows[] = {
    {QVN_CONTROL_STEREO_BYPASS_ENABLE, &quorvane_flags::stereo_bypass_enable, 0, 1,
     "You must use a value of either 0 or 1 for stereo bypass control"},
    {QVN_CONTROL_MUTE_ENABLE, &quorvane_flags::mute_enable, 0, 1,
     "You must use a value of either 0 or 1 for mute control"},
    {QVN_CONTROL_ANC_ENABLE, &quorvane_flags::anc_enable, 0, 1,
     "You must use a value of either 0 or 1 for noise cancellation control"},
    {QVN_CONTROL_ANC_HIGH, &quorvane_flags::anc_high, 0, 1,
     "You must use a value of either 0 or 1 for noise cancellation level control"},
    {QVN_CONTROL_ANC_MIX, &quorvane_flags::anc_mix, 0, 100,
     "You must use a value from 0 to 100 for anc level control"},
    {QVN_CONTROL_AGC_ENABLE, &quorvane_flags::agc_enable, 0, 1,
     "You must use a value of either 0 or 1 for automatic gain control"},
    {QVN_CONTROL_AUTO_EQ_ENABLE, &quorvane_flags::auto_eq_enable, 0, 1,
     "You must use a value of either 0 or 1 for auto EQ control"},
    {QVN_CONTROL_MIXING_3D_ENABLE, &quorvane_flags::mixing_3d_enable, 0, 1,
     "You must use a value of either 0 or 1 for 3d mixing control"},
    {QVN_CONTROL_MIXING_3D_ATTENUATION, &quorvane_flags::mixing_3d_attenuation, 0, 40,
     "You must use a value of between 0 and 40 dB for distance attenuation"},
    {QVN_CONTROL_MIXING_3D_MAX_DISTANCE, &quorvane_flags::mixing_3d_max_distance, 0, INT_MAX,
     "You must use a value of 0 or greater for max distance"},
    {QVN_CONTROL_MIXING_3D_REVERB_ENABLE, &quorvane_flags::mixing_3d_reverb_enable, 0, 1,
     "You must use a value of either 0 or 1 for reverb control"},
    {QVN_CONTROL_DEVICE, &quorvane_flags::device, QVN_DEVICE_HEADPHONE, QVN_DEVICE_SPEAKER,
     "You must use a valid qvn_device_types value to change the device"},
    // The cross-talk tables hold angles 0..89; the message has always named
    // 1..90 and callers match on it, so it stays.
    {QVN_CONTROL_HALF_SPAN_ANGLE, &quorvane_flags::half_span_angle, 0, 89,
     "You must use a value of between 1 and 90 for half span angle control"},
    {QVN_CONTROL_MASTER_GAIN, nullptr, 0, 100,
     "You must use a value of between 0 and 100 for master gain control"},
    {QVN_CONTROL_WHISPER_ROOM, &quorvane_flags::whisper_room, 0, 100,
     "You must use a value of between 0 and 100 for whisper room control"},
    {QVN_CONTROL_SIDEBAR_ROOM, &quorvane_flags::sidebar_room, 0, 100,
     "You must use a value of between 0 and 100 for sidebar room control"},
};

namespace {

// The count is the number of the last control, so it assumes controls run
// 1..QVN_CONTROL_SIDEBAR_ROOM without gaps.
constexpr int kControlCount = QVN_CONTROL_SIDEBAR_ROOM;

}  // namespace

// Row i holds control i + 1, so a control number indexes the table directly.
constexpr bool quorvane_flags::rows_in_control_order() {
    // A table with a missing or extra row fails here at compile time.
    if (sizeof control_rows / sizeof control_rows[0] != kControlCount) return false;
    for (int i = 0; i < kControlCount; ++i) {
        if (control_rows[i].control != i + 1) return false;
    }
    return true;
}

const quorvane_flags::control_row* quorvane_flags::find_row(qvn_audio_control control) noexcept {
    static_assert(rows_in_control_order(), "one row per control, in control order");
    // Control 0 or 17 gives null, so the callers throw; control 5 (the wet/dry mix) gives
    // control_rows[4] with range 0..100.
    if (control < 1 || control > kControlCount) return nullptr;
    return &control_rows[control - 1];
}

quorvane_flags::quorvane_flags() = default;

int quorvane_flags::get_state(qvn_audio_control control) const {
    const control_row* row = find_row(control);
    if (row == nullptr) {
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_CONTROL,
                                 "You did not input a valid control to edit");
    }
    // Atomic values: no lock on the audio path.
    return row->field != nullptr ? (this->*row->field).load(std::memory_order_relaxed)
                                 : static_cast<int>(master_gain.load(std::memory_order_relaxed));
}

int quorvane_flags::set_state(qvn_audio_control control, int value) {
    const control_row* row = find_row(control);
    if (row == nullptr) {
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_CONTROL,
                                 "You must use a valid control to edit from the qvn_audio_control list");
    }
    // The range is checked before the lock and nothing is written on a refusal: half span 90 is
    // refused because its high is 89.
    if (value < row->low || value > row->high) {
        // "%s" passes the row's text as an argument, so it is printed as it stands.
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_VALUE, "%s", row->message);
    }
    // The lock only orders writers; readers load the atomics without it, each value on its own.
    std::lock_guard<std::mutex> lock(mutex);
    if (row->field != nullptr) {
        (this->*row->field).store(value, std::memory_order_relaxed);
    } else {
        // Only whole numbers 0..100 are ever stored here, so get_state's truncation gives back the
        // value that was set.
        master_gain.store(static_cast<float>(value), std::memory_order_relaxed);
    }
    return QVN_ERROR_NONE;
}

int quorvane_flags::get_name(char* buffer, int length) const {
    std::lock_guard<std::mutex> lock(mutex);
    // The size counts the terminating zero: the name "Ann" needs 4, so a length of 3 throws.
    const size_t needed = name.size() + 1;
    // A negative length is refused before the cast, which would otherwise turn it into a huge
    // size.
    if (buffer == nullptr || length < 0 || static_cast<size_t>(length) < needed) {
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_DATA_LENGTH,
                                 "To use get name you must allocate a character buffer. For this "
                                 "participant the buffer must have at least %i characters allocated",
                                 static_cast<int>(needed));
    }
    std::memcpy(buffer, name.c_str(), needed);
    return QVN_ERROR_NONE;
}

std::string quorvane_flags::get_name() const {
    std::lock_guard<std::mutex> lock(mutex);
    return name;
}

int quorvane_flags::set_name(const char* new_name) {
    if (new_name == nullptr) return QVN_ERROR_DATA_NULL;
    // The lock is destroyed before replacement, so the old name, swapped into it, is freed after
    // the mutex is released.
    std::string replacement(new_name);  // copied before locking: the hold stays short
    std::lock_guard<std::mutex> lock(mutex);
    name.swap(replacement);
    return QVN_ERROR_NONE;
}

qvn_seat quorvane_flags::get_seat() const {
    std::lock_guard<std::mutex> lock(mutex);
    return seat;
}

int quorvane_flags::set_seat(qvn_seat new_seat) {
    std::lock_guard<std::mutex> lock(mutex);
    seat = new_seat;
    return QVN_ERROR_NONE;
}

int quorvane_flags::set_position(qvn_position position) {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the position changes; the seat number and heading stay as they were.
    seat.position = position;
    return QVN_ERROR_NONE;
}

int quorvane_flags::set_heading(qvn_heading heading) {
    std::lock_guard<std::mutex> lock(mutex);
    seat.heading = heading;
    return QVN_ERROR_NONE;
}
