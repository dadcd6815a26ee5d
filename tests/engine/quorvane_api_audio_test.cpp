// Audio paths through the flat interface: formats, layouts, gains, routing,
// resampling and the absence of allocation on the audio path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/quorvane.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/conference.h"
#include "tests/support/log_capture.h"

using qvn_test::conference;
using qvn_test::MONO_48K;

namespace {
constexpr float SENTINEL = 12345.0f;
constexpr float MONO_GAIN = 0.70710677f;

std::vector<float> ramp(int n, float scale = 1.0f / 1024) {
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = scale * static_cast<float>((i % 97) - 48);
    return x;
}
}  // namespace

TEST(Audio, BypassedListenerHearsAMonoTalkerAtMinusThreeDecibelsBitExactly) {
    conference c;
    c.room(1);
    c.join(1, 1);
    c.join(1, 2);
    c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
    const std::vector<float> in = ramp(480);
    std::vector<float> out(960, SENTINEL);
    ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 1, in.data(), 480), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 2, out.data()), QVN_ERROR_NONE);
    for (int i = 0; i < 480; ++i) {
        ASSERT_EQ(out[static_cast<size_t>(i)], in[static_cast<size_t>(i)] * MONO_GAIN) << i;
        ASSERT_EQ(out[static_cast<size_t>(480 + i)], in[static_cast<size_t>(i)] * MONO_GAIN) << i;
    }
}

TEST(Audio, NoDeliveredAudioGivesZerosAndItsCode) {
    conference c;
    c.room(1);
    c.join(1, 1);
    c.join(1, 2);
    std::vector<float> out(960, SENTINEL);
    std::vector<short> shorts(960, 99);
    std::vector<double> doubles(960, 9.0);
    log_capture log(QVN_LOG_DEBUG);
    EXPECT_EQ(qvn_output_audio_float(c.handle, 1, 2, out.data()), QVN_ERROR_NO_INPUT_AUDIO);
    EXPECT_EQ(qvn_output_audio_short(c.handle, 1, 2, shorts.data()), QVN_ERROR_NO_INPUT_AUDIO);
    EXPECT_EQ(qvn_output_audio_double(c.handle, 1, 2, doubles.data()), QVN_ERROR_NO_INPUT_AUDIO);
    for (int i = 0; i < 960; ++i) {
        ASSERT_EQ(out[static_cast<size_t>(i)], 0.0f);
        ASSERT_EQ(shorts[static_cast<size_t>(i)], 0);
        ASSERT_EQ(doubles[static_cast<size_t>(i)], 0.0);
    }
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].first, QVN_LOG_DEBUG);
    EXPECT_EQ(lines[0].second, "There was no input audio for this participant 2 to process");
}

