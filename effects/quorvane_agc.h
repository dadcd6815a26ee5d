// quorvane_agc: automatic gain control of a talker, in place on one planar
// 48 kHz block of num_channels x block_frames floats.
//
// The first channel is cut into analysis blocks of B samples (256 when
// block_frames is a power of two, else 240) at a hop of B/2. Each block's
// loudness is measured through an equal-loudness weighting (the ReplayGain
// curve for 48 kHz and its 150 Hz high-pass, applied in the frequency
// domain). While the voice probability is above 0.85 a smoothed speech level
// follows those measurements, and a correction of up to +-35 dB brings it
// into the target window -25.2..-23.2 dB. Long pauses (probability below
// 0.025) fade the correction out. The gains are applied with a look-ahead of
// one chunk (2B samples) through Hann-windowed blocks overlapped by half,
// whose windows sum to exactly one, so a steady gain of 1 passes the audio
// unchanged. A fixed compressor follows; with two channels the second output
// channel is a copy of the first.
//
// Latency: get_delay() = 2B + B/2 frames (600 or 640); the first that many
// output frames are silent.
//
// Robustness: a block whose samples are not all finite measures as silence,
// so a corrupt block cannot take over the smoothed level; its samples still
// pass through (scaled) at their own delayed positions.
//
// Threading: runs inside the talker's input mutex; takes no lock of its own.
// Construction allocates; process allocates nothing, never logs, never
// throws.
#ifndef QUORVANE_AGC_H
#define QUORVANE_AGC_H

#include <memory>

#include "engine/quorvane_vector_math.h"

class circular_buffer;
class quorvane_compressor;
class quorvane_EQ;

class quorvane_agc {
public:
    // num_channels 1 or 2; block_frames per channel at 48 kHz: 480, 512, 960
    // or 1024 in the engine (any positive multiple of 2B is accepted). Throws
    // quorvane_exception (QVN_ERROR_NUM_CHANNELS, QVN_ERROR_DATA_LENGTH) for
    // other values, std::bad_alloc when memory runs out.
    quorvane_agc(int num_channels, int block_frames);
    ~quorvane_agc();
    quorvane_agc(const quorvane_agc&) = delete;
    quorvane_agc& operator=(const quorvane_agc&) = delete;

    // voice_probability: the block's voice activity, 0..1 (values in between
    // 0.025 and 0.85, and NaN, neither move the speech level nor count as a
    // pause). block: first channel [0, N), second [N, 2N) when there are two.
    void process(float* block, float voice_probability) noexcept;

    // Weighted level of the B samples at block, dB (-180 for silence and for
    // blocks with samples that are not finite). Measures only: the gain
    // state is not touched. Same thread rules as process.
    float compute_loudness(const float* block) noexcept;

    int get_block_length() const noexcept { return block_length; }  // B, samples
    int get_delay() const noexcept { return 2 * block_length + block_length / 2; }  // frames

private:
    void process_agc_parsed(float* chunk, int length) noexcept;
    void single_agc_block(float* block, int stream) noexcept;
    float calculate_agc_gain_factor(const float* block) noexcept;

    int block_frames;
    int num_channels;
    int block_length;                // B
    qvn_buffer window;               // B: Hann window, periodic in B (halves overlap to 1)
    qvn_buffer input_tail;           // B/2: last raw input samples of the previous chunk
    qvn_buffer output_tail;          // B/2: windowed second half of the previous chunk's last block
    qvn_buffer straddle_block;       // B: [input_tail, first B/2 samples of the chunk]
    qvn_buffer middle_block;         // B: chunk samples [B/2, 3B/2)
    qvn_buffer output_buffer;        // 2B: overlap-add result of one chunk
    qvn_buffer weighted_block;       // B: weighted copy of an analysis block
    float previous_level = -160.0f;  // level of the previous analysis block, dB
    float smoothed_level = -24.2f;   // smoothed speech level S, dB
    std::unique_ptr<circular_buffer> block_fifos[4];  // one chunk of delay per stream
    std::unique_ptr<circular_buffer> level_fifo;      // four analysis blocks of delay of the levels
    std::unique_ptr<quorvane_compressor> compressor;
    std::unique_ptr<quorvane_EQ> weighting_eq;
    float voice_probability = 0.0f;  // given with the current block
    float quiet_count = 0.0f;        // consecutive analysis blocks with probability below 0.025
};

#endif  // QUORVANE_AGC_H
