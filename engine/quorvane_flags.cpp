#include "engine/quorvane_flags.h"

#include <cstring>

#include "engine/quorvane_exception.h"

namespace {

[[noreturn]] void refuse_value(const char* message) {
    throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_VALUE, "%s", message);
}

// Inclusive range test; every control range is a closed interval.
void check_range(int value, int low, int high, const char* message) {
    if (value < low || value > high) refuse_value(message);
}

}  // namespace

quorvane_flags::quorvane_flags() = default;

int quorvane_flags::get_state(qvn_audio_control control) const {
    std::lock_guard<std::mutex> lock(mutex);
    switch (control) {
        case QVN_CONTROL_STEREO_BYPASS_ENABLE: return stereo_bypass_enable;
        case QVN_CONTROL_MUTE_ENABLE: return mute_enable;
        case QVN_CONTROL_ANC_ENABLE: return anc_enable;
        case QVN_CONTROL_ANC_HIGH: return anc_high;
        case QVN_CONTROL_ANC_MIX: return anc_mix;
        case QVN_CONTROL_AGC_ENABLE: return agc_enable;
        case QVN_CONTROL_AUTO_EQ_ENABLE: return auto_eq_enable;
        case QVN_CONTROL_MIXING_3D_ENABLE: return mixing_3d_enable;
        case QVN_CONTROL_MIXING_3D_ATTENUATION: return mixing_3d_attenuation;
        case QVN_CONTROL_MIXING_3D_MAX_DISTANCE: return mixing_3d_max_distance;
        case QVN_CONTROL_MIXING_3D_REVERB_ENABLE: return mixing_3d_reverb_enable;
        case QVN_CONTROL_DEVICE: return device;
        case QVN_CONTROL_HALF_SPAN_ANGLE: return half_span_angle;
        case QVN_CONTROL_MASTER_GAIN: return static_cast<int>(master_gain);
        case QVN_CONTROL_WHISPER_ROOM: return whisper_room;
        case QVN_CONTROL_SIDEBAR_ROOM: return sidebar_room;
        default: break;
    }
    throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_CONTROL,
                             "You did not input a valid control to edit");
}

int quorvane_flags::set_state(qvn_audio_control control, int value) {
    std::lock_guard<std::mutex> lock(mutex);
    switch (control) {
        case QVN_CONTROL_STEREO_BYPASS_ENABLE:
            check_range(value, 0, 1, "You must use a value of either 0 or 1 for stereo bypass control");
            stereo_bypass_enable = value;
            break;
        case QVN_CONTROL_MUTE_ENABLE:
            check_range(value, 0, 1, "You must use a value of either 0 or 1 for mute control");
            mute_enable = value;
            break;
        case QVN_CONTROL_ANC_ENABLE:
            check_range(value, 0, 1, "You must use a value of either 0 or 1 for noise cancellation control");
            anc_enable = value;
            break;
        case QVN_CONTROL_ANC_HIGH:
            check_range(value, 0, 1,
                        "You must use a value of either 0 or 1 for noise cancellation level control");
            anc_high = value;
            break;
        case QVN_CONTROL_ANC_MIX:
            check_range(value, 0, 100, "You must use a value from 0 to 100 for anc level control");
            anc_mix = value;
            break;
        case QVN_CONTROL_AGC_ENABLE:
            check_range(value, 0, 1, "You must use a value of either 0 or 1 for automatic gain control");
            agc_enable = value;
            break;
        case QVN_CONTROL_AUTO_EQ_ENABLE:
            check_range(value, 0, 1, "You must use a value of either 0 or 1 for auto EQ control");
            auto_eq_enable = value;
            break;
        case QVN_CONTROL_MIXING_3D_ENABLE:
            check_range(value, 0, 1, "You must use a value of either 0 or 1 for 3d mixing control");
            mixing_3d_enable = value;
            break;
        case QVN_CONTROL_MIXING_3D_ATTENUATION:
            check_range(value, 0, 40, "You must use a value of between 0 and 40 dB for distance attenuation");
            mixing_3d_attenuation = value;
            break;
        case QVN_CONTROL_MIXING_3D_MAX_DISTANCE:
            if (value < 0) refuse_value("You must use a value of 0 or greater for max distance");
            mixing_3d_max_distance = value;
            break;
        case QVN_CONTROL_MIXING_3D_REVERB_ENABLE:
            check_range(value, 0, 1, "You must use a value of either 0 or 1 for reverb control");
            mixing_3d_reverb_enable = value;
            break;
        case QVN_CONTROL_DEVICE:
            check_range(value, QVN_DEVICE_HEADPHONE, QVN_DEVICE_SPEAKER,
                        "You must use a valid qvn_device_types value to change the device");
            device = value;
            break;
        case QVN_CONTROL_HALF_SPAN_ANGLE:
            // The cross-talk tables hold angles 0..89; the message has always
            // named 1..90 and callers match on it, so it stays.
            check_range(value, 0, 89, "You must use a value of between 1 and 90 for half span angle control");
            half_span_angle = value;
            break;
        case QVN_CONTROL_MASTER_GAIN:
            check_range(value, 0, 100, "You must use a value of between 0 and 100 for master gain control");
            master_gain = static_cast<float>(value);
            break;
        case QVN_CONTROL_WHISPER_ROOM:
            check_range(value, 0, 100, "You must use a value of between 0 and 100 for whisper room control");
            whisper_room = value;
            break;
        case QVN_CONTROL_SIDEBAR_ROOM:
            check_range(value, 0, 100, "You must use a value of between 0 and 100 for sidebar room control");
            sidebar_room = value;
            break;
        default:
            throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_CONTROL,
                                     "You must use a valid control to edit from the qvn_audio_control list");
    }
    return QVN_ERROR_NONE;
}

int quorvane_flags::get_name(char* buffer, int length) const {
    std::lock_guard<std::mutex> lock(mutex);
    const size_t needed = name.size() + 1;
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
    seat.position = position;
    return QVN_ERROR_NONE;
}

int quorvane_flags::set_heading(qvn_heading heading) {
    std::lock_guard<std::mutex> lock(mutex);
    seat.heading = heading;
    return QVN_ERROR_NONE;
}