TEST(Audio, OutputFormatsAndLayouts) {
    // A constant talker level of 0.5 heard at -3 dB through bypass: every
    // sample 0.5 * 0.70710677.
    struct layout_case {
        int channels;
        bool interleaved;
    };
    for (const layout_case lc : {layout_case{2, false}, layout_case{2, true}, layout_case{1, false}}) {
        SCOPED_TRACE(testing::Message() << lc.channels << (lc.interleaved ? " interleaved" : " planar"));
        conference c({48000, 480, lc.channels, lc.interleaved, 1});
        c.room(1);
        c.join(1, 1, {48000, 2, QVN_PARTICIPANT_SOURCE_ONLY});
        c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
        c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
        // Stereo talker: left 0.5, right -0.25 (planar or interleaved like the library).
        std::vector<short> in(960);
        for (int i = 0; i < 480; ++i) {
            const size_t left = lc.interleaved ? static_cast<size_t>(2 * i) : static_cast<size_t>(i);
            const size_t right = lc.interleaved ? static_cast<size_t>(2 * i + 1) : static_cast<size_t>(480 + i);
            in[left] = 16384;
            in[right] = -8192;
        }
        const int n = 480 * lc.channels;
        for (int format = 0; format < 3; ++format) {
            ASSERT_EQ(qvn_input_audio_short(c.handle, 1, 1, in.data(), 480), QVN_ERROR_NONE);
            std::vector<short> s(static_cast<size_t>(n), 7);
            std::vector<float> f(static_cast<size_t>(n), SENTINEL);
            std::vector<double> d(static_cast<size_t>(n), SENTINEL);
            std::vector<double> got(static_cast<size_t>(n));
            if (format == 0) {
                ASSERT_EQ(qvn_output_audio_short(c.handle, 1, 2, s.data()), QVN_ERROR_NONE);
                for (int i = 0; i < n; ++i) got[static_cast<size_t>(i)] = s[static_cast<size_t>(i)] / 32768.0;
            } else if (format == 1) {
                ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 2, f.data()), QVN_ERROR_NONE);
                for (int i = 0; i < n; ++i) got[static_cast<size_t>(i)] = f[static_cast<size_t>(i)];
            } else {
                ASSERT_EQ(qvn_output_audio_double(c.handle, 1, 2, d.data()), QVN_ERROR_NONE);
                got.assign(d.begin(), d.end());
            }
            // A two-channel talker keeps its channels in the plain mix.
            const double left = 0.5, right = -0.25;
            for (int i = 0; i < 480; ++i) {
                if (lc.channels == 1) {
                    ASSERT_NEAR(got[static_cast<size_t>(i)], (left + right) * MONO_GAIN, 1e-4) << format;
                } else {
                    const size_t l = lc.interleaved ? static_cast<size_t>(2 * i) : static_cast<size_t>(i);
                    const size_t r = lc.interleaved ? static_cast<size_t>(2 * i + 1) : static_cast<size_t>(480 + i);
                    ASSERT_NEAR(got[l], left, 1e-4) << format;
                    ASSERT_NEAR(got[r], right, 1e-4) << format;
                }
            }
        }
    }
}

TEST(Audio, ShortOutputRoundsPlanarAndTruncatesInterleaved) {
    // 1.5 / 32768 after the mix: planar rounds half to even (2), interleaved
    // truncates (1).
    for (bool interleaved : {false, true}) {
        conference c({48000, 480, 2, interleaved, 1});
        c.room(1);
        c.join(1, 1, {48000, 2, QVN_PARTICIPANT_SOURCE_ONLY});
        c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
        c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
        std::vector<float> in(960, 1.5f / 32768.0f);
        ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 1, in.data(), 480), QVN_ERROR_NONE);
        std::vector<short> out(960);
        ASSERT_EQ(qvn_output_audio_short(c.handle, 1, 2, out.data()), QVN_ERROR_NONE);
        EXPECT_EQ(out[0], interleaved ? 1 : 2);
        EXPECT_EQ(out[959], interleaved ? 1 : 2);
    }
}

TEST(Audio, StereoTalkerIsFoldedWhenItsSpatialControlIsOn) {
    conference c;
    c.room(1);
    c.join(1, 1, {48000, 2, QVN_PARTICIPANT_SOURCE_ONLY});
    c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
    c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
    c.set(1, 1, QVN_CONTROL_MIXING_3D_ENABLE, 1);
    std::vector<float> in(960);
    for (int i = 0; i < 480; ++i) {
        in[static_cast<size_t>(i)] = 0.5f;
        in[static_cast<size_t>(480 + i)] = 0.1f;
    }
    std::vector<float> out(960);
    ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 1, in.data(), 480), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 2, out.data()), QVN_ERROR_NONE);
    EXPECT_FLOAT_EQ(out[10], 0.3f);
    EXPECT_FLOAT_EQ(out[490], 0.3f);
}

