// qvn_get_processing_delay against the delay the audio actually takes, for
// every switch that changes the chains, at 48 kHz and at a resampled talker
// rate, for every engine frame length. Clicks measure the chains that keep
// a click a click: the output's peak (|left| + |right|) comes exactly the
// reported delay after each click, also where the chain filters it (the
// equaliser's linear-phase filter, the head-related responses). Noise
// suppression removes clicks, so the chains with it are measured with
// speech: the lag at which the output correlates best with the input.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "data/quorvane_tables.h"
#include "effects/qvn_hrir_neighbours.h"
#include "engine/quorvane.h"

namespace {

constexpr int ROOM = 1;
constexpr int TALKER = 1;
constexpr int LISTENER = 2;

// The samples of a 16-bit mono WAV file, scaled to a peak of 0.5.
std::vector<float> read_speech(const char* path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<float> x;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size = 0;
        std::memcpy(&size, &bytes[at + 4], 4);
        if (std::memcmp(&bytes[at], "data", 4) == 0) {
            for (size_t i = at + 8; i + 1 < at + 8 + size && i + 1 < bytes.size(); i += 2) {
                int16_t v = 0;
                std::memcpy(&v, &bytes[i], 2);
                x.push_back(static_cast<float>(v));
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    for (float& v : x) v *= 0.5f / std::max(peak, 1.0f);
    return x;
}

// Zero-phase low-pass (windowed sinc, cut-off at `cutoff` of the Nyquist
// frequency), so that keeping every k-th sample of the result gives a
// talker at 48 kHz / k with no delay of its own.
std::vector<float> low_pass(const std::vector<float>& x, double cutoff) {
    constexpr int HALF = 200;
    std::vector<double> h(2 * HALF + 1);
    for (int k = -HALF; k <= HALF; ++k) {
        const double sinc = k == 0 ? cutoff : std::sin(M_PI * cutoff * k) / (M_PI * k);
        const double window = 0.5 * (1.0 + std::cos(M_PI * k / (HALF + 1)));
        h[static_cast<size_t>(k + HALF)] = sinc * window;
    }
    std::vector<float> y(x.size(), 0.0f);
    for (size_t t = 0; t < x.size(); ++t) {
        double sum = 0.0;
        for (int k = -HALF; k <= HALF; ++k) {
            const long u = static_cast<long>(t) - k;
            if (u >= 0 && u < static_cast<long>(x.size())) sum += h[static_cast<size_t>(k + HALF)] * x[static_cast<size_t>(u)];
        }
        y[t] = static_cast<float>(sum);
    }
    return y;
}

struct switches {
    const char* name;
    bool clicks;  // measured with clicks, else with speech
    int anc;
    int anc_high;
    int agc;
    int eq;
    int spatial;
    int bypass;
    int speaker;
};

const switches SWITCHES[] = {
    {"defaults", true, 0, 0, 0, 0, 0, 0, 0},
    {"noise suppression low", false, 1, 0, 0, 0, 0, 0, 0},
    {"noise suppression high", false, 1, 1, 0, 0, 0, 0, 0},
    {"gain control", true, 0, 0, 1, 0, 0, 0, 0},
    {"equaliser", true, 0, 0, 0, 1, 0, 0, 0},
    {"3D", true, 0, 0, 0, 0, 1, 0, 0},
    {"loudspeakers", true, 0, 0, 0, 0, 0, 0, 1},
    {"bypass over everything", true, 1, 1, 1, 1, 1, 1, 1},
    {"gain control, equaliser, 3D", true, 0, 0, 1, 1, 1, 0, 0},
    {"suppression high, gain control, equaliser", false, 1, 1, 1, 1, 0, 0, 0},
    {"suppression low, gain control, loudspeakers", false, 1, 0, 1, 0, 0, 0, 1},
};

// Clicks of CLICK every 12000 samples at 48 kHz, the first at 6000; for a
// talker below 48 kHz, clicks band-limited like its speech. Gain control
// may raise a talker by up to 35 dB, and its compressor (threshold
// -15.5 dBFS, sample by sample) reshapes any click that then crosses the
// threshold, which moves its peak; clicks this small stay below it at any
// gain, so every click measures the chain's delay and nothing else.
constexpr float CLICK = 0.002f;

std::vector<float> clicks(double cutoff) {
    std::vector<float> x(48000, 0.0f);
    for (size_t at = 6000; at < x.size(); at += 12000) x[at] = CLICK;
    return cutoff < 1.0 ? low_pass(x, cutoff) : x;
}

struct result {
    int reported = -1;
    int measured = -1;
};

// A library with engine frames of `frames`, a talker at talker_rate and a
// stereo listener at 48 kHz, with the switches applied to both. Null (after
// a failure) when the library cannot be made.
qvn_handle open_pair(int talker_rate, int frames, const switches& s) {
    const qvn_library_configuration config{48000, frames, 2, false, 1};
    qvn_enable_logging(false);
    qvn_error_code code = QVN_ERROR_NONE;
    qvn_handle h = qvn_initialize_library(nullptr, nullptr, &code, config);
    qvn_enable_logging(true);
    EXPECT_NE(h, nullptr);
    if (!h) return nullptr;
    EXPECT_EQ(qvn_create_room(h, ROOM), QVN_ERROR_NONE);
    EXPECT_EQ(qvn_add_participant(h, ROOM, TALKER, "talker", {talker_rate, 1, QVN_PARTICIPANT_SOURCE_ONLY}),
              QVN_ERROR_NONE);
    EXPECT_EQ(qvn_add_participant(h, ROOM, LISTENER, "listener", {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY}),
              QVN_ERROR_NONE);
    const struct {
        qvn_audio_control control;
        int value;
    } controls[] = {{QVN_CONTROL_ANC_ENABLE, s.anc},       {QVN_CONTROL_ANC_HIGH, s.anc_high},
                    {QVN_CONTROL_AGC_ENABLE, s.agc},       {QVN_CONTROL_MIXING_3D_ENABLE, s.spatial},
                    {QVN_CONTROL_STEREO_BYPASS_ENABLE, s.bypass},
                    {QVN_CONTROL_DEVICE, s.speaker ? QVN_DEVICE_SPEAKER : QVN_DEVICE_HEADPHONE}};
    for (const auto& c : controls) EXPECT_EQ(qvn_set_all_participants_state(h, ROOM, c.control, c.value), QVN_ERROR_NONE);
    // The equaliser takes 48 kHz talkers only.
    if (s.eq && talker_rate == 48000) {
        EXPECT_EQ(qvn_set_participant_state(h, ROOM, TALKER, QVN_CONTROL_AUTO_EQ_ENABLE, 1), QVN_ERROR_NONE);
    }
    return h;
}

// Asks for the pair's delay, then runs the input (clicks or speech, as
// s.clicks says) through it and measures the delay the audio takes.
result run_pair(qvn_handle h, const std::vector<float>& speech48, int talker_rate, int frames, const switches& s) {
    result r;
    EXPECT_EQ(qvn_get_processing_delay(h, ROOM, TALKER, LISTENER, &r.reported), QVN_ERROR_NONE);

    const int step = 48000 / talker_rate;
    const int in_frames = frames / step;
    const int tail = 8192;
    const int blocks = (static_cast<int>(speech48.size()) + tail) / frames + 1;
    std::vector<float> in(static_cast<size_t>(in_frames));
    std::vector<float> out(static_cast<size_t>(2 * frames));
    std::vector<float> sum(static_cast<size_t>(blocks) * frames, 0.0f);
    std::vector<float> magnitude(sum.size(), 0.0f);
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < in_frames; ++i) {
            const size_t t = static_cast<size_t>((b * in_frames + i) * step);
            in[static_cast<size_t>(i)] = t < speech48.size() ? speech48[t] : 0.0f;
        }
        EXPECT_EQ(qvn_input_audio_float(h, ROOM, TALKER, in.data(), in_frames), QVN_ERROR_NONE);
        EXPECT_EQ(qvn_output_audio_float(h, ROOM, LISTENER, out.data()), QVN_ERROR_NONE);
        for (int i = 0; i < frames; ++i) {
            const float l = out[static_cast<size_t>(i)];
            const float r = out[static_cast<size_t>(frames + i)];
            sum[static_cast<size_t>(b * frames + i)] = l + r;
            magnitude[static_cast<size_t>(b * frames + i)] = std::fabs(l) + std::fabs(r);
        }
    }

    if (s.clicks) {
        // Each click's peak after it; all must agree.
        for (size_t at = 6000; at < speech48.size(); at += 12000) {
            const auto from = magnitude.begin() + static_cast<long>(at);
            const int d = static_cast<int>(std::max_element(from, from + 8000) - from);
            if (at == 6000) r.measured = d;
            else if (d != r.measured) r.measured = -1;
        }
        return r;
    }

    // The lag (0 .. 6000) at which the output correlates best with the
    // input, through the transforms (the direct sums take too long in the
    // sanitizer builds).
    const int n = 1 << 17;  // more than the output and the input together
    std::vector<double> a(static_cast<size_t>(n), 0.0), b(static_cast<size_t>(n), 0.0), c(static_cast<size_t>(n));
    std::copy(speech48.begin(), speech48.end(), a.begin());
    std::copy(sum.begin(), sum.end(), b.begin());
    std::vector<fftw_complex> fa(static_cast<size_t>(n / 2 + 1)), fb(static_cast<size_t>(n / 2 + 1));
    fftw_plan pa = fftw_plan_dft_r2c_1d(n, a.data(), fa.data(), FFTW_ESTIMATE);
    fftw_plan pb = fftw_plan_dft_r2c_1d(n, b.data(), fb.data(), FFTW_ESTIMATE);
    fftw_execute(pa);
    fftw_execute(pb);
    // conj(A) B: the correlation of b against a at each lag.
    for (size_t k = 0; k < fa.size(); ++k) {
        const double re = fa[k][0] * fb[k][0] + fa[k][1] * fb[k][1];
        const double im = fa[k][0] * fb[k][1] - fa[k][1] * fb[k][0];
        fb[k][0] = re;
        fb[k][1] = im;
    }
    fftw_plan pc = fftw_plan_dft_c2r_1d(n, fb.data(), c.data(), FFTW_ESTIMATE);
    fftw_execute(pc);
    fftw_destroy_plan(pa);
    fftw_destroy_plan(pb);
    fftw_destroy_plan(pc);
    r.measured = static_cast<int>(std::max_element(c.begin(), c.begin() + 6001) - c.begin());
    return r;
}

// Runs the input through a new pair (open_pair) and measures it (run_pair).
result measure(const std::vector<float>& speech48, int talker_rate, int frames, const switches& s) {
    qvn_handle h = open_pair(talker_rate, frames, s);
    if (!h) return result{};
    const result r = run_pair(h, speech48, talker_rate, frames, s);
    qvn_destroy_library(h);
    return r;
}

struct rate_case {
    int frames;
    int talker_rate;
};

TEST(ProcessingDelay, ReportedDelayIsTheDelayTheSpeechTakes) {
    const std::vector<float> raw = read_speech("/usr/share/sounds/alsa/Front_Center.wav");
    ASSERT_GT(raw.size(), 48000u);
    // One second is plenty for the correlation.
    const std::vector<float> speech48(raw.begin(), raw.begin() + 48000);
    // A talker below 48 kHz gets speech without content above its band, so
    // its own resampler passes what the reference holds.
    const std::vector<float> speech16 = low_pass(speech48, 0.30);
    const std::vector<float> speech24 = low_pass(speech48, 0.45);
    const rate_case cases[] = {{480, 48000}, {480, 16000}, {512, 48000},
                               {960, 16000}, {1024, 48000}, {1024, 24000}};
    const std::vector<float> clicks48 = clicks(1.0);
    const std::vector<float> clicks16 = clicks(0.30);
    const std::vector<float> clicks24 = clicks(0.45);
    for (const rate_case& c : cases) {
        for (const switches& s : SWITCHES) {
            const std::vector<float>& input =
                s.clicks ? (c.talker_rate == 48000 ? clicks48 : c.talker_rate == 16000 ? clicks16 : clicks24)
                         : (c.talker_rate == 48000 ? speech48 : c.talker_rate == 16000 ? speech16 : speech24);
            const result r = measure(input, c.talker_rate, c.frames, s);
            // In 3D the arrival is read from the full-band responses; a click
            // band-limited for a slower talker peaks within a sample of it.
            const int tolerance = s.spatial && c.talker_rate != 48000 ? 1 : 0;
            EXPECT_NEAR(r.reported, r.measured, tolerance)
                << s.name << ", frames " << c.frames << ", talker at " << c.talker_rate << " Hz";
        }
    }
}

// The delay follows the listener's direction to the talker in 3D: a talker
// to the side reaches the nearer ear sooner than one straight ahead.
TEST(ProcessingDelay, FollowsTheTalkersDirectionIn3D) {
    qvn_enable_logging(false);
    qvn_error_code code = QVN_ERROR_NONE;
    qvn_handle h = qvn_initialize_library(nullptr, nullptr, &code, {48000, 480, 2, false, 1});
    qvn_enable_logging(true);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qvn_create_room(h, ROOM), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_add_participant(h, ROOM, TALKER, "talker", {48000, 1, QVN_PARTICIPANT_SOURCE_ONLY}), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_add_participant(h, ROOM, LISTENER, "listener", {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY}),
              QVN_ERROR_NONE);
    ASSERT_EQ(qvn_set_all_participants_state(h, ROOM, QVN_CONTROL_MIXING_3D_ENABLE, 1), QVN_ERROR_NONE);
    int ahead = 0, side = 0;
    ASSERT_EQ(qvn_set_participant_position(h, ROOM, TALKER, {0, 0, 100}, {0, 0}), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_get_processing_delay(h, ROOM, TALKER, LISTENER, &ahead), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_set_participant_position(h, ROOM, TALKER, {100, 0, 0}, {0, 0}), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_get_processing_delay(h, ROOM, TALKER, LISTENER, &side), QVN_ERROR_NONE);
    EXPECT_LT(side, ahead);
    EXPECT_GT(side, 480);
    qvn_destroy_library(h);
}

