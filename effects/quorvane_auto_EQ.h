// Automatic equaliser of a 48 kHz talker. Reads channel 0 of a planar block
// (block_frames floats) and writes the result to every channel of out.
//
// For now a pass-through: channel 0 of in goes unchanged to each channel of
// out. Runs inside the talker's input mutex; allocates nothing after
// construction.
#ifndef QUORVANE_AUTO_EQ_H
#define QUORVANE_AUTO_EQ_H

class quorvane_auto_EQ {
public:
    // sample_rate in Hz; num_channels 1 or 2; block_frames per channel.
    quorvane_auto_EQ(int sample_rate, int num_channels, int block_frames);

    // in and out may be the same buffer. vad: voice activity 0..1 of the
    // block; pitch_hz: the talker's pitch of the last analysed frame.
    void process(float* in, float* out, float vad, int pitch_hz) noexcept;

private:
    int num_channels;
    int block_frames;
};

#endif  // QUORVANE_AUTO_EQ_H
