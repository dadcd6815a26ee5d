// Deep-filtering noise suppressor of a talker: denoises channel 0 of a planar
// block (block_frames floats at 48 kHz) and hands back the dry input delayed
// by its own latency for the wet/dry mix.
//
// For now a pass-through with no latency. Runs inside the talker's input
// mutex; allocates nothing after construction.
#ifndef QUORVANE_ANC_DFN_H
#define QUORVANE_ANC_DFN_H

class quorvane_anc_dfn {
public:
    // sample_rate in Hz (48000); channels: the talker's input channel count;
    // block_frames: 480, 512, 960 or 1024.
    quorvane_anc_dfn(int sample_rate, int channels, int block_frames);

    // in: block_frames samples of channel 0; out receives them (and, for two
    // channels, a copy in out[block_frames, 2 x block_frames)); dry receives
    // block_frames samples of delayed input. in and out may be the same
    // buffer. enable: whether the network runs.
    void process(float* in, float* out, float* dry, bool enable) noexcept;

private:
    int channels;
    int block_frames;
};

#endif  // QUORVANE_ANC_DFN_H
