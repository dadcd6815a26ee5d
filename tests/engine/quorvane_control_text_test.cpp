/*
 * Checks the text conversions of the public API: controls 1 to 16 to their constant names and
 * back, and participant value text to integers. Each refused input must return a fixed marker
 * value and log exactly one warning with a fixed text. A `log_capture` is installed for the whole
 * test, and each `take()` or `texts()` call returns only the lines logged since the previous one.
 * That lets every loop iteration count its own lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/quorvane.h"
#include "tests/support/log_capture.h"

TEST(ControlText, NamesControlsOneToSixteenAndRefusesOthers) {
    log_capture log;
    EXPECT_STREQ(qvn_audio_control_to_string(QVN_CONTROL_STEREO_BYPASS_ENABLE), "QVN_CONTROL_STEREO_BYPASS_ENABLE");
    // The cast stands for a raw number from a caller. Control numbers run from 1 to 16, so 12 and
    // 16 must name the device and sidebar controls.
    EXPECT_STREQ(qvn_audio_control_to_string(static_cast<qvn_audio_control>(12)), "QVN_CONTROL_DEVICE");
    EXPECT_STREQ(qvn_audio_control_to_string(static_cast<qvn_audio_control>(16)), "QVN_CONTROL_SIDEBAR_ROOM");
    // Valid controls are converted silently; only refusals log.
    EXPECT_TRUE(log.texts().empty());
    // Zero, one past the last control, a negative and a far value must each give an empty name and
    // exactly one warning. The warning quotes the number.
    for (int control : {0, 17, -5, 99}) {
        EXPECT_STREQ(qvn_audio_control_to_string(static_cast<qvn_audio_control>(control)), "");
        auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, QVN_LOG_WARNING);
        EXPECT_EQ(lines[0].second,
                  "State " + std::to_string(control) + " is not valid, must be between 1 and 16.");
    }
}

TEST(ControlText, EveryNameRoundTrips) {
    // Every name produced for controls 1 to 16 must parse back to the same number.
    for (int control = 1; control <= 16; ++control) {
        const char* name = qvn_audio_control_to_string(static_cast<qvn_audio_control>(control));
        EXPECT_EQ(qvn_string_to_audio_control(name), control);
    }
}

TEST(ControlText, NameLookupIgnoresCaseButNothingElse) {
    log_capture log;
    struct named {
        const char* text;
        int expected;
    };
    // Only letter case may differ from the constant name. A trailing or leading space, a prefix of
    // a name, an empty string or one extra byte all give 17, one past the last control.
    const named cases[] = {
        {"qvn_control_mute_enable", 2},
        {"Qvn_Control_Mute_Enable", 2},
        {"QVN_CONTROL_MUTE_ENABLE ", 17},
        {"", 17},
        {"QVN_CONTROL_MASTER", 17},
        {" QVN_CONTROL_MUTE_ENABLE", 17},
        {"QVN_CONTROL_MUTE_ENABLE\xe9", 17},
    };
    for (const named& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qvn_string_to_audio_control(c.text), c.expected);
        auto lines = log.take();
        // Every result of 17 comes with one warning that repeats the rejected text verbatim.
        if (c.expected == 17) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].first, QVN_LOG_WARNING);
            EXPECT_EQ(lines[0].second, std::string(c.text) + " is not a valid control.");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    // A null pointer gives `QVN_CONTROL_INVALID` and still logs a warning;
    // `texts(QVN_LOG_WARNING)` filters the capture to that level.
    EXPECT_EQ(qvn_string_to_audio_control(nullptr), QVN_CONTROL_INVALID);
    EXPECT_EQ(log.texts(QVN_LOG_WARNING).size(), 1u);
}

TEST(ControlText, ValueWordsAndIntegers) {
    log_capture log;
    struct valued {
        const char* text;
        int expected;
    };
    // The accepted words ignore case but need their full prefix. Numbers are read from leading
    // digits: a leading space and a minus sign are allowed, trailing letters are ignored ("12abc"
    // gives 12), and both ends of the 32-bit range are kept.
    const valued accepted[] = {
        {"true", 1},  {"False", 0}, {"qvn_device_speaker", 2}, {"QVN_DEVICE_HEADPHONE", 1}, {"QVN_ENABLE", 1},
        {"qvn_disable", 0}, {"42", 42}, {" 7", 7}, {"-3", -3}, {"12abc", 12}, {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
    };
    for (const valued& c : accepted) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qvn_string_to_participant_value(c.text), c.expected);
    }
    // Accepted values log nothing.
    EXPECT_TRUE(log.texts().empty());

    // Refused: no digits, empty text, values past the 32-bit range ("2147483648" is one above the
    // largest), a word without its `QVN_` prefix, and a sign alone.
    const char* refused[] = {"abc", "", "12345678901", "2147483648", "ENABLE", "-"};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(qvn_string_to_participant_value(text), QVN_ERROR_INVALID_VALUE);
        auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        // The expected message ends with a trailing space, so the comparison must keep it.
        EXPECT_EQ(lines[0].second,
                  "State value " + std::string(text) +
                      " is invalid. You must enter an integer value, the string QVN_DEVICE_HEADPHONE, the string "
                      "QVN_DEVICE_SPEAKER, the string QVN_ENABLE, or the string QVN_DISABLE ");
    }
    // A null pointer is refused with the same return value.
    EXPECT_EQ(qvn_string_to_participant_value(nullptr), QVN_ERROR_INVALID_VALUE);
}