// Head-related tables installed through the interface are the ones the 3D
// renderer and the delay query use: responses that are an impulse at tap 100
// put the talker 100 samples after the renderer's block.
TEST(ProcessingDelay, ReplacedHeadRelatedTablesMoveThe3DDelay) {
    constexpr int TAPS = 512;
    std::vector<float> table(static_cast<size_t>(672 * TAPS), 0.0f);
    for (int r = 0; r < 672; ++r) table[static_cast<size_t>(r * TAPS + 100)] = 0.5f;
    struct restore {
        ~restore() {
            qvn_set_table_override(QVN_TABLE_HRIR_LEFT, nullptr, 0, 0);
            qvn_set_table_override(QVN_TABLE_HRIR_RIGHT, nullptr, 0, 0);
        }
    } restore_afterwards;
    ASSERT_EQ(qvn_set_table_override(QVN_TABLE_HRIR_LEFT, table.data(), 672, TAPS), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_set_table_override(QVN_TABLE_HRIR_RIGHT, table.data(), 672, TAPS), QVN_ERROR_NONE);
    const switches spatial{"3D", true, 0, 0, 0, 0, 1, 0, 0};
    const result r = measure(clicks(1.0), 48000, 480, spatial);
    EXPECT_EQ(r.reported, 480 + 100 + 9);
    EXPECT_EQ(r.measured, r.reported);
}

