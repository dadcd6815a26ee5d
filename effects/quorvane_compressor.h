// quorvane_compressor: a fixed-curve, sample-by-sample compressor for the
// end of the automatic gain control.
//
// Curve: threshold -15.5 dBFS, ratio 10:1 (0.9 dB of reduction per dB
// above). Each sample's own level (20 log10 |x|, no envelope) asks for a
// reduction; the reduction is smoothed as a root-mean-square whose state
// decays to a tenth in 10 ms, and a follower lets it fall at once and rise
// almost at once to the smoothed value. A sample at or below the threshold
// after quiet input passes with gain exactly 1.
//
// The first channel drives the gain and is the only channel read; with two
// channels the second output channel is a copy of the first.
//
// Robustness: a sample that is not a finite number (NaN or infinity) asks
// for no reduction, like silence, so it cannot poison the smoothing state;
// the state is flushed to zero once the reduction has decayed below 1e-10 dB,
// so it never lingers in the slow subnormal range.
//
// Threading: no lock inside; one owner thread (the talker's input call).
// Construction allocates; process allocates nothing, never logs, never
// throws.
#ifndef QUORVANE_COMPRESSOR_H
#define QUORVANE_COMPRESSOR_H

#include "engine/quorvane_vector_math.h"

class quorvane_compressor {
public:
    // sample_rate in Hz (48000 in the engine), num_channels 1 or 2,
    // block_frames >= 1 frames per channel. Throws quorvane_exception
    // (QVN_ERROR_SAMPLE_RATE, QVN_ERROR_NUM_CHANNELS, QVN_ERROR_DATA_LENGTH)
    // for values outside those ranges, std::bad_alloc when memory runs out.
    quorvane_compressor(int sample_rate, int num_channels, int block_frames);
    quorvane_compressor(const quorvane_compressor&) = delete;
    quorvane_compressor& operator=(const quorvane_compressor&) = delete;

    // One planar block of num_channels x block_frames floats; in and out may
    // be the same buffer. The state carries over between calls.
    void process(const float* in, float* out) noexcept;

    // Gain reduction of the last sample processed, dB (>= 0).
    float get_reduction_dB() const noexcept { return follower_state; }

private:
    // Reduction in dB asked for by a sample's level (dB + level_offset).
    float queryGainComputer(float level) const noexcept;
    // Root-mean-square smoothing of the reduction; updates rms_state.
    float applyRmsFilter(float reduction) noexcept;
    // Follower of the smoothed reduction; updates follower_state.
    void applyCurveLogLin(float r) noexcept;

    int sample_rate;
    int num_channels;
    int block_frames;
    float level_offset;           // dB added to each sample's level
    qvn_buffer gain_buffer;         // block_frames: reduction in dB, then the linear gain
    qvn_buffer level_buffer;        // block_frames: sample level in dB
    float rms_state = 0.0f;         // smoothed squared reduction, dB^2
    float follower_state = 0.0f;    // current reduction, dB
    float rms_coefficient;          // per-sample decay of rms_state
};

#endif  // QUORVANE_COMPRESSOR_H