TEST(Audio, WhisperMuteMasterGainAndFlush) {
    conference c;
    c.room(1);
    c.join(1, 1, {48000, 1, QVN_PARTICIPANT_SOURCE_ONLY});
    c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
    c.join(1, 3, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
    c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
    c.set(1, 3, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
    const std::vector<float> in(480, 0.5f);
    std::vector<float> out(960);
    auto level = [&](int listener) {
        out.assign(960, SENTINEL);
        const qvn_error_code code = qvn_output_audio_float(c.handle, 1, listener, out.data());
        // Past the limiter's 9-frame look-ahead, which delays listeners with
        // bypass off.
        return code == QVN_ERROR_NONE ? out[20] : (code == QVN_ERROR_NO_INPUT_AUDIO ? 0.0f : -1.0f);
    };
    // A listener in a whisper room hears the main room at a quarter.
    c.set(1, 2, QVN_CONTROL_WHISPER_ROOM, 4);
    qvn_input_audio_float(c.handle, 1, 1, in.data(), 480);
    EXPECT_FLOAT_EQ(level(2), 0.5f * 0.25f * MONO_GAIN);
    EXPECT_FLOAT_EQ(level(3), 0.5f * MONO_GAIN);
    // A talker in the whisper room reaches only its members.
    c.set(1, 1, QVN_CONTROL_WHISPER_ROOM, 4);
    qvn_input_audio_float(c.handle, 1, 1, in.data(), 480);
    EXPECT_FLOAT_EQ(level(2), 0.5f * MONO_GAIN);
    EXPECT_EQ(level(3), 0.0f);
    c.set(1, 1, QVN_CONTROL_WHISPER_ROOM, 0);
    c.set(1, 2, QVN_CONTROL_WHISPER_ROOM, 0);
    // Mute: the call succeeds, nothing arrives.
    c.set(1, 1, QVN_CONTROL_MUTE_ENABLE, 1);
    EXPECT_EQ(qvn_input_audio_float(c.handle, 1, 1, in.data(), 480), QVN_ERROR_NONE);
    EXPECT_EQ(level(2), 0.0f);
    c.set(1, 1, QVN_CONTROL_MUTE_ENABLE, 0);
    // Master gain acts when bypass is off (the limiter passes this level unchanged).
    c.set(1, 3, QVN_CONTROL_STEREO_BYPASS_ENABLE, 0);
    c.set(1, 3, QVN_CONTROL_MASTER_GAIN, 50);
    qvn_input_audio_float(c.handle, 1, 1, in.data(), 480);
    EXPECT_NEAR(level(3), 0.25f * MONO_GAIN, 1e-3);
    // Flush drops what waits for every listener.
    qvn_input_audio_float(c.handle, 1, 1, in.data(), 480);
    qvn_input_audio_float(c.handle, 1, 1, in.data(), 480);
    ASSERT_EQ(qvn_flush_data(c.handle, 1, 1), QVN_ERROR_NONE);
    EXPECT_EQ(level(2), 0.0f);
    EXPECT_EQ(level(3), 0.0f);
}

TEST(Audio, NonFiniteInputSamplesBecomeSilence) {
    conference c;
    c.room(1);
    c.join(1, 1);
    c.join(1, 2);
    c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
    std::vector<double> in(480, 0.25);
    in[3] = std::numeric_limits<double>::quiet_NaN();
    in[4] = std::numeric_limits<double>::infinity();
    in[5] = -std::numeric_limits<double>::infinity();
    ASSERT_EQ(qvn_input_audio_double(c.handle, 1, 1, in.data(), 480), QVN_ERROR_NONE);
    std::vector<float> out(960);
    ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 2, out.data()), QVN_ERROR_NONE);
    for (int i : {3, 4, 5}) EXPECT_EQ(out[static_cast<size_t>(i)], 0.0f);
    EXPECT_FLOAT_EQ(out[6], 0.25f * MONO_GAIN);
}

TEST(Audio, ResamplingBothWaysKeepsAToneAtTheFilterGainAndDelay) {
    // 16 kHz library, 16 kHz talker: up to 48 kHz and back down. Each
    // resampler passes a 1 kHz tone at 0.98 and delays it by 128 samples at
    // its input rate: 128 / 16000 + 128 / 48000 = 10.667 ms.
    conference c({16000, 160, 1, false, 1});
    c.room(1);
    c.join(1, 1, {16000, 1, QVN_PARTICIPANT_SOURCE_ONLY});
    c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
    c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
    const int blocks = 60;
    std::vector<float> heard;
    for (int b = 0; b < blocks; ++b) {
        const std::vector<float> in = qvn_test::sine(160, 1000.0, 16000.0, 0.5f, b * 160);
        ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 1, in.data(), 160), QVN_ERROR_NONE);
        std::vector<float> out(160);
        ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 2, out.data()), QVN_ERROR_NONE);
        heard.insert(heard.end(), out.begin(), out.end());
    }
    // Mono output of a mono talker: 0.70710677 twice (stereo spread, fold).
    const double gain = 0.98 * 0.98 * MONO_GAIN * MONO_GAIN * 2.0;
    const double delay = 16000.0 * (128.0 / 16000.0 + 128.0 / 48000.0);  // 170.67 samples
    double error = 0, energy = 0;
    for (int i = 2000; i < static_cast<int>(heard.size()); ++i) {
        const double expected = gain * 0.5 * std::sin(2.0 * M_PI * 1000.0 * (i - delay) / 16000.0);
        error += (heard[static_cast<size_t>(i)] - expected) * (heard[static_cast<size_t>(i)] - expected);
        energy += expected * expected;
    }
    EXPECT_LT(10.0 * std::log10(error / energy), -40.0);
}

