#include "denoise/quorvane_rnn.h"

#include <algorithm>
#include <cstring>

#include "engine/quorvane_exception.h"

namespace {

constexpr int FRAME = QVN_DENOISE_FRAME_SIZE;
constexpr int FIFO_SIZE = 4096;             // frames; holds every block length up to 1024
constexpr float TO_SAMPLE_RANGE = 32768.0f;  // unit range -> 16-bit range
constexpr float FROM_SAMPLE_RANGE = 3.0518e-5f;

// One frame from in to out through the suppressor; in is scaled in a copy.
float run_frame(DenoiseState* st, const float* in, float* out) noexcept {
    float scaled[FRAME];
    for (int i = 0; i < FRAME; ++i) scaled[i] = in[i] * TO_SAMPLE_RANGE;
    const float p = rnnoise_process_frame(st, out, scaled);
    for (int i = 0; i < FRAME; ++i) out[i] *= FROM_SAMPLE_RANGE;
    return p > 0.0f ? p : 0.0f;
}

// Whole frames (480, 960) go straight through; other blocks are re-blocked
// through the input and output FIFOs, which only they need.
bool uses_fifos(int frames) noexcept { return frames % FRAME != 0; }

int fifo_capacity(int frames) noexcept { return uses_fifos(frames) ? FIFO_SIZE : 0; }

// The dry FIFO holds the latency between a write and the read that follows
// it: latency + one block, exactly.
int dry_capacity(int frames) noexcept {
    if (frames < 1 || frames > 1024) return 0;
    return FRAME + (uses_fifos(frames) ? frames : 0) + frames;
}

}  // namespace

quorvane_rnn::quorvane_rnn(int frames, int num_channels)
    : state(rnnoise_create(nullptr)),
      block_frames(frames),
      channels(num_channels),
      input_fifo(1, fifo_capacity(frames)),
      output_fifo(1, fifo_capacity(frames)),
      dry_fifo(1, dry_capacity(frames)) {
    if (!state) throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_HANDLE_NULL, "noise suppressor could not be created");
    if (block_frames < 1 || block_frames > 1024)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_LENGTH, "noise suppressor: invalid block length %i",
                                 block_frames);
    prefill_dry();
}

int quorvane_rnn::get_delay() const noexcept { return FRAME + (uses_fifos(block_frames) ? block_frames : 0); }

void quorvane_rnn::prefill_dry() noexcept {
    // The dry copy is delayed exactly as much as the denoised output (one
    // frame, plus one block where the FIFOs re-block), so a wet/dry mix adds
    // two aligned signals instead of a comb.
    std::fill(std::begin(frame), std::end(frame), 0.0f);
    for (int left = get_delay(); left > 0; left -= FRAME) dry_fifo.write_BLOCK(frame, std::min(left, FRAME));
}

void quorvane_rnn::reset() noexcept {
    rnnoise_reset(state.get());
    for (circular_buffer* fifo : {&input_fifo, &output_fifo, &dry_fifo}) {
        while (fifo->get_count() > 0) fifo->read_BLOCK(frame, std::min(fifo->get_count(), FRAME));
    }
    prefill_dry();
}

quorvane_rnn::~quorvane_rnn() = default;

float quorvane_rnn::perform_rnn(const float* in, float* out, int n) noexcept {
    float result = 0.0f;
    for (int start = 0; start + FRAME <= n; start += FRAME)
        result = std::max(result, run_frame(state.get(), in + start, out + start));
    return result;
}

float quorvane_rnn::process(float* in, float* out, float* dry) noexcept {
    const int n = block_frames;
    const size_t bytes = sizeof(float) * static_cast<size_t>(n);
    float result = 0.0f;
    if (dry != nullptr) {
        dry_fifo.write_BLOCK(in, n);
        dry_fifo.read_BLOCK(dry, n);
    }
    if (!uses_fifos(n)) {
        result = perform_rnn(in, out, n);
    } else {
        input_fifo.write_BLOCK(in, n);
        while (input_fifo.read_BLOCK(frame, FRAME) == FRAME) {
            result = std::max(result, run_frame(state.get(), frame, frame));
            output_fifo.write_BLOCK(frame, FRAME);
        }
        // Fewer than n samples only before the first frame has come out:
        // that block is silence, as the suppressor's delay is, not the
        // input left in place.
        if (output_fifo.read_BLOCK(out, n) != n) std::fill(out, out + n, 0.0f);
        if (channels == 2) std::memmove(out + n, out, bytes);
    }
    if (channels == 2) std::memmove(in + n, in, bytes);
    return result;
}

int quorvane_rnn::get_pitch() const noexcept {
    const int period = rnnoise_get_pitch(state.get());
    if (period <= 0) return 0;
    return static_cast<int>(48000.0f / static_cast<float>(period));
}
