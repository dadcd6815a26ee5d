// quorvane_resampler: converts fixed-size planar blocks between two sampling
// rates whose ratio makes every block a whole number of samples on both
// sides (a talker's input rate to 48 kHz, the 48 kHz mix to the output rate).
//
// The filter: a low-pass of 254 taps at the input rate, a windowed sinc with
// its cut-off at 0.95 of the Nyquist frequency of the lower of the two rates,
// Kaiser window (alpha 9), tabulated for every output phase, each phase
// normalised to unit gain at DC, then scaled by 0.98 (a pass-band tone comes
// out at 0.98 of its amplitude). The output lags the input by 128 input
// samples; every block gives exactly output_frames samples per channel, and
// consecutive blocks continue seamlessly (each channel keeps 256 samples of
// history; the first block sees zeros before it).
//
// Threading: no lock inside; one thread at a time per object. Construction
// allocates and may throw; process() allocates nothing, never logs and never
// throws.
#ifndef QUORVANE_RESAMPLER_H
#define QUORVANE_RESAMPLER_H

#include <cstdint>
#include <memory>
#include <vector>

// The polyphase filter both directions share: phases x kTapsPerPhase floats.
struct quorvane_polyphase_filter;

// One channel's filter state.
class quorvane_resampler_guts {
public:
    // Rates in Hz; input_frames * output_rate == output_frames * input_rate.
    quorvane_resampler_guts(int input_rate, int output_rate, int output_frames, int input_frames);
    // As above, sharing an already built filter of the same rate pair.
    quorvane_resampler_guts(int input_rate, int output_rate, int output_frames, int input_frames,
                            std::shared_ptr<const quorvane_polyphase_filter> filter);
    ~quorvane_resampler_guts();
    quorvane_resampler_guts(const quorvane_resampler_guts&) = delete;
    quorvane_resampler_guts& operator=(const quorvane_resampler_guts&) = delete;

    // Copies input_frames samples from in behind the history.
    void copy_input(const float* in) noexcept;
    // Writes output_frames samples for the block last copied in, then keeps
    // the last 256 input samples as history for the next block.
    void process(float* out) noexcept;

    const std::shared_ptr<const quorvane_polyphase_filter>& get_filter() const { return filter; }

private:
    float* buffer = nullptr;  // 256 history samples, then the current block
    int input_frames = 0;
    int output_frames = 0;
    [[maybe_unused]] int input_rate = 0;
    [[maybe_unused]] int output_rate = 0;
    std::shared_ptr<const quorvane_polyphase_filter> filter;
};

class quorvane_resampler {
public:
    // Rates in Hz (positive), channels >= 1, output_frames >= 1 samples per
    // channel per block. input_frames = output_frames * input_rate /
    // output_rate must be a whole number; otherwise, or for other invalid
    // arguments, throws quorvane_exception (QVN_ERROR_SAMPLE_RATE).
    quorvane_resampler(int input_rate, int output_rate, int channels, int output_frames);
    ~quorvane_resampler();
    quorvane_resampler(const quorvane_resampler&) = delete;
    quorvane_resampler& operator=(const quorvane_resampler&) = delete;

    // in: channels x input_frames planar floats; out: channels x
    // output_frames planar floats. in and out may be the same buffer (it must
    // then hold the larger of the two blocks).
    void process(const float* in, float* out) noexcept;

    int get_input_frames() const noexcept { return input_frames; }
    int get_output_frames() const noexcept { return output_frames; }
    // How far the output lags the input, in samples at the input rate.
    static int get_delay() noexcept;
    int get_num_channels() const noexcept { return num_channels; }

private:
    std::vector<std::unique_ptr<quorvane_resampler_guts>> channel_states;  // channel 0 first
    int num_channels = 0;
    int input_frames = 0;
    int output_frames = 0;
};

#endif  // QUORVANE_RESAMPLER_H