TEST(Audio, SteadyStateAudioCallsAllocateNothing) {
    if (!qvn_test::counting_works()) GTEST_SKIP() << "allocation counting is not in effect in this build";
    conference c({24000, 240, 2, true, 1});
    c.room(1);
    for (int id = 1; id <= 4; ++id) c.join(1, id, {id % 2 ? 48000 : 16000, id % 2 ? 1 : 2, QVN_PARTICIPANT_REGULAR});
    c.set(1, 1, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
    std::vector<float> in48(480, 0.1f), in16(320, 0.1f);
    std::vector<short> out(480);
    auto period = [&] {
        for (int id = 1; id <= 4; ++id) {
            if (id % 2)
                qvn_input_audio_float(c.handle, 1, id, in48.data(), 480);
            else
                qvn_input_audio_float(c.handle, 1, id, in16.data(), 160);
        }
        for (int id = 1; id <= 4; ++id) qvn_output_audio_short(c.handle, 1, id, out.data());
    };
    for (int i = 0; i < 20; ++i) period();
    long allocations = 0;
    {
        qvn_test::allocation_window window;
        for (int i = 0; i < 50; ++i) period();
        c.set(1, 2, QVN_CONTROL_MASTER_GAIN, 70);
        for (int i = 0; i < 50; ++i) period();
        // Noise suppression switched on, to the other level and off: each
        // change fades between the two paths in memory held since creation.
        const std::pair<qvn_audio_control, int> changes[] = {
            {QVN_CONTROL_ANC_ENABLE, 1}, {QVN_CONTROL_ANC_HIGH, 0}, {QVN_CONTROL_ANC_ENABLE, 0}};
        for (const auto& [control, value] : changes) {
            for (int id : {2, 3}) c.set(1, id, control, value);
            for (int i = 0; i < 5; ++i) period();
        }
        allocations = window.count();
    }
    EXPECT_EQ(allocations, 0);
}

TEST(Audio, ReturningToLoudspeakersReplaysNothingFromBefore) {
    // Listener 2 uses loudspeakers, then headphones, then loudspeakers
    // again; listener 3 uses headphones until that last switch. From the
    // switch on both must hear exactly the same.
    conference c;
    c.room(1);
    c.join(1, 1, {48000, 1, QVN_PARTICIPANT_SOURCE_ONLY});
    c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
    c.join(1, 3, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
    c.set(1, 2, QVN_CONTROL_DEVICE, QVN_DEVICE_SPEAKER);
    std::vector<float> a(960), b(960);
    auto period = [&](int block) {
        const std::vector<float> in = qvn_test::sine(480, 440.0 + 37.0 * (block % 5), 48000.0, 0.2f, block * 480);
        ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 1, in.data(), 480), QVN_ERROR_NONE);
        ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 2, a.data()), QVN_ERROR_NONE);
        ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 3, b.data()), QVN_ERROR_NONE);
    };
    int block = 0;
    for (; block < 12; ++block) period(block);
    c.set(1, 2, QVN_CONTROL_DEVICE, QVN_DEVICE_HEADPHONE);
    for (; block < 16; ++block) period(block);
    c.set(1, 2, QVN_CONTROL_DEVICE, QVN_DEVICE_SPEAKER);
    c.set(1, 3, QVN_CONTROL_DEVICE, QVN_DEVICE_SPEAKER);
    for (; block < 24; ++block) {
        period(block);
        for (int i = 0; i < 960; ++i) ASSERT_EQ(a[static_cast<size_t>(i)], b[static_cast<size_t>(i)]) << block << " " << i;
    }
}

