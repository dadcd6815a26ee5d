// quorvane_limiter: stereo-linked look-ahead peak limiter of a listener's
// output.
//
// One gain serves every channel. It is computed from the larger magnitude of
// the channels at each frame and applied to the audio delayed by the
// look-ahead (lookahead frames = attack time, truncated), so the gain has that
// long to come down before a peak is heard. The peak target is the largest
// peak of the last lookahead + 1 frames (every frame still waiting in the
// delay line); a one-pole envelope follows it with the attack time going up
// and a fixed 10 ms release going down; gain = threshold / envelope, never
// above 1. Input whose peaks stay at or below the threshold comes out exactly
// as it went in, lookahead frames later.
//
// An infinite or not-a-number sample counts as a huge peak (the output stays
// near silent until the envelope releases) and is itself written as 0.
//
// Threading: one limiter belongs to one listener and runs inside that
// listener's output mutex. Construction allocates; process and reset
// allocate nothing, never lock, never log.
#ifndef QUORVANE_LIMITER_H
#define QUORVANE_LIMITER_H

#include <cstdint>
#include <memory>

#include "engine/quorvane_vector_math.h"

class quorvane_limiter {
public:
    // threshold_dB: ceiling in dBFS (finite); attack_ms: attack time and
    // look-ahead in milliseconds, 0 to 1000; sample_rate in Hz (> 0);
    // num_channels 1 or 2 (with 1 only the first block_frames values are read
    // and written); block_frames >= 1 per channel. Other values throw
    // quorvane_exception (QVN_ERROR_INVALID_VALUE, QVN_ERROR_NUM_CHANNELS or
    // QVN_ERROR_DATA_LENGTH); std::bad_alloc when memory runs out.
    quorvane_limiter(float threshold_dB, float attack_ms, int sample_rate, int num_channels,
                     int block_frames);
    quorvane_limiter(const quorvane_limiter&) = delete;
    quorvane_limiter& operator=(const quorvane_limiter&) = delete;

    // One planar block: channel c in [c * block_frames, (c + 1) * block_frames).
    // in and out may be the same buffer (no other overlap).
    void process(float* in, float* out) noexcept;

    // Back to the state after construction: silent delay lines, envelope and
    // target at the threshold.
    void reset() noexcept;

    // Delay of the output behind the input, in frames: the look-ahead.
    int get_delay() const noexcept { return lookahead; }
    float get_threshold() const noexcept { return threshold; }

private:
    // Frames per pass of process() over its stack scratch.
    static constexpr int CHUNK = 160;

    // Largest peak of the last lookahead + 1 frames after adding peak.
    float push_peak(float peak) noexcept;

    int sample_rate;
    int num_channels;
    int block_frames;
    float attack_coefficient;   // per-frame one-pole coefficient going up
    float release_coefficient;  // per-frame one-pole coefficient going down
    float threshold;            // linear ceiling
    qvn_buffer delay_left;             // lookahead + block_frames
    qvn_buffer delay_right;            // lookahead + block_frames (two channels only)
    int lookahead;                     // frames
    float attack_ms;
    float release_ms;
    float envelope;                    // smoothed peak, never below threshold

    // Running maximum of the last lookahead + 1 peaks: a ring of candidates
    // in decreasing order, each with the frame it arrived at.
    qvn_buffer window_peaks;           // lookahead + 1
    std::unique_ptr<int64_t[]> window_frames;  // lookahead + 1
    int window_head = 0;               // ring index of the largest candidate
    int window_count = 0;
    int64_t frame_counter = 0;         // frames processed so far
};

#endif  // QUORVANE_LIMITER_H
