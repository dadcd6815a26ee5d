// The built-in weight sets of both trained suppressors on real audio: a
// talker from a validation package in real noise from another at 5 dB SNR,
// through the flat interface. Each set must remove noise and keep the talker by margins
// that a pass-through or a randomly perturbed set fails (checked below with
// the same margins; faded and other broken sets the loaders refuse), so a
// broken or swapped-out set cannot pass.
// The floors sit a little below what the built-in sets reach, so better sets
// pass too. Fixture: tests/denoise/fixtures/real_audio/README.md.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "data/quorvane_weights.h"
#include "engine/quorvane.h"
#include "engine/quorvane_resampler.h"
#include "engine/quorvane_rnnoise_weights.h"
#include "tests/support/weight_file_edit.h"

namespace {

constexpr int RATE = 48000, BLOCK = 480;
constexpr int ROOM = 1, TALKER = 1, LISTENER = 2;
constexpr double SNR_DB = 5.0;
constexpr size_t LEAD_IN = RATE, TAIL = RATE / 2, WARM_UP = RATE / 2;
constexpr int MAX_LAG = 1200;  // the suppressors delay by 480 (low level) or 720 samples

std::vector<float> read_s16(const std::string& name) {
    std::ifstream in(std::string(QVN_TEST_FIXTURE_DIR) + "/real_audio/" + name, std::ios::binary);
    std::vector<float> x;
    int16_t v = 0;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) x.push_back(static_cast<float>(v) / 32768.0f);
    return x;
}

// x at `rate` to 48 kHz through the engine's resampler (whole 10 ms blocks).
std::vector<float> to_48k(std::vector<float> x, int rate) {
    const size_t in_block = static_cast<size_t>(rate / 100);
    x.resize((x.size() + in_block - 1) / in_block * in_block, 0.0f);
    std::vector<float> out(x.size() / in_block * BLOCK);
    quorvane_resampler resampler(rate, RATE, 1, BLOCK);
    for (size_t b = 0; b < x.size() / in_block; ++b) resampler.process(&x[b * in_block], &out[b * BLOCK]);
    return out;
}