// Puts the built-in head-related tables back when it goes out of scope.
struct restore_head_related_tables {
    ~restore_head_related_tables() {
        qvn_set_table_override(QVN_TABLE_HRIR_LEFT, nullptr, 0, 0);
        qvn_set_table_override(QVN_TABLE_HRIR_RIGHT, nullptr, 0, 0);
    }
};

// Each library instance renders with the head-related responses installed
// when it was made, and its delay query reads those same responses: one
// made before a replacement keeps the built-in delay, one made after
// reports the replacement's, and each report is the delay of its audio. The
// replacement is host memory, freed once it is restored and its instance
// is gone; the earlier instance still answers (and the sanitizer build
// would see a read of the freed table).
TEST(ProcessingDelay, FollowsTheResponsesEachInstanceRendersWith) {
    constexpr int TAPS = 512;
    constexpr int ARRIVAL = 300;
    const switches spatial{"3D", true, 0, 0, 0, 0, 1, 0, 0};
    const std::vector<float> input = clicks(1.0);
    restore_head_related_tables restore_afterwards;
    qvn_handle before = open_pair(48000, 480, spatial);
    ASSERT_NE(before, nullptr);
    const result built_in = run_pair(before, input, 48000, 480, spatial);
    EXPECT_EQ(built_in.reported, built_in.measured);
    ASSERT_NE(built_in.reported, 480 + ARRIVAL + 9);

    std::unique_ptr<float[]> table(new float[static_cast<size_t>(672 * TAPS)]());
    for (int r = 0; r < 672; ++r) table[static_cast<size_t>(r * TAPS + ARRIVAL)] = 0.5f;
    ASSERT_EQ(qvn_set_table_override(QVN_TABLE_HRIR_LEFT, table.get(), 672, TAPS), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_set_table_override(QVN_TABLE_HRIR_RIGHT, table.get(), 672, TAPS), QVN_ERROR_NONE);
    qvn_handle after = open_pair(48000, 480, spatial);
    ASSERT_NE(after, nullptr);
    const result replaced = run_pair(after, input, 48000, 480, spatial);
    EXPECT_EQ(replaced.reported, 480 + ARRIVAL + 9);
    EXPECT_EQ(replaced.measured, replaced.reported);
    const result kept = run_pair(before, input, 48000, 480, spatial);
    EXPECT_EQ(kept.reported, built_in.reported);
    EXPECT_EQ(kept.measured, kept.reported);

    ASSERT_EQ(qvn_set_table_override(QVN_TABLE_HRIR_LEFT, nullptr, 0, 0), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_set_table_override(QVN_TABLE_HRIR_RIGHT, nullptr, 0, 0), QVN_ERROR_NONE);
    qvn_destroy_library(after);
    table.reset();
    const result restored = run_pair(before, input, 48000, 480, spatial);
    EXPECT_EQ(restored.reported, built_in.reported);
    EXPECT_EQ(restored.measured, restored.reported);
    qvn_destroy_library(before);
}

