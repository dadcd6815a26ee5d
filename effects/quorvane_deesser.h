// De-esser of a talker: one planar block of num_channels x block_frames
// floats per call.
//
// For now a pass-through: process copies in to out (nothing when they are the
// same buffer). Runs inside the talker's input mutex; allocates nothing after
// construction.
#ifndef QUORVANE_DEESSER_H
#define QUORVANE_DEESSER_H

class quorvane_deesser {
public:
    // sample_rate in Hz; num_channels 1 or 2; block_frames per channel.
    quorvane_deesser(int sample_rate, int num_channels, int block_frames);

    // in and out may be the same buffer.
    void process(float* in, float* out) noexcept;

private:
    int num_channels;
    int block_frames;
};

#endif  // QUORVANE_DEESSER_H
