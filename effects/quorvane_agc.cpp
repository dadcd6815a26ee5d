#include "effects/quorvane_agc.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "effects/quorvane_EQ.h"
#include "effects/quorvane_compressor.h"
#include "engine/circular_buffer.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {

constexpr int SAMPLE_RATE = 48000;            // Hz, the engine's internal rate
constexpr int BLOCK_LENGTH = 240;             // B in samples, 5 ms
constexpr int BLOCK_LENGTH_POWER_OF_2 = 256;  // B when block_frames is a power of two
constexpr int LEVEL_DELAY = 4;                // analysis blocks per chunk: the look-ahead
constexpr int LEVEL_FIFO_FRAMES = 8;

constexpr float SILENCE_DB = -180.0f;         // level of a block with nothing measurable
constexpr float TARGET_LOW_DB = -25.2f;       // target window of the speech level
constexpr float TARGET_HIGH_DB = -23.2f;
constexpr float TARGET_CENTRE_DB = -24.2f;    // also the speech level at start
constexpr float MAX_CORRECTION_DB = 35.0f;

constexpr float SPEECH_PROBABILITY = 0.85f;   // above: the speech level follows
constexpr float PAUSE_PROBABILITY = 0.025f;   // below: the block counts as a pause

// Smoothing of the speech level per analysis block.
constexpr float ALPHA_HOLD = 0.9999f;         // the audio ahead is much quieter
constexpr float ALPHA_ONSET = 0.2f;           // speech starting out of silence
constexpr float ALPHA_RISING = 0.97f;
constexpr float ALPHA_FALLING = 0.99f;
constexpr float HOLD_DROP_DB = 20.0f;         // "much quieter": D - L above this
constexpr float ONSET_SILENCE_DB = -60.0f;    // D below this is silence
constexpr float ONSET_JUMP_DB = 40.0f;        // and L - D above this an onset

// Pause handling, in analysis blocks (2.5 ms each at B = 240).
constexpr float PAUSE_FULL_BLOCKS = 16.0f;    // correction kept whole
constexpr float PAUSE_FADE_BLOCKS = 50.0f;    // faded out by 2% per block until here
constexpr double PAUSE_FADE_PER_BLOCK = 0.02;
constexpr float PAUSE_RESET_BLOCKS = 100.0f;  // then a boosting speech level is forgotten
constexpr float PAUSE_LONG_COUNT = 500.0f;    // counter value parked at after a reset

// Equal-loudness weighting of ReplayGain at 48 kHz: its 10th-order
// Yule-Walker part, then its 150 Hz second-order Butterworth high-pass.
constexpr int YULE_COEFFICIENTS = 11;
constexpr float YULE_A[YULE_COEFFICIENTS] = {1.0f,        -3.8466461f, 7.8150167f,  -11.341703f,
                                             13.055042f,  -12.287599f, 9.4829378f,  -5.8725786f,
                                             2.7546587f,  -0.86984378f, 0.13919315f};
constexpr float YULE_B[YULE_COEFFICIENTS] = {
    0.038575996f,   -0.021603672f, -0.0012339532f, -0.000092916780f, -0.016552603f, 0.021615269f,
    -0.020740451f, 0.0059429808f,  0.0030642801f,  0.00012025322f,   0.0028846369f};
constexpr int BUTTER_COEFFICIENTS = 3;
constexpr float BUTTER_A[BUTTER_COEFFICIENTS] = {1.0f, -1.9722338f, 0.97261399f};
constexpr float BUTTER_B[BUTTER_COEFFICIENTS] = {0.9862119f, -1.9724238f, 0.9862119f};

}  // namespace

quorvane_agc::quorvane_agc(int num_channels_, int block_frames_)
    : block_frames(block_frames_),
      num_channels(num_channels_),
      block_length(check_power_of_2(block_frames_) ? BLOCK_LENGTH_POWER_OF_2 : BLOCK_LENGTH) {
    if (num_channels != 1 && num_channels != 2)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_NUM_CHANNELS,
                                 "Gain control: %d channels; must be 1 or 2", num_channels);
    const int chunk = 2 * block_length;
    if (block_frames < chunk || block_frames % chunk != 0)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_LENGTH,
                                 "Gain control: %d frames per block is not a whole number of %d-frame chunks",
                                 block_frames, chunk);
    const int B = block_length;
    const int h = B / 2;
    // Periodic Hann: the first B points of the symmetric window of B + 1,
    // so that w[k] + w[k + B/2] = 1 and the half-overlapped blocks add back
    // to the gain they carry.
    window = make_buffer(B + 1);
    qvn_set(window.get(), 1.0f, B + 1);
    qvn_hann_window_I(window.get(), B + 1);
    input_tail = make_buffer(h);
    output_tail = make_buffer(h);
    straddle_block = make_buffer(B);
    middle_block = make_buffer(B);
    output_buffer = make_buffer(chunk);
    weighted_block = make_buffer(B);
    for (std::unique_ptr<circular_buffer>& fifo : block_fifos) {
        // Holds one block of delay plus the block written before each read.
        fifo = std::make_unique<circular_buffer>(1, 2 * B);
        fifo->write_BLOCK(straddle_block.get(), B);  // one block of zeros: the first chunk comes out silent
    }
    level_fifo = std::make_unique<circular_buffer>(1, LEVEL_FIFO_FRAMES);
    const float zeros[LEVEL_DELAY] = {};
    level_fifo->write_BLOCK(zeros, LEVEL_DELAY);
    compressor = std::make_unique<quorvane_compressor>(SAMPLE_RATE, num_channels, block_frames);
    weighting_eq = std::make_unique<quorvane_EQ>();
    weighting_eq->add_filter(YULE_COEFFICIENTS, YULE_A, YULE_B);
    weighting_eq->add_filter(BUTTER_COEFFICIENTS, BUTTER_A, BUTTER_B);
}