namespace {
// A constant block whose value names block k exactly (k / 1024).
std::vector<float> numbered_block(int k) { return std::vector<float>(480, static_cast<float>(k + 1) / 1024.0f); }

// The block number a bypassed listener's output carries, -1 for silence (no
// delivery) and -2 for anything that is not one whole numbered block.
int heard_block(qvn_handle handle, int listener) {
    std::vector<float> out(960, SENTINEL);
    const qvn_error_code code = qvn_output_audio_float(handle, 1, listener, out.data());
    if (code == QVN_ERROR_NO_INPUT_AUDIO) return -1;
    if (code != QVN_ERROR_NONE) return -2;
    const float value = out[0] / MONO_GAIN;
    const int k = static_cast<int>(std::lround(value * 1024.0f)) - 1;
    for (float v : out)
        if (v != numbered_block(k)[0] * MONO_GAIN) return -2;
    return k;
}
}  // namespace

TEST(Audio, AListenerThatStopsReadingKeepsTheNewestFiftyBlocksAndNeverAnOverwrittenOne) {
    conference c;
    c.room(1);
    c.join(1, 1, {48000, 1, QVN_PARTICIPANT_SOURCE_ONLY});
    c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
    c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
    // Twice around the talker's 64-slot ring while the listener reads nothing.
    const int sent = 130;
    {
        log_capture log;
        for (int k = 0; k < sent; ++k)
            ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 1, numbered_block(k).data(), 480), QVN_ERROR_NONE);
        const std::vector<std::string> warnings = log.texts(QVN_LOG_WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0],
                  "Participant 1 delivers audio faster than a listener reads it: 50 blocks are waiting, so the "
                  "oldest are dropped");
    }
    // The newest 50, oldest first, each exactly as sent; then nothing.
    for (int k = sent - 50; k < sent; ++k) ASSERT_EQ(heard_block(c.handle, 2), k);
    EXPECT_EQ(heard_block(c.handle, 2), -1);

    // Blocks left queued while the talker goes on without delivering to this
    // listener (a whisper room it is not in): once the talker's ring comes
    // round to their slots, or to the slot of the block before them (which a
    // listener in 3D reads with them), they are dropped, not read back as
    // newer audio or rendered while the talker writes.
    for (int k = 0; k < 5; ++k) qvn_input_audio_float(c.handle, 1, 1, numbered_block(1000 + k).data(), 480);
    c.set(1, 1, QVN_CONTROL_WHISPER_ROOM, 4);
    // 60 more writes: the next write (64 slots) takes the slot of 1001, the
    // block before 1002.
    for (int k = 0; k < 60; ++k) qvn_input_audio_float(c.handle, 1, 1, numbered_block(2000 + k).data(), 480);
    for (int k = 1003; k < 1005; ++k) EXPECT_EQ(heard_block(c.handle, 2), k);
    EXPECT_EQ(heard_block(c.handle, 2), -1);

    // The same after a whole turn of the ring: everything queued is stale.
    c.set(1, 1, QVN_CONTROL_WHISPER_ROOM, 0);
    for (int k = 0; k < 5; ++k) qvn_input_audio_float(c.handle, 1, 1, numbered_block(3000 + k).data(), 480);
    c.set(1, 1, QVN_CONTROL_WHISPER_ROOM, 4);
    for (int k = 0; k < 200; ++k) qvn_input_audio_float(c.handle, 1, 1, numbered_block(4000 + k).data(), 480);
    EXPECT_EQ(heard_block(c.handle, 2), -1);
}

