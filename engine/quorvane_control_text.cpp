// Control names and value words as text: the engine's vocabulary for controls
// in JSON views, room-layout files, websocket commands and log lines.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "engine/quorvane.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_logger.h"

namespace {

// Controls are numbered 1 to 16, so control_names[i] names control i + 1.
constexpr int QVN_FIRST_CONTROL = 1;
constexpr int QVN_LAST_CONTROL = 16;

const char* const control_names[QVN_LAST_CONTROL] = {
    "QVN_CONTROL_STEREO_BYPASS_ENABLE",   "QVN_CONTROL_MUTE_ENABLE",
    "QVN_CONTROL_ANC_ENABLE",             "QVN_CONTROL_ANC_HIGH",
    "QVN_CONTROL_ANC_MIX",                "QVN_CONTROL_AGC_ENABLE",
    "QVN_CONTROL_AUTO_EQ_ENABLE",         "QVN_CONTROL_MIXING_3D_ENABLE",
    "QVN_CONTROL_MIXING_3D_ATTENUATION",  "QVN_CONTROL_MIXING_3D_MAX_DISTANCE",
    "QVN_CONTROL_MIXING_3D_REVERB_ENABLE", "QVN_CONTROL_DEVICE",
    "QVN_CONTROL_HALF_SPAN_ANGLE",        "QVN_CONTROL_MASTER_GAIN",
    "QVN_CONTROL_WHISPER_ROOM",           "QVN_CONTROL_SIDEBAR_ROOM",
};

struct value_word {
    const char* word;
    int value;
};

// Looked up before any number is parsed, and matched after upper-casing the input, so "true",
// "Qvn_Enable" and "1" all give 1.
const value_word value_words[] = {
    {"QVN_DEVICE_HEADPHONE", QVN_DEVICE_HEADPHONE},
    {"QVN_DEVICE_SPEAKER", QVN_DEVICE_SPEAKER},
    {"QVN_ENABLE", 1},
    {"TRUE", 1},
    {"QVN_DISABLE", 0},
    {"FALSE", 0},
};

std::string upper_case(const char* text) {
    std::string copy(text);
    // Each char goes through unsigned char first, because passing a negative char value to
    // std::toupper is undefined.
    for (char& c : copy) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return copy;
}

// The value of a control given as text; logs and gives QVN_ERROR_INVALID_VALUE
// for text that names none.
int participant_value(const char* text) {
    // A null text skips both lookups and ends in the warning below.
    if (text) {
        const std::string upper = upper_case(text);
        for (const value_word& entry : value_words)
            if (upper == entry.word) return entry.value;
        // Decimal integer: leading blanks, optional sign, digits; the rest is
        // ignored. Values outside int are refused rather than wrapped.
        char* end = nullptr;
        errno = 0;
        // Leading blanks and a sign are accepted and the rest ignored: " -3x" gives -3. "abc"
        // leaves end at text and is refused; "5000000000" parses but lies above INT_MAX and is
        // refused too.
        const long long value = std::strtoll(text, &end, 10);
        if (end != text && errno != ERANGE && value >= INT_MIN && value <= INT_MAX)
            return static_cast<int>(value);
    }
    qvn_logger::get_logger()->log(
        QVN_LOG_WARNING,
        "State value %s is invalid. You must enter an integer value, the string "
        "QVN_DEVICE_HEADPHONE, the string QVN_DEVICE_SPEAKER, the string QVN_ENABLE, or the "
        "string QVN_DISABLE ",
        text ? text : "(null)");
    return QVN_ERROR_INVALID_VALUE;
}

}  // namespace

extern "C" {

QVN_API const char* qvn_audio_control_to_string(qvn_audio_control control) {
    return qvn_guarded_value("", [&] {
        const int number = static_cast<int>(control);
        // Subtracting in unsigned makes 0 and negatives wrap to large numbers: control 0 gives
        // 4294967295 and is refused, 16 gives 15 and passes, 17 gives 16 and is refused.
        if (static_cast<unsigned>(number - QVN_FIRST_CONTROL) < QVN_LAST_CONTROL)
            return control_names[number - QVN_FIRST_CONTROL];
        qvn_logger::get_logger()->log(QVN_LOG_WARNING, "State %i is not valid, must be between %i and %i.",
                                      number, QVN_FIRST_CONTROL, QVN_LAST_CONTROL);
        return "";
    });
}

QVN_API qvn_audio_control qvn_string_to_audio_control(const char* name) {
    return qvn_guarded_value(QVN_CONTROL_INVALID, [&] {
        if (name) {
            const std::string upper = upper_case(name);
            // Matched after upper-casing, so any letter case of a control name is accepted; the
            // result is the index plus QVN_FIRST_CONTROL.
            for (int i = 0; i < QVN_LAST_CONTROL; ++i)
                if (upper == control_names[i]) return static_cast<qvn_audio_control>(i + QVN_FIRST_CONTROL);
        }
        qvn_logger::get_logger()->log(QVN_LOG_WARNING, "%s is not a valid control.", name ? name : "(null)");
        return QVN_CONTROL_INVALID;
    });
}

QVN_API int qvn_string_to_participant_value(const char* text) {
    // An exception, for example from the string copy, also gives QVN_ERROR_INVALID_VALUE as the
    // int result.
    return qvn_guarded_value(static_cast<int>(QVN_ERROR_INVALID_VALUE), [&] { return participant_value(text); });
}

}  // extern "C"

