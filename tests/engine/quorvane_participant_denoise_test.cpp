// A talker's noise suppression through the flat interface: the low level
// (the spectral suppressor) removes steady noise and keeps a voiced tone, at
// a block length cut straight into frames and at one that needs the FIFOs;
// a suppressor that starts again never replays what it held before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/quorvane.h"
#include "engine/quorvane_resampler.h"
#include "tests/support/conference.h"
#include "tests/support/dfn_passthrough.h"
#include "tests/support/suppressor_choice.h"

using qvn_test::conference;

namespace {

// Level in dB of what the bypassed listener hears over the last second of
// four seconds of signal, with the talker's low-level suppression on or off.
double heard_level_db(int block_frames, bool suppress, const std::vector<float>& signal) {
    conference c({48000, block_frames, 2, false, 1});
    c.room(1);
    c.join(1, 1);
    c.join(1, 2);
    c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
    c.set(1, 1, QVN_CONTROL_ANC_ENABLE, suppress ? 1 : 0);
    c.set(1, 1, QVN_CONTROL_ANC_HIGH, 0);
    c.set(1, 1, QVN_CONTROL_ANC_MIX, 100);
    std::vector<float> out(2 * static_cast<size_t>(block_frames));
    const size_t blocks = signal.size() / static_cast<size_t>(block_frames);
    double energy = 0.0;
    for (size_t b = 0; b < blocks; ++b) {
        EXPECT_EQ(qvn_input_audio_float(c.handle, 1, 1, signal.data() + b * block_frames, block_frames),
                  QVN_ERROR_NONE);
        EXPECT_EQ(qvn_output_audio_float(c.handle, 1, 2, out.data()), QVN_ERROR_NONE);
        if (b >= blocks * 3 / 4)
            for (int i = 0; i < block_frames; ++i) energy += static_cast<double>(out[i]) * out[i];
    }
    return 10.0 * std::log10(energy + 1e-30);
}

TEST(ParticipantDenoise, LowLevelSuppressionRemovesNoiseAndKeepsVoice) {
    // A steady harmonic tone is voice to the hand-tuned suppressor; the
    // trained one learnt such tones as hum (TrainedLowLevel below).
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    std::mt19937 rng(21);
    std::normal_distribution<float> g(0.0f, 0.03f);
    std::vector<float> noise(48000 * 4), voice(48000 * 4);
    for (float& v : noise) v = g(rng);
    for (size_t i = 0; i < voice.size(); ++i) {
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * M_PI * 150.0 * h * static_cast<double>(i) / 48000.0) / h;
        voice[i] = static_cast<float>(0.1 * v);
    }
    for (int n : {480, 512}) {
        SCOPED_TRACE(n);
        EXPECT_LT(heard_level_db(n, true, noise) - heard_level_db(n, false, noise), -10.0);
        EXPECT_NEAR(heard_level_db(n, true, voice) - heard_level_db(n, false, voice), 0.0, 1.0);
    }
}

TEST(ParticipantDenoise, TrainedLowLevelSuppressionRemovesNoise) {
    const qvn_test::suppressor_choice trained(QVN_RNNOISE_MODEL_TRAINED);
    std::mt19937 rng(22);
    std::normal_distribution<float> g(0.0f, 0.03f);
    std::vector<float> noise(48000 * 4);
    for (float& v : noise) v = g(rng);
    for (int n : {480, 512}) {
        SCOPED_TRACE(n);
        EXPECT_LT(heard_level_db(n, true, noise) - heard_level_db(n, false, noise), -10.0);
    }
}

