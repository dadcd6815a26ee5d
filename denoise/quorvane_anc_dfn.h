// Deep-filtering noise suppressor of a talker: puts the network of
// dfn_model.h on channel 0 of a planar block (block_frames floats at 48 kHz,
// unit range) and hands back the dry input, delayed to line up with the
// denoised output, for the wet/dry mix.
//
// The block is cut into 480-sample pieces (straight for 480 and 960, through
// FIFOs for 512 and 1024); each piece runs the network twice (hop 240) with
// overlap-add. Latency of the denoised output: 720 samples (block 480, 960)
// or 720 + block_frames (512, 1024). The dry copy has exactly the same delay
// at every block length, so any wet/dry mix adds without comb filtering.
// The first two network runs after construction, re-enabling or reset() are
// silenced (the network's spectrum is still zero), so the first block is
// silent.
//
// Hostile input: non-finite samples become 0 (in the caller's block too); a
// network whose state or output becomes non-finite is reset; the output is
// clipped to [-1, 1] and always finite.
//
// Threading: called only under the talker's input mutex; no lock of its
// own. Construction allocates and may throw quorvane_exception; process
// allocates nothing, logs nothing and never throws.
#ifndef QUORVANE_ANC_DFN_H
#define QUORVANE_ANC_DFN_H

#include <memory>

#include "engine/circular_buffer.h"
#include "engine/quorvane_vector_math.h"

class dfn_model;

class quorvane_anc_dfn {
public:
    static constexpr int FRAME = 480;
    static constexpr int NETWORK_LATENCY = 720;  // samples, without the FIFOs

    // sample_rate in Hz: 48000, the rate the engine hands every talker's
    // suppressor (not read); channels: the talker's input channel count
    // (1 or 2); block_frames: 480, 512, 960 or 1024. Other values throw
    // quorvane_exception (QVN_ERROR_DATA_LENGTH or QVN_ERROR_NUM_CHANNELS).
    quorvane_anc_dfn(int sample_rate, int channels, int block_frames);
    ~quorvane_anc_dfn();  // out of line: dfn_model is only declared here
    quorvane_anc_dfn(const quorvane_anc_dfn&) = delete;
    quorvane_anc_dfn& operator=(const quorvane_anc_dfn&) = delete;

    // in: block_frames samples of channel 0; out receives block_frames
    // samples (and, for two channels, a copy in out[block_frames,
    // 2 x block_frames)); dry receives block_frames samples of input delayed
    // by get_delay(). in and out may be the same buffer; in is changed
    // (non-finite samples zeroed, dither). enable: whether the network runs;
    // when false, out is the input (delayed by the FIFOs for 512 and 1024).
    void process(float* in, float* out, float* dry, bool enable) noexcept;

    // Processes 480 samples from x into y (x may be y); x is dithered.
    void cancel_audio(float* x, float* y) noexcept;

    // Back to the state after construction: network, overlap-add, dither,
    // FIFOs and the dry delay (zeros again). For a pass that starts after
    // blocks this front end did not see, so nothing it held from before is
    // heard. Allocates nothing.
    void reset() noexcept;

    // Delay of the denoised output and of the dry copy, in samples.
    int get_delay() const noexcept { return delay; }
    const dfn_model& network() const noexcept { return *model; }

private:
    void restart() noexcept;

    int run_counter = 0;
    int channels;
    int block_frames;
    int delay;
    bool was_enabled = true;
    std::unique_ptr<dfn_model> model;
    qvn_buffer storage;        // the five 480-sample buffers below, aligned
    float* frame_a = nullptr;
    float* tail = nullptr;     // 240
    float* output_a = nullptr;
    float* output_b = nullptr;
    float* previous = nullptr;
    float* work = nullptr;
    circular_buffer input_fifo;
    circular_buffer output_fifo;
    circular_buffer dry_fifo;
    int dither_state = 2;
};

#endif  // QUORVANE_ANC_DFN_H