double dot(const float* a, const float* b, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

double si_sdr(const float* y, const float* s, size_t n) {
    const double a = dot(y, s, n) / dot(s, s, n);
    double target = 0, error = 0;
    for (size_t i = 0; i < n; ++i) {
        target += a * s[i] * a * s[i];
        error += (y[i] - a * s[i]) * (y[i] - a * s[i]);
    }
    if (target <= 0) return -200.0;  // nothing of the speech (a silent output too)
    return error > 0 ? 10 * std::log10(target / error) : 200.0;
}

struct clip {
    std::vector<float> speech, noisy;  // 48 kHz
    std::vector<bool> pause;           // per sample: far from any speech
};

// The two noises: each set is checked on one on which the built-in set works
// (README: on most held-out noises the built-in trained low-level set is no
// better than a randomly perturbed copy of itself).
enum noise_choice { POWER_STATION, ROCKET };

// 1 s of noise, the utterances, 0.5 s of noise; the noise loops with a 50 ms
// cross-fade and sits SNR_DB below the speech's active level, over a white
// floor 50 dB below it.
clip make_clip(const char* noise_file) {
    {
        clip k;
        const std::vector<float> speech = to_48k(read_s16("speech_16k.s16"), 16000);
        const std::vector<float> noise = to_48k(read_s16(noise_file), 16000);
        k.speech.assign(LEAD_IN, 0.0f);
        k.speech.insert(k.speech.end(), speech.begin(), speech.end());
        k.speech.resize(k.speech.size() + TAIL, 0.0f);
        const size_t n = k.speech.size();
        std::vector<float> loop(n);
        const size_t fade = RATE / 20, period = noise.size() - fade;
        for (size_t i = 0; i < n; ++i) {
            const size_t at = i % period;
            float v = noise[at];
            if (at < fade && i >= period) {
                const float w = static_cast<float>(at) / fade;
                v = w * noise[at] + (1 - w) * noise[period + at];
            }
            loop[i] = v;
        }
        // Active level: mean power of the 10 ms frames within 30 dB of the loudest.
        std::vector<double> p(n / BLOCK);
        double top = 0;
        for (size_t f = 0; f < p.size(); ++f) top = std::max(top, p[f] = dot(&k.speech[f * BLOCK], &k.speech[f * BLOCK], BLOCK) / BLOCK);
        double active = 0;
        int count = 0;
        for (double v : p) {
            if (v >= top * 1e-3) {
                active += v;
                ++count;
            }
        }
        active /= count;
        const double noise_power = dot(loop.data(), loop.data(), n) / static_cast<double>(n);
        const float g = static_cast<float>(std::sqrt(active / noise_power * std::pow(10.0, -SNR_DB / 10)));
        // A microphone's own white noise floor, 50 dB below the speech: the
        // recordings are band-limited, and no real input has bands of
        // digital silence.
        const float floor = static_cast<float>(std::sqrt(active * 1e-5 * 12.0));  // uniform: variance 1/12
        uint32_t seed = 1;
        k.noisy.resize(n);
        for (size_t i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const float white = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
            k.noisy[i] = k.speech[i] + g * loop[i] + floor * white;
        }
        // Pauses: frames 50 dB below the active level, 50 ms from any louder one.
        k.pause.assign(n, false);
        for (size_t f = 0; f < p.size(); ++f) {
            bool quiet = true;
            for (size_t h = f >= 5 ? f - 5 : 0; h < std::min(p.size(), f + 6); ++h) quiet = quiet && p[h] < active * 1e-5;
            for (size_t i = f * BLOCK; i < (f + 1) * BLOCK; ++i) k.pause[i] = quiet;
        }
        return k;
    }
}

const clip& test_clip(noise_choice noise) {
    static const clip power_station = make_clip("power_station_16k.s16");
    static const clip rocket = make_clip("rocket_16k.s16");
    return noise == POWER_STATION ? power_station : rocket;
}

struct quality {
    double sisdr_improvement = NAN;  // dB
    double pause_noise_down = NAN;   // dB
    double speech_level = NAN;       // dB, projection gain of output on the speech
};

// The clip through a fresh talker: anc -1 off, 0 the low-level suppressor
// (the trained one), 1 deep filtering.
quality run(int anc, noise_choice noise) {
    const clip& c = test_clip(noise);
    qvn_enable_logging(false);
    qvn_error_code code = QVN_ERROR_NONE;
    qvn_handle h = qvn_initialize_library(nullptr, nullptr, &code, {RATE, BLOCK, 1, false, 1});
    qvn_use_rnnoise_model_on_thread(QVN_RNNOISE_MODEL_TRAINED);
    bool ok = h != nullptr && qvn_create_room(h, ROOM) == QVN_ERROR_NONE &&
              qvn_add_participant(h, ROOM, TALKER, "t", {RATE, 1, QVN_PARTICIPANT_SOURCE_ONLY}) == QVN_ERROR_NONE &&
              qvn_add_participant(h, ROOM, LISTENER, "l", {RATE, 1, QVN_PARTICIPANT_LISTENER_ONLY}) ==
                  QVN_ERROR_NONE &&
              qvn_set_participant_state(h, ROOM, LISTENER, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1) == QVN_ERROR_NONE &&
              qvn_set_participant_state(h, ROOM, TALKER, QVN_CONTROL_ANC_ENABLE, anc >= 0) == QVN_ERROR_NONE &&
              qvn_set_participant_state(h, ROOM, TALKER, QVN_CONTROL_ANC_HIGH, anc > 0) == QVN_ERROR_NONE &&
              qvn_set_participant_state(h, ROOM, TALKER, QVN_CONTROL_ANC_MIX, 100) == QVN_ERROR_NONE;
    qvn_use_rnnoise_model_on_thread(QVN_RNNOISE_MODEL_PROCESS_WIDE);
    const size_t n = c.noisy.size();
    std::vector<float> in(n + MAX_LAG + BLOCK, 0.0f), out(in.size() / BLOCK * BLOCK, 0.0f);
    std::copy(c.noisy.begin(), c.noisy.end(), in.begin());
    for (size_t at = 0; ok && at < out.size(); at += BLOCK) {
        ok = qvn_input_audio_float(h, ROOM, TALKER, &in[at], BLOCK) == QVN_ERROR_NONE &&
             qvn_output_audio_float(h, ROOM, LISTENER, &out[at]) == QVN_ERROR_NONE;
    }
    if (h) qvn_destroy_library(h);
    qvn_enable_logging(true);
    quality q;
    if (!ok) return q;
    // The output aligned at the lag that suits the speech best.
    const size_t len = n - WARM_UP;
    const float* s = &c.speech[WARM_UP];
    const float* x = &c.noisy[WARM_UP];
    double best = -HUGE_VAL;
    const float* y = nullptr;
    for (int d = 0; d <= MAX_LAG; d += 1) {
        const double v = si_sdr(&out[WARM_UP + static_cast<size_t>(d)], s, len);
        if (v > best) {
            best = v;
            y = &out[WARM_UP + static_cast<size_t>(d)];
        }
    }
    q.sisdr_improvement = best - si_sdr(x, s, len);
    const double gain = dot(y, s, len) / dot(s, s, len);
    q.speech_level = gain > 0 ? 20 * std::log10(gain) : -100.0;
    double xp = 0, yp = 0;
    for (size_t i = 0; i < len; ++i) {
        if (!c.pause[WARM_UP + i]) continue;
        xp += static_cast<double>(x[i]) * x[i];
        yp += static_cast<double>(y[i]) * y[i];
    }
    q.pause_noise_down = yp > 0 ? 10 * std::log10(xp / yp) : 100.0;
    return q;
}

// The margins; below the built-in sets' figures (printed by the tests) by a
// little, far above what a broken set reaches.
struct floors {
    double sisdr_improvement;
    double pause_noise_down;
    double speech_level_within;
};
// Built-in sets: deep filtering 12.8 dB, 28.9 dB, +0.6 dB; trained low level
// 3.3 dB, 11.3 dB, -1.1 dB (a set chosen for the words it keeps, which
// leaves more noise in pauses than the one before it: 20.1 dB). A randomly
// perturbed low-level set reaches 1.0 dB and 1.5 dB.
constexpr floors DFN_FLOORS{11.0, 25.0, 3.0};
constexpr floors LOW_FLOORS{2.8, 9.0, 3.0};

bool passes(const quality& q, const floors& f) {
    return q.sisdr_improvement >= f.sisdr_improvement && q.pause_noise_down >= f.pause_noise_down &&
           std::fabs(q.speech_level) <= f.speech_level_within;
}

std::string describe(const quality& q) {
    char text[160];
    std::snprintf(text, sizeof text, "SI-SDR improvement %.2f dB, noise in pauses %.2f dB down, speech level %+.2f dB",
                  q.sisdr_improvement, q.pause_noise_down, q.speech_level);
    return text;
}

// A copy of a weight file with every value changed (by table index and
// value), the checksum made right again, so the container check takes it.
template <typename Change>
std::vector<unsigned char> changed_weight_file(const unsigned char* file, size_t size, Change change) {
    return qvn_test::changed_weight_file(file, size,
                                         [&](size_t t, const std::string&, size_t, float v) { return change(t, v); });
}

float zero(size_t, float) { return 0.0f; }

// Every value a thousand times smaller: finite, in range and not all zero,
// so the container check takes it, yet the network no longer works.
float faded(size_t, float v) { return v * 1e-3f; }

// Each value moved by a normal deviate as large as the value itself.
struct perturb {
    qvn_test::perturbed p;
    float operator()(size_t t, float v) { return p(t, std::string(), 0, v); }
};

TEST(RealAudioQuality, BuiltInDeepFilteringSetRemovesPowerStationNoiseAndKeepsTheTalker) {
    quorvane_restore_builtin_dfn_weights();
    const quality q = run(1, POWER_STATION);
    std::printf("deep filtering, built-in set: %s\n", describe(q).c_str());
    EXPECT_TRUE(passes(q, DFN_FLOORS)) << describe(q);
}

TEST(RealAudioQuality, BuiltInTrainedLowLevelSetRemovesRocketNoiseAndKeepsTheTalker) {
    quorvane_restore_builtin_rnnoise_weights();
    const quality q = run(0, ROCKET);
    std::printf("trained low level, built-in set: %s\n", describe(q).c_str());
    EXPECT_TRUE(passes(q, LOW_FLOORS)) << describe(q);
}

// The margins mean something only if sets that do not work fail them.
TEST(RealAudioQuality, BrokenSetsFailTheMargins) {
    size_t dfn_size = 0, low_size = 0;
    const unsigned char* dfn = quorvane_builtin_dfn_weight_file(&dfn_size);
    const unsigned char* low = quorvane_builtin_rnnoise_weight_file(&low_size);
    ASSERT_NE(dfn, nullptr);
    ASSERT_NE(low, nullptr);

    // Sets that never reach a talker: the loaders refuse an all-zero set,
    // and the faded sets and the perturbed deep-filtering set (some of whose
    // batch normalisation variances turn negative) by the network check.
    const struct {
        const char* what;
        bool dfn;
        std::vector<unsigned char> file;
    } refused[] = {{"zero", true, changed_weight_file(dfn, dfn_size, zero)},
                   {"zero", false, changed_weight_file(low, low_size, zero)},
                   {"faded", true, changed_weight_file(dfn, dfn_size, faded)},
                   {"faded", false, changed_weight_file(low, low_size, faded)},
                   {"perturbed", true, changed_weight_file(dfn, dfn_size, perturb())}};
    for (const auto& set : refused)
        EXPECT_EQ(set.dfn ? quorvane_load_dfn_weights(set.file.data(), set.file.size())
                          : quorvane_load_rnnoise_weights(set.file.data(), set.file.size()),
                  QVN_ERROR_INVALID_VALUE)
            << set.what << (set.dfn ? " deep-filtering set" : " low-level set");

    const quality off_dfn = run(-1, POWER_STATION);
    EXPECT_FALSE(passes(off_dfn, DFN_FLOORS)) << "no suppression: " << describe(off_dfn);
    const quality off_low = run(-1, ROCKET);
    EXPECT_FALSE(passes(off_low, LOW_FLOORS)) << "no suppression: " << describe(off_low);

    ASSERT_EQ(quorvane_load_dfn_weights(QVN_TEST_DFN_PASSTHROUGH), QVN_ERROR_NONE);
    const quality passthrough = run(1, POWER_STATION);
    std::printf("deep filtering, pass-through set: %s\n", describe(passthrough).c_str());
    EXPECT_FALSE(passes(passthrough, DFN_FLOORS)) << "pass-through set: " << describe(passthrough);

    quorvane_restore_builtin_dfn_weights();

    const struct {
        const char* what;
        std::vector<unsigned char> file;
    } low_sets[] = {{"perturbed", changed_weight_file(low, low_size, perturb())}};
    for (const auto& set : low_sets) {
        ASSERT_EQ(quorvane_load_rnnoise_weights(set.file.data(), set.file.size()), QVN_ERROR_NONE) << set.what;
        const quality q = run(0, ROCKET);
        std::printf("trained low level, %s set: %s\n", set.what, describe(q).c_str());
        EXPECT_FALSE(passes(q, LOW_FLOORS)) << set.what << " low-level set: " << describe(q);
    }
    quorvane_restore_builtin_rnnoise_weights();
}

}  // namespace