// The renderer leaves out neighbours lighter than its threshold, and so does
// the delay query: a row that only such a neighbour brings, with a spike
// far louder than the rest at a later tap, moves neither the audio nor the
// report.
TEST(ProcessingDelay, LeavesOutTheNeighboursTheRendererLeavesOut) {
    constexpr int TAPS = 512;
    constexpr int ARRIVAL = 100;
    constexpr int SPIKE = 300;
    const switches spatial{"3D", true, 0, 0, 0, 0, 1, 0, 0};
    // A talker position whose direction has a neighbour of weight between 0
    // and the renderer's threshold (0.01); the reverb control is off, so the
    // renderer takes the dry distance.
    qvn_handle probe = open_pair(48000, 480, spatial);
    ASSERT_NE(probe, nullptr);
    qvn_position position{0, 0, 1000};
    int light_row = -1;
    float light_weight = 0.0f;
    for (int x = 10; x < 400 && light_row < 0; x += 7) {
        for (int y = 5; y < 150 && light_row < 0; y += 5) {
            position = {x, y, 1000};
            ASSERT_EQ(qvn_set_participant_position(probe, ROOM, TALKER, position, {0, 0}), QVN_ERROR_NONE);
            int azimuth = 0, elevation = 0, distance = 0;
            ASSERT_EQ(qvn_get_participant_spherical(probe, ROOM, LISTENER, TALKER, &azimuth, &elevation, &distance),
                      QVN_ERROR_NONE);
            const qvn_hrir_neighbours near = qvn_hrir_neighbours_of(azimuth, elevation, QVN_HRIR_DRY_DISTANCE);
            for (int k = 0; k < 8; ++k) {
                if (near.weights[k] > 0.005f && near.weights[k] < 0.01f) {
                    light_row = near.indices[k];
                    light_weight = near.weights[k];
                }
            }
        }
    }
    qvn_destroy_library(probe);
    ASSERT_GE(light_row, 0);

    // Every row arrives at tap 100; the light row also carries a spike that,
    // even at its weight, would outweigh everything else.
    std::vector<float> table(static_cast<size_t>(672 * TAPS), 0.0f);
    for (int r = 0; r < 672; ++r) table[static_cast<size_t>(r * TAPS + ARRIVAL)] = 0.5f;
    table[static_cast<size_t>(light_row * TAPS + SPIKE)] = 200.0f;
    ASSERT_GT(light_weight * 200.0f, 1.0f);
    restore_head_related_tables restore_afterwards;
    ASSERT_EQ(qvn_set_table_override(QVN_TABLE_HRIR_LEFT, table.data(), 672, TAPS), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_set_table_override(QVN_TABLE_HRIR_RIGHT, table.data(), 672, TAPS), QVN_ERROR_NONE);
    qvn_handle h = open_pair(48000, 480, spatial);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qvn_set_all_participants_state(h, ROOM, QVN_CONTROL_MIXING_3D_REVERB_ENABLE, 0), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_set_participant_position(h, ROOM, TALKER, position, {0, 0}), QVN_ERROR_NONE);
    const result r = run_pair(h, clicks(1.0), 48000, 480, spatial);
    qvn_destroy_library(h);
    EXPECT_EQ(r.measured, 480 + ARRIVAL + 9);
    EXPECT_EQ(r.reported, r.measured);
}