// Channel 0 of what a bypassed listener hears of a talker whose low-level
// suppression runs at the given wet/dry mix.
std::vector<float> heard_at_mix(int block_frames, int mix, const std::vector<float>& signal) {
    conference c({48000, block_frames, 2, false, 1});
    c.room(1);
    c.join(1, 1);
    c.join(1, 2);
    c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
    c.set(1, 1, QVN_CONTROL_ANC_ENABLE, 1);
    c.set(1, 1, QVN_CONTROL_ANC_HIGH, 0);
    c.set(1, 1, QVN_CONTROL_ANC_MIX, mix);
    std::vector<float> out(2 * static_cast<size_t>(block_frames)), heard;
    for (size_t b = 0; b + block_frames <= signal.size(); b += static_cast<size_t>(block_frames)) {
        EXPECT_EQ(qvn_input_audio_float(c.handle, 1, 1, signal.data() + b, block_frames), QVN_ERROR_NONE);
        EXPECT_EQ(qvn_output_audio_float(c.handle, 1, 2, out.data()), QVN_ERROR_NONE);
        heard.insert(heard.end(), out.begin(), out.begin() + block_frames);
    }
    return heard;
}

TEST(ParticipantDenoise, WetAndDryLineUpAtEveryMixAndBlockLength) {
    // The dry signal is delayed exactly as much as the denoised one (480
    // samples, plus one block where the suppressor re-blocks): a mix is the
    // sample-wise blend of the two, not a comb with notches every 100 Hz.
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 0.02f);
    std::vector<float> signal(48000 * 2);
    for (size_t i = 0; i < signal.size(); ++i) {
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) v += std::sin(2.0 * M_PI * 150.0 * h * static_cast<double>(i) / 48000.0) / h;
        signal[i] = static_cast<float>(0.1 * v) + g(rng);
    }
    constexpr float MONO_GAIN = 0.70710677f;
    for (int n : {480, 512, 960, 1024}) {
        SCOPED_TRACE(n);
        const size_t latency = 480 + (n % 480 != 0 ? static_cast<size_t>(n) : 0);
        const std::vector<float> dry = heard_at_mix(n, 0, signal);
        const std::vector<float> wet = heard_at_mix(n, 100, signal);
        for (size_t i = latency; i < dry.size(); ++i)
            ASSERT_NEAR(dry[i], MONO_GAIN * signal[i - latency], 1e-6f) << "sample " << i;
        for (int mix : {1, 50, 99}) {
            SCOPED_TRACE(mix);
            const std::vector<float> blend = heard_at_mix(n, mix, signal);
            const float w = static_cast<float>(std::pow(mix / 100.0, 0.602));
            for (size_t i = latency; i < blend.size(); ++i)
                ASSERT_NEAR(blend[i], w * wet[i] + (1.0f - w) * dry[i], 1e-5f) << "sample " << i;
        }
    }
}

// Every way of stopping a suppressor and starting it again: the talker says
// something, the suppressor stops, the talker falls silent, the suppressor
// starts again. The listener must hear silence after the switch, not the end
// of what the suppressor held when it stopped (at 10 ms blocks that was two
// blocks of the voice, heard up to a second later). The old path fades out
// over the first 5 ms after a switch, so those are not counted.
struct restart_case {
    const char* what;
    bool high;                   // the level that runs before and after
    qvn_audio_control control;   // switched to `off`, then back to `on`
    int off, on;
};

const restart_case RESTART_CASES[] = {
    {"network: suppression off and on", true, QVN_CONTROL_ANC_ENABLE, 0, 1},
    {"network: low level and back", true, QVN_CONTROL_ANC_HIGH, 0, 1},
    {"network: bypass on and off", true, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1, 0},
    {"low level: suppression off and on", false, QVN_CONTROL_ANC_ENABLE, 0, 1},
    {"low level: network and back", false, QVN_CONTROL_ANC_HIGH, 1, 0},
    {"low level: bypass on and off", false, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1, 0},
};