quorvane_agc::~quorvane_agc() = default;

void quorvane_agc::process(float* block, float probability) noexcept {
    voice_probability = probability;
    const int chunk = 2 * block_length;
    for (int start = 0; start + chunk <= block_frames; start += chunk) process_agc_parsed(block + start, chunk);
    // The compressor fills the second channel from the first.
    compressor->process(block, block);
}

void quorvane_agc::process_agc_parsed(float* c, int length) noexcept {
    const int B = block_length;
    const int h = B / 2;
    qvn_copy(input_tail.get(), straddle_block.get(), h);
    qvn_copy(c, straddle_block.get() + h, h);
    qvn_copy(c + h, middle_block.get(), B);
    qvn_copy(c + length - h, input_tail.get(), h);

    // Time order: each gain is measured on its block, then scales the block
    // of the same stream one chunk earlier.
    single_agc_block(straddle_block.get(), 0);
    single_agc_block(c, 1);
    single_agc_block(middle_block.get(), 2);
    single_agc_block(c + B, 3);

    qvn_multiply_I(window.get(), straddle_block.get(), B);
    qvn_multiply_I(window.get(), c, B);
    qvn_multiply_I(window.get(), middle_block.get(), B);
    qvn_multiply_I(window.get(), c + B, B);

    // Overlap-add at a hop of B/2: straddle, c[0, B), middle, c[B, 2B) start
    // at 0, h, B and B + h; the previous chunk's last block ends in [0, h).
    float* out = output_buffer.get();
    qvn_add(output_tail.get(), straddle_block.get(), out, h);
    qvn_add(straddle_block.get() + h, c, out + h, h);
    qvn_add(middle_block.get(), c + h, out + B, h);
    qvn_add(middle_block.get() + h, c + B, out + B + h, h);
    qvn_copy(c + length - h, output_tail.get(), h);
    qvn_copy(out, c, length);
}

void quorvane_agc::single_agc_block(float* block, int stream) noexcept {
    const float gain = calculate_agc_gain_factor(block);
    circular_buffer* fifo = block_fifos[stream].get();
    fifo->write_BLOCK(block, block_length);
    fifo->read_BLOCK(block, block_length);
    qvn_multiplyC_I(block, gain, block_length);
}

float quorvane_agc::compute_loudness(const float* block) noexcept {
    weighting_eq->process(block, weighted_block.get(), block_length);
    qvn_sqr_I(weighted_block.get(), block_length);
    const float rms = std::sqrt(qvn_mean(weighted_block.get(), block_length));
    // Zero, and also NaN or infinity from samples that are not finite: a
    // corrupt block must not carry a NaN into the speech level for good.
    if (!(rms > 0.0f) || !std::isfinite(rms)) return SILENCE_DB;
    return 20.0f * std::log10(rms);
}

float quorvane_agc::calculate_agc_gain_factor(const float* block) noexcept {
    const float p = voice_probability;
    const float level = compute_loudness(block);
    const bool rising = level > previous_level;
    // The level of the analysis block one chunk back: the audio this
    // block's gain will scale.
    float delayed = 0.0f;
    level_fifo->write_BLOCK(&level, 1);
    level_fifo->read_BLOCK(&delayed, 1);
    previous_level = level;

    if (p > SPEECH_PROBABILITY) {
        float alpha;
        if (delayed - level > HOLD_DROP_DB)
            alpha = ALPHA_HOLD;
        else if (delayed < ONSET_SILENCE_DB && level - delayed > ONSET_JUMP_DB)
            alpha = ALPHA_ONSET;
        else
            alpha = rising ? ALPHA_RISING : ALPHA_FALLING;
        smoothed_level = alpha * smoothed_level + (1.0f - alpha) * level;
    }

    // Correction that brings the speech level to the nearer edge of the
    // target window.
    float correction = 0.0f;
    if (smoothed_level < TARGET_LOW_DB)
        correction = TARGET_LOW_DB - smoothed_level;
    else if (smoothed_level > TARGET_HIGH_DB)
        correction = TARGET_HIGH_DB - smoothed_level;

    if (p < PAUSE_PROBABILITY) {
        quiet_count += 1.0f;
        if (quiet_count > PAUSE_FADE_BLOCKS) {
            correction = 0.0f;
            if (quiet_count > PAUSE_RESET_BLOCKS) {
                // A long pause: a boost learnt on quiet speech is not kept
                // for whoever speaks next.
                if (smoothed_level < TARGET_LOW_DB) smoothed_level = TARGET_CENTRE_DB;
                quiet_count = PAUSE_LONG_COUNT;
            }
        } else if (quiet_count > PAUSE_FULL_BLOCKS) {
            correction = static_cast<float>(correction * (1.0 - PAUSE_FADE_PER_BLOCK * quiet_count));
        }
    } else {
        quiet_count = 0.0f;
    }
    correction = std::clamp(correction, -MAX_CORRECTION_DB, MAX_CORRECTION_DB);
    return std::pow(10.0f, correction * 0.05f);
}