// Tables of the wrong shape or with values that are not finite are refused
// and change nothing; NULL restores the built-in table.
TEST(TableOverride, RefusesTablesThatDoNotFit) {
    std::vector<float> values(672 * 2048, 0.0f);
    std::vector<float> bad(1024, 0.0f);
    bad[700] = std::nanf("");
    const struct {
        int table;
        const float* values;
        int rows, columns;
        qvn_error_code expected;
    } cases[] = {
        {7, values.data(), 1, 1024, QVN_ERROR_INVALID_VALUE},
        {-1, values.data(), 1, 1024, QVN_ERROR_INVALID_VALUE},
        {QVN_TABLE_HRIR_LEFT, values.data(), 671, 512, QVN_ERROR_DATA_LENGTH},
        {QVN_TABLE_HRIR_RIGHT, values.data(), 672, 0, QVN_ERROR_DATA_LENGTH},
        {QVN_TABLE_SPEAKER_LEFT_TO_RIGHT, values.data(), 89, 2048, QVN_ERROR_DATA_LENGTH},
        {QVN_TABLE_EQ_TARGET, values.data(), 1, 1023, QVN_ERROR_DATA_LENGTH},
        {QVN_TABLE_EQ_TARGET, values.data(), 2, 512, QVN_ERROR_DATA_LENGTH},
        {QVN_TABLE_EQ_TARGET, bad.data(), 1, 1024, QVN_ERROR_INVALID_VALUE},
    };
    qvn_enable_logging(false);
    for (const auto& c : cases) {
        EXPECT_EQ(qvn_set_table_override(static_cast<qvn_table_id>(c.table), c.values, c.rows, c.columns), c.expected)
            << c.table << " " << c.rows << " x " << c.columns;
    }
    qvn_enable_logging(true);
    for (int id = 0; id < 7; ++id)
        EXPECT_EQ(quorvane_get_table(static_cast<quorvane_table_id>(id)).serial, 0u) << id;

    ASSERT_EQ(qvn_set_table_override(QVN_TABLE_SPEAKER_RIGHT_TO_LEFT, values.data(), 90, 2048), QVN_ERROR_NONE);
    EXPECT_EQ(quorvane_get_table(quorvane_table_id::rtol_speaker_irs).values, values.data());
    ASSERT_EQ(qvn_set_table_override(QVN_TABLE_SPEAKER_RIGHT_TO_LEFT, nullptr, 0, 0), QVN_ERROR_NONE);
    EXPECT_EQ(quorvane_get_table(quorvane_table_id::rtol_speaker_irs).serial, 0u);
}