TEST(ParticipantDenoise, ASuppressorStartedAgainReplaysNothingItHeldBefore) {
    // The pass-through network and the hand-tuned low level both let a voiced
    // tone through, so anything replayed is loud.
    const qvn_test::passthrough_dfn_weights passthrough;
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    for (int n : {480, 512}) {
        for (const restart_case& rc : RESTART_CASES) {
            SCOPED_TRACE(std::string(rc.what) + ", block " + std::to_string(n));
            conference c({48000, n, 2, false, 1});
            c.room(1);
            c.join(1, 1, {48000, 1, QVN_PARTICIPANT_SOURCE_ONLY});
            c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
            c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
            c.set(1, 1, QVN_CONTROL_ANC_ENABLE, 1);
            c.set(1, 1, QVN_CONTROL_ANC_HIGH, rc.high ? 1 : 0);
            c.set(1, 1, QVN_CONTROL_ANC_MIX, 50);  // wet and dry both heard
            std::vector<float> voice(static_cast<size_t>(n)), silence(static_cast<size_t>(n), 0.0f);
            std::vector<float> out(2 * static_cast<size_t>(n));
            float voice_peak = 0.0f, replay_peak = 0.0f;
            constexpr int FADE = 240;
            auto block = [&](const std::vector<float>& in, float* peak, int from = 0) {
                ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 1, in.data(), n), QVN_ERROR_NONE);
                ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 2, out.data()), QVN_ERROR_NONE);
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = from; i < n; ++i) *peak = std::max(*peak, std::fabs(out[ch * n + i]));
            };
            for (int b = 0; b < 40; ++b) {
                for (int i = 0; i < n; ++i) {
                    double v = 0.0;
                    for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * M_PI * 150.0 * h * (b * n + i) / 48000.0) / h;
                    voice[static_cast<size_t>(i)] = static_cast<float>(0.2 * v);
                }
                block(voice, &voice_peak);
            }
            c.set(1, 1, rc.control, rc.off);
            for (int b = 0; b < 10; ++b) block(silence, &replay_peak, b == 0 ? FADE : 0);
            c.set(1, 1, rc.control, rc.on);
            for (int b = 0; b < 10; ++b) block(silence, &replay_peak);
            EXPECT_GT(voice_peak, 0.1f);  // the voice was heard before the switch
            EXPECT_LT(replay_peak, 1e-4f);
        }
    }
}


// The speech fixture of the suppressors' quality test (two utterances, 16 kHz,
// tests/denoise/fixtures/real_audio/README.md) at 48 kHz, low-passed.
std::vector<float> speech_48k() {
    std::ifstream in(std::string(QVN_TEST_FIXTURE_DIR) + "/real_audio/speech_16k.s16", std::ios::binary);
    std::vector<float> x;
    int16_t v = 0;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) x.push_back(static_cast<float>(v) / 32768.0f);
    EXPECT_GT(x.size(), 16000u);
    x.resize(x.size() / 160 * 160);
    std::vector<float> wide(x.size() * 3);
    quorvane_resampler resampler(16000, 48000, 1, 480);
    for (size_t b = 0; b < x.size() / 160; ++b) resampler.process(&x[b * 160], &wide[b * 480]);
    // Kept below about 3 kHz (a 16-sample moving average): no step of the
    // voice then comes near the size of the voice itself, which a cut or a
    // jump between two paths would show.
    constexpr size_t SPAN = 16;
    std::vector<float> out(wide.size(), 0.0f);
    double sum = 0.0;
    for (size_t i = 0; i < wide.size(); ++i) {
        sum += wide[i];
        if (i >= SPAN) sum -= wide[i - SPAN];
        out[i] = static_cast<float>(sum / SPAN);
    }
    return out;
}

// A suppressor switched on or off while the talker speaks: the listener
// hears the old path fade out and the new one fade in, never a step. At each
// switch the largest sample-to-sample step of the heard signal stays within
// a small multiple of the largest step of the same signal away from the
// switches (it was 15 times that: the output cut to zero at once, and later
// jumped into the suppressed speech).
struct switch_case {
    const char* what;
    bool high;             // the level (deep filtering or low level) at the start
    int first;             // suppression before the first switch
    std::vector<int> at;   // blocks at which the switched control toggles
    int block_frames;
    qvn_audio_control control = QVN_CONTROL_ANC_ENABLE;  // the one toggled
};

