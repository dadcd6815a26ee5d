// Noise-suppression front end of a talker: denoises channel 0 of a planar
// block (block_frames floats at 48 kHz, unit range) with the 480-sample-frame
// suppressor of quorvane_denoise_state.h, and measures voice activity and
// pitch on the way.
//
// Block lengths 480 and 960 are cut straight into frames; 512 and 1024 go
// through FIFOs. Latency: the denoised output trails the input by 480 samples
// (N = 480, 960) or 480 + N (N = 512, 1024); the dry copy is delayed by the
// same amount, so the two line up sample for sample in a wet/dry mix.
//
// Threading: called only under the talker's input mutex; no lock of its own.
// The constructor allocates; process, perform_rnn and get_pitch allocate
// nothing, never log and never throw.
#ifndef QUORVANE_RNN_H
#define QUORVANE_RNN_H

#include <memory>

#include "denoise/quorvane_denoise_state.h"
#include "engine/circular_buffer.h"

class quorvane_rnn {
public:
    // block_frames: 480, 512, 960 or 1024; channels: the talker's input
    // channel count (1 or 2). Throws quorvane_exception when the suppressor
    // cannot be created.
    quorvane_rnn(int block_frames, int channels);
    ~quorvane_rnn();
    quorvane_rnn(const quorvane_rnn&) = delete;
    quorvane_rnn& operator=(const quorvane_rnn&) = delete;

    // in: block_frames samples of channel 0 (channels x block_frames floats);
    // out receives block_frames denoised samples (silence on the FIFO path
    // until the first frame has come out; in and out may be the same
    // buffer); dry, when not null, receives block_frames samples of input,
    // delayed as above. Returns the largest voice probability of the frames
    // processed in this call, 0..1 (0 when none was). For two channels,
    // in[N, 2N) becomes a copy of in[0, N), and on the FIFO path out[N, 2N)
    // a copy of out[0, N).
    float process(float* in, float* out, float* dry) noexcept;

    // Denoises n samples (n / 480 whole frames; a remainder of out is left
    // as it was) from in to out; returns the largest voice probability, >= 0.
    float perform_rnn(const float* in, float* out, int n) noexcept;

    // Pitch of the last analysed frame in Hz (62 .. 800), 0 before any frame.
    int get_pitch() const noexcept;
    // Delay of the denoised output and of the dry copy behind the input,
    // in samples.
    int get_delay() const noexcept;
    // Back to the state after construction (suppressor, FIFOs, dry delay).
    // Allocates nothing.
    void reset() noexcept;

private:
    void prefill_dry() noexcept;

    struct state_deleter {
        void operator()(DenoiseState* st) const noexcept { rnnoise_destroy(st); }
    };

    std::unique_ptr<DenoiseState, state_deleter> state;
    int block_frames;
    int channels;
    float frame[QVN_DENOISE_FRAME_SIZE] = {};
    circular_buffer input_fifo;
    circular_buffer output_fifo;
    circular_buffer dry_fifo;
};

#endif  // QUORVANE_RNN_H
