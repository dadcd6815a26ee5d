// Automatic gain control of a talker, in place on one planar block of
// num_channels x block_frames floats.
//
// For now a pass-through: process leaves the block as it is. Runs inside the
// talker's input mutex; allocates nothing after construction.
#ifndef QUORVANE_AGC_H
#define QUORVANE_AGC_H

class quorvane_agc {
public:
    // num_channels 1 or 2; block_frames per channel at 48 kHz.
    quorvane_agc(int num_channels, int block_frames);

    // voice_probability: the block's voice activity, 0..1.
    void process(float* block, float voice_probability) noexcept;
};

#endif  // QUORVANE_AGC_H