const switch_case SWITCH_CASES[] = {
    {"network: on, off, on", true, 0, {85, 155, 220}, 480},
    {"network: off, on, off", true, 1, {85, 155, 220}, 480},
    {"low level: on, off, on", false, 0, {85, 155, 220}, 480},
    {"low level: off, on, off", false, 1, {85, 155, 220}, 480},
    {"network: toggled every block", true, 0, {85, 86, 87, 88, 89}, 480},
    {"low level: toggled every block", false, 1, {85, 86, 87, 88, 89}, 480},
    {"network through the FIFOs: off, on", true, 1, {80, 150}, 512},
    {"low level through the FIFOs: on, off", false, 0, {80, 150}, 512},
    {"level: deep filtering, low level, deep filtering", true, 1, {85, 155, 220}, 480, QVN_CONTROL_ANC_HIGH},
};

TEST(ParticipantDenoise, SwitchingSuppressionInRunningSpeechFadesWithoutAStep) {
    const std::vector<float> speech = speech_48k();
    for (const switch_case& sc : SWITCH_CASES) {
        SCOPED_TRACE(sc.what);
        const int n = sc.block_frames;
        conference c({48000, n, 2, false, 1});
        c.room(1);
        c.join(1, 1, {48000, 1, QVN_PARTICIPANT_SOURCE_ONLY});
        c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
        c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
        c.set(1, 1, QVN_CONTROL_ANC_HIGH, sc.high ? 1 : 0);
        c.set(1, 1, QVN_CONTROL_ANC_ENABLE, sc.first);
        std::vector<float> out(2 * static_cast<size_t>(n)), heard;
        int state = sc.control == QVN_CONTROL_ANC_ENABLE ? sc.first : (sc.high ? 1 : 0);
        const size_t blocks = speech.size() / static_cast<size_t>(n);
        for (size_t b = 0; b < blocks; ++b) {
            if (std::find(sc.at.begin(), sc.at.end(), static_cast<int>(b)) != sc.at.end()) {
                state = 1 - state;
                c.set(1, 1, sc.control, state);
            }
            ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 1, speech.data() + b * n, n), QVN_ERROR_NONE);
            ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 2, out.data()), QVN_ERROR_NONE);
            heard.insert(heard.end(), out.begin(), out.begin() + n);
        }
        // Around a switch: from a block before it until the added delay (up
        // to 720 + 512 samples) and a fade have certainly passed. The steps
        // there are set against those of the 100 ms of speech on either
        // side, as the ear hears a click against what surrounds it.
        auto largest_step = [&](size_t from, size_t to, const std::vector<bool>* skip) {
            float step = 0.0f;
            for (size_t i = std::max<size_t>(from, 1); i < std::min(to, heard.size()); ++i)
                if (!skip || !(*skip)[i]) step = std::max(step, std::fabs(heard[i] - heard[i - 1]));
            return step;
        };
        std::vector<bool> near(heard.size(), false);
        for (int b : sc.at)
            for (size_t i = static_cast<size_t>(b - 1) * n; i < std::min(heard.size(), static_cast<size_t>(b + 4) * n);
                 ++i)
                near[i] = true;
        for (int b : sc.at) {
            const size_t from = static_cast<size_t>(b - 1) * n, to = static_cast<size_t>(b + 4) * n;
            const float step = largest_step(from, to, nullptr);
            const float around = std::max(largest_step(from - 4800, from, &near), largest_step(to, to + 4800, &near));
            ASSERT_GT(around, 0.005f) << "speech is heard around block " << b;
            EXPECT_LT(step, 2.0f * around) << "switch at block " << b << ": " << step << " against " << around
                                           << " around it";
        }
    }
}

}  // namespace