TEST(Audio, AControlRefusedForWantOfMemoryChangesNothing) {
    if (!qvn_test::counting_works()) GTEST_SKIP() << "the allocation hooks are not in effect";
    struct control_case {
        const char* what;
        qvn_audio_control control;
        int value;
    };
    const control_case cases[] = {
        {"3D renderer", QVN_CONTROL_MIXING_3D_ENABLE, 1},
        {"cross-talk canceller", QVN_CONTROL_DEVICE, QVN_DEVICE_SPEAKER},
        {"automatic equaliser", QVN_CONTROL_AUTO_EQ_ENABLE, 1},
    };
    for (const control_case& cc : cases) {
        SCOPED_TRACE(cc.what);
        // The same three-person room twice; only in `tried` does participant
        // 2 ask for the control while memory runs out.
        conference tried, untouched;
        for (conference* c : {&tried, &untouched}) {
            c->room(1);
            for (int id = 1; id <= 3; ++id) c->join(1, id);
        }
        auto period = [](conference& c, int k, std::vector<std::vector<float>>& outs) {
            outs.assign(3, std::vector<float>(960, SENTINEL));
            for (int id = 1; id <= 3; ++id) {
                std::vector<float> in = ramp(480, static_cast<float>(id + k % 5) / 4096);
                ASSERT_EQ(qvn_input_audio_float(c.handle, 1, id, in.data(), 480), QVN_ERROR_NONE);
            }
            for (int id = 1; id <= 3; ++id)
                ASSERT_EQ(qvn_output_audio_float(c.handle, 1, id, outs[static_cast<size_t>(id - 1)].data()),
                          QVN_ERROR_NONE);
        };
        std::vector<std::vector<float>> a, b;
        for (int k = 0; k < 3; ++k) {
            period(tried, k, a);
            period(untouched, k, b);
        }
        int before = -1, after = -1;
        ASSERT_EQ(qvn_get_participant_state(tried.handle, 1, 2, cc.control, &before), QVN_ERROR_NONE);
        {
            log_capture log;
            qvn_test::allocation_refusal refusal(1);
            EXPECT_EQ(qvn_set_participant_state(tried.handle, 1, 2, cc.control, cc.value), QVN_ERROR_INVALID_VALUE);
            EXPECT_EQ(refusal.made(), 1);
            const auto lines = log.take();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].first, QVN_LOG_ERROR);
            EXPECT_EQ(lines[0].second,
                      "Not enough memory for control " + std::to_string(static_cast<int>(cc.control)) +
                          " of participant 2");
        }
        ASSERT_EQ(qvn_get_participant_state(tried.handle, 1, 2, cc.control, &after), QVN_ERROR_NONE);
        EXPECT_EQ(after, before);
        // Everybody, participant 2 included, goes on exactly as in the room
        // where nothing was asked.
        for (int k = 3; k < 8; ++k) {
            period(tried, k, a);
            period(untouched, k, b);
            for (size_t p = 0; p < 3; ++p) ASSERT_EQ(a[p], b[p]) << "participant " << p + 1 << ", period " << k;
        }
        // Nothing half-built stays behind: with memory back, the control works.
        EXPECT_EQ(qvn_set_participant_state(tried.handle, 1, 2, cc.control, cc.value), QVN_ERROR_NONE);
        ASSERT_EQ(qvn_get_participant_state(tried.handle, 1, 2, cc.control, &after), QVN_ERROR_NONE);
        EXPECT_EQ(after, cc.value);
        period(tried, 8, a);
    }
}

// A stereo talker's input follows the interleaved flag like the outputs do:
// each channel, given in the layout the flag names, comes back on its own
// side in the same layout (bypass on, so nothing folds the channels).
TEST(Audio, StereoTalkerInputFollowsTheInterleavedFlag) {
    for (bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved);
        conference c({48000, 480, 2, interleaved, 1});
        c.room(1);
        c.join(1, 1, {48000, 2, QVN_PARTICIPANT_SOURCE_ONLY});
        c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
        c.set(1, 1, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
        c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
        std::vector<float> in(960);
        for (size_t i = 0; i < 480; ++i) {
            in[interleaved ? 2 * i : i] = 0.5f;
            in[interleaved ? 2 * i + 1 : 480 + i] = -0.25f;
        }
        std::vector<float> out(960);
        ASSERT_EQ(qvn_input_audio_float(c.handle, 1, 1, in.data(), 480), QVN_ERROR_NONE);
        ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 2, out.data()), QVN_ERROR_NONE);
        for (size_t i : {size_t{0}, size_t{17}, size_t{479}}) {
            EXPECT_FLOAT_EQ(out[interleaved ? 2 * i : i], 0.5f) << i;
            EXPECT_FLOAT_EQ(out[interleaved ? 2 * i + 1 : 480 + i], -0.25f) << i;
        }
    }
}
