// RNNoise front end of a talker: denoises channel 0 of a planar block
// (block_frames floats) and measures voice activity and pitch.
//
// For now a pass-through that reports no voice (0) and no pitch (0). Runs
// inside the talker's input mutex; allocates nothing after construction.
#ifndef QUORVANE_RNN_H
#define QUORVANE_RNN_H

class quorvane_rnn {
public:
    // block_frames: 480, 512, 960 or 1024; channels: the talker's input
    // channel count (1 or 2).
    quorvane_rnn(int block_frames, int channels);

    // in: block_frames samples of channel 0; out receives block_frames samples
    // (in and out may be the same buffer); dry, when not null, receives the
    // unprocessed block. Returns the block's voice probability, 0..1.
    float process(float* in, float* out, float* dry) noexcept;

    // Pitch of the last analysed frame in Hz (0 before any frame).
    int get_pitch() const noexcept;

private:
    int block_frames;
};

#endif  // QUORVANE_RNN_H
