// Output limiter of a listener: one planar block of num_channels x
// block_frames floats per call.
//
// For now a pass-through: process copies in to out (nothing when they are the
// same buffer). Runs inside the listener's output mutex; allocates nothing
// after construction.
#ifndef QUORVANE_LIMITER_H
#define QUORVANE_LIMITER_H

class quorvane_limiter {
public:
    // threshold_dB: ceiling in dBFS; attack_ms: look-ahead in milliseconds;
    // sample_rate in Hz; num_channels 1 or 2; block_frames per channel.
    quorvane_limiter(float threshold_dB, float attack_ms, int sample_rate, int num_channels,
                     int block_frames);

    // in and out may be the same buffer.
    void process(float* in, float* out) noexcept;

private:
    int num_channels;
    int block_frames;
};

#endif  // QUORVANE_LIMITER_H