TEST(ProcessingDelay, RefusesWhatHasNoDelay) {
    qvn_enable_logging(false);
    qvn_error_code code = QVN_ERROR_NONE;
    qvn_handle h = qvn_initialize_library(nullptr, nullptr, &code, {16000, 160, 1, false, 1});
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qvn_create_room(h, ROOM), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_add_participant(h, ROOM, 1, "source", {16000, 1, QVN_PARTICIPANT_SOURCE_ONLY}), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_add_participant(h, ROOM, 2, "listener", {16000, 1, QVN_PARTICIPANT_LISTENER_ONLY}), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_add_participant(h, ROOM, 3, "regular", {16000, 1, QVN_PARTICIPANT_REGULAR}), QVN_ERROR_NONE);
    struct {
        qvn_handle handle;
        int room, talker, listener;
        bool out;
        qvn_error_code expected;
    } cases[] = {
        {nullptr, ROOM, 1, 2, true, QVN_ERROR_HANDLE_NULL},
        {h, ROOM, 1, 2, false, QVN_ERROR_DATA_NULL},
        {h, 7, 1, 2, true, QVN_ERROR_INVALID_ROOM_ID},
        {h, ROOM, 9, 2, true, QVN_ERROR_INVALID_PARTICIPANT_ID},
        {h, ROOM, 1, 9, true, QVN_ERROR_INVALID_PARTICIPANT_ID},
        {h, ROOM, 3, 3, true, QVN_ERROR_INVALID_PARTICIPANT_ID},
        {h, ROOM, 2, 3, true, QVN_ERROR_PARTICIPANT_TYPE},  // a listener-only talker
        {h, ROOM, 3, 1, true, QVN_ERROR_PARTICIPANT_TYPE},  // a source-only listener
    };
    for (const auto& c : cases) {
        int delay = 12345;
        EXPECT_EQ(qvn_get_processing_delay(c.handle, c.room, c.talker, c.listener, c.out ? &delay : nullptr),
                  c.expected)
            << c.talker << " -> " << c.listener;
        if (c.out) {
            EXPECT_EQ(delay, 0);
        }
    }
    // Valid pairs, in a library at 16 kHz: the input resampler (128 samples
    // at 16 kHz, 384 at 48 kHz), the limiter's look-ahead (9 samples at
    // 48 kHz) and the output resampler (128 samples at 48 kHz): 521 samples
    // at 48 kHz, 173.7 at 16 kHz.
    int delay = -1;
    EXPECT_EQ(qvn_get_processing_delay(h, ROOM, 1, 2, &delay), QVN_ERROR_NONE);
    EXPECT_EQ(delay, 174);
    EXPECT_EQ(qvn_get_processing_delay(h, ROOM, 3, 2, &delay), QVN_ERROR_NONE);
    EXPECT_EQ(delay, 174);
    qvn_enable_logging(true);
    qvn_destroy_library(h);
}

}  // namespace
