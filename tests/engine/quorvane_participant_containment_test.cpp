// One talker's processing must never silence a room: whatever a talker's
// input does to its effects, every listener keeps hearing the other talkers,
// and nothing that is not finite reaches anybody's output.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/quorvane.h"
#include "tests/support/conference.h"

using qvn_test::conference;

namespace {

// Talkers only talk, so no unread queue builds up for them as listeners.
constexpr qvn_participant_configuration TALKER{48000, 1, QVN_PARTICIPANT_SOURCE_ONLY};

enum class hostile_kind { tiny_constant, huge_alternating };

struct hostile_case {
    const char* name;
    qvn_audio_control effect;  // switched on for the hostile talker
    hostile_kind kind;
    float value;
    int blocks;  // hostile blocks after one ordinary block
};

// What the hostile talker sends in block b of its hostile stretch.
void fill_hostile(const hostile_case& hc, std::vector<float>& x) {
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = hc.kind == hostile_kind::tiny_constant ? hc.value : (i % 2 ? -hc.value : hc.value);
}

double rms(const float* x, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / n);
}

bool all_finite(const std::vector<float>& x) {
    for (float v : x)
        if (!std::isfinite(v)) return false;
    return true;
}

// Talker 1 (the effect under test) turns hostile; talker 3 speaks a steady
// tone throughout. Listener 2 runs the limiter, listener 4 is bypassed.
// Afterwards talker 1 speaks normally again and must be heard.
TEST(Containment, OneTalkersHostileInputLeavesTheRoomAudible) {
    const hostile_case cases[] = {
        {"equaliser, constant 1e-20", QVN_CONTROL_AUTO_EQ_ENABLE, hostile_kind::tiny_constant, 1e-20f, 1},
        {"equaliser, constant 1e-45", QVN_CONTROL_AUTO_EQ_ENABLE, hostile_kind::tiny_constant, 1e-45f, 1},
        {"equaliser, constant 1e-30 for a second", QVN_CONTROL_AUTO_EQ_ENABLE, hostile_kind::tiny_constant, 1e-30f,
         100},
        {"low-level suppressor, +-1e14 for a second", QVN_CONTROL_ANC_ENABLE, hostile_kind::huge_alternating, 1e14f,
         100},
        {"low-level suppressor, +-1e30 for a second", QVN_CONTROL_ANC_ENABLE, hostile_kind::huge_alternating, 1e30f,
         100},
        {"gain control, +-1e30 for a second", QVN_CONTROL_AGC_ENABLE, hostile_kind::huge_alternating, 1e30f, 100},
    };
    for (const int frames : {480, 512}) {
        for (const hostile_case& hc : cases) {
            SCOPED_TRACE(::testing::Message() << hc.name << ", " << frames << " frames");
            conference c({48000, frames, 2, false, 1});
            c.room(1);
            for (int id = 1; id <= 4; ++id) c.join(1, id, id % 2 ? TALKER : qvn_test::MONO_48K);
            c.set(1, 1, hc.effect, 1);
            c.set(1, 1, QVN_CONTROL_ANC_HIGH, 0);
            c.set(1, 4, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
            std::vector<float> hostile(static_cast<size_t>(frames)), out2(2 * static_cast<size_t>(frames)),
                out4(out2.size());
            fill_hostile(hc, hostile);
            const int total = 1 + hc.blocks + 300;
            double other_rms_late = 0.0, talker_rms_late = 0.0;
            for (int b = 0; b < total; ++b) {
                const bool hostile_now = b >= 1 && b <= hc.blocks;
                std::vector<float> one(static_cast<size_t>(frames));
                for (int i = 0; i < frames; ++i) one[i] = 0.5f * std::sin(0.05f * static_cast<float>(b * frames + i));
                const std::vector<float> three = qvn_test::sine(frames, 440.0, 48000.0, 0.1f, b * frames);
                const std::vector<float> silent(static_cast<size_t>(frames), 0.0f);
                const bool late = b >= total - 50;
                // Late on, talker 1 alone and talker 3 alone in turn, so each
                // one's share of the mix can be measured.
                const bool only_three = late && b % 2 == 0;
                const bool only_one = late && b % 2 == 1;
                ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 1,
                                                hostile_now ? hostile.data() : (only_three ? silent.data() : one.data()),
                                                frames),
                          QVN_ERROR_NONE);
                ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 3, only_one ? silent.data() : three.data(), frames),
                          QVN_ERROR_NONE);
                ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 2, out2.data()), QVN_ERROR_NONE);
                ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 4, out4.data()), QVN_ERROR_NONE);
                ASSERT_TRUE(all_finite(out2)) << "block " << b;
                ASSERT_TRUE(all_finite(out4)) << "block " << b;
                if (only_three) other_rms_late = std::max(other_rms_late, rms(out2.data(), frames));
                if (only_one) talker_rms_late = std::max(talker_rms_late, rms(out4.data(), frames));
                // While talker 1 is hostile, talker 3 is still heard through
                // the limiter (a 0.1 tone heard at -3 dB has an RMS of 0.05).
                if (hostile_now && b == hc.blocks) {
                    EXPECT_GT(rms(out2.data(), frames), 0.02);
                }
            }
            EXPECT_GT(other_rms_late, 0.04);
            // Talker 1 is heard again once it speaks normally.
            EXPECT_GT(talker_rms_late, 0.01);
        }
    }
}

