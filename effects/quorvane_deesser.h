// De-esser of a talker: tames sibilance sample by sample, with no controls.
//
// A detector built from the first and second differences of the input rates
// how sibilant each sample is. That sets a target ratio (1 for smooth
// signals, up to about 235 at 48 kHz for strong high-frequency content); a
// follower moves the ratio toward the target quickly and back toward 1
// slowly, and the part of the signal above a one-pole low-pass is divided by
// the ratio, capped at 24 dB of reduction. The low-pass gets slower as the
// amplitude rises. Two state sets per channel (low-pass value and ratio)
// alternate sample by sample, so each follower runs at half the sample rate.
// All state is in double precision and carries over from block to block.
//
// Threading: process() allocates nothing, logs nothing and takes no lock; the
// owner serialises the calls (the talker's input mutex).
#ifndef QUORVANE_DEESSER_H
#define QUORVANE_DEESSER_H

class quorvane_deesser {
public:
    // Largest ratio applied to the part above the low-pass: 24 dB.
    static constexpr double MAX_RATIO = 15.848931924611133;

    // sample_rate in Hz (the detector and low-pass scale with it);
    // num_channels 1 or 2 (others are clamped to that range); block_frames
    // per channel.
    quorvane_deesser(int sample_rate, int num_channels, int block_frames);

    // One planar block: channel 0 at [0, block_frames), channel 1 at
    // [block_frames, 2 block_frames) when there are two. in and out may be
    // the same buffer. A non-finite input sample gives a non-finite output
    // sample and leaves the followers as they were.
    void process(float* in, float* out) noexcept;

    // Back to the state after construction (followers at rest, no history).
    void reset() noexcept;

    // Ratio (1 .. MAX_RATIO) of the follower of channel ch (0 or 1) that the
    // next sample updates, for tests and metering.
    double current_ratio(int ch) const noexcept;

private:
    struct follower {
        double lowpass = 0.0;
        double ratio = 1.0;
    };
    struct channel_state {
        double s1 = 0.0;  // previous input sample
        double s2 = 0.0;  // the one before it
        follower pair[2];
    };

    double process_sample(channel_state& ch, double x) noexcept;

    int sample_rate;
    int num_channels;
    int block_frames;
    double intensity_limit;          // largest target ratio: 256 / (fs / 44100)
    double intensity_limit_squared;  // its square, the detector's scale
    double lowpass_coefficient;      // 0.25 / (fs / 44100)
    channel_state channels[2];
    int flip = 0;  // which follower of each channel the next sample uses
};

#endif  // QUORVANE_DEESSER_H