// A bypassed listener's mix of two talkers at the edge of the float range
// would overflow to infinity; it stays finite in every sample format.
TEST(Containment, BypassedMixOfHugeTalkersStaysFinite) {
    for (const int rate : {48000, 16000}) {
        SCOPED_TRACE(rate);
        const int frames = rate / 100;
        conference c({rate, frames, 1, false, 1});
        c.room(1);
        c.join(1, 1, {rate, 1, QVN_PARTICIPANT_SOURCE_ONLY});
        c.join(1, 3, {rate, 1, QVN_PARTICIPANT_SOURCE_ONLY});
        c.join(1, 2);
        c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
        std::vector<float> huge(static_cast<size_t>(frames));
        std::vector<double> out(static_cast<size_t>(frames));
        for (int b = 0; b < 20; ++b) {
            for (int i = 0; i < frames; ++i) huge[i] = (i / 7) % 2 ? -3e38f : 3e38f;
            ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 1, huge.data(), frames), QVN_ERROR_NONE);
            ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 3, huge.data(), frames), QVN_ERROR_NONE);
            ASSERT_EQ(qvn_output_audio_double(c.handle, 1, 2, out.data()), QVN_ERROR_NONE);
            for (double v : out) ASSERT_TRUE(std::isfinite(v)) << "block " << b;
        }
    }
}

// Float and double outputs stay within full scale in every output
// configuration: the limiter sees the mono fold, and what the output
// resampler's ringing carries past full scale is held at it. Two full-scale
// talkers in phase, as sines and as square waves.
TEST(Containment, FloatAndDoubleOutputStayWithinFullScale) {
    struct output_case {
        int rate;
        int channels;
    };
    const output_case cases[] = {{48000, 1}, {48000, 2}, {32000, 1}, {32000, 2}, {16000, 1}, {16000, 2}, {8000, 1}};
    for (const output_case& oc : cases) {
        for (const bool square : {false, true}) {
            SCOPED_TRACE(::testing::Message() << oc.rate << " Hz, " << oc.channels << " channels"
                                              << (square ? ", square" : ", sine"));
            const int frames = oc.rate / 100;
            conference c({oc.rate, frames, oc.channels, false, 1});
            c.room(1);
            for (int id = 1; id <= 3; ++id) c.join(1, id, id % 2 ? TALKER : qvn_test::MONO_48K);
            std::vector<float> talk(480);
            std::vector<float> out_f(static_cast<size_t>(frames * oc.channels));
            std::vector<double> out_d(out_f.size());
            float peak = 0.0f;
            for (int b = 0; b < 100; ++b) {
                for (int i = 0; i < 480; ++i) {
                    const double phase = 2.0 * M_PI * 997.0 * (b * 480 + i) / 48000.0;
                    talk[i] = square ? (std::sin(phase) >= 0.0 ? 1.0f : -1.0f) : static_cast<float>(std::sin(phase));
                }
                ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 1, talk.data(), 480), QVN_ERROR_NONE);
                ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 3, talk.data(), 480), QVN_ERROR_NONE);
                ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 2, out_f.data()), QVN_ERROR_NONE);
                ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 1, talk.data(), 480), QVN_ERROR_NONE);
                ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 3, talk.data(), 480), QVN_ERROR_NONE);
                ASSERT_EQ(qvn_output_audio_double(c.handle, 1, 2, out_d.data()), QVN_ERROR_NONE);
                for (float v : out_f) {
                    ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v << " in block " << b;
                    peak = std::max(peak, std::fabs(v));
                }
                for (double v : out_d) ASSERT_TRUE(v >= -1.0 && v <= 1.0) << v << " in block " << b;
            }
            // Still loud: the bound is kept by limiting, not by muting.
            EXPECT_GT(peak, 0.9f);
        }
    }
}

}  // namespace
