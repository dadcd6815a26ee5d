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

}  // namespace

quorvane_rnn::quorvane_rnn(int frames, int num_channels)
    : state(rnnoise_create(nullptr)),
      block_frames(frames),
      channels(num_channels),
      input_fifo(1, FIFO_SIZE),
      output_fifo(1, FIFO_SIZE),
      dry_fifo(1, FIFO_SIZE) {
    if (!state) throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_HANDLE_NULL, "noise suppressor could not be created");
    if (block_frames < 1 || block_frames > 1024)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_LENGTH, "noise suppressor: invalid block length %i",
                                 block_frames);
    // The dry path of the FIFO block lengths is delayed by one block so it
    // keeps its 480-sample lead over the denoised output.
    if (block_frames % FRAME != 0) {
        const float zeros[1024] = {};
        dry_fifo.write_BLOCK(zeros, block_frames);
    }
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
    if (n % FRAME == 0) {
        if (dry != nullptr) std::memmove(dry, in, bytes);
        result = perform_rnn(in, out, n);
    } else {
        input_fifo.write_BLOCK(in, n);
        if (dry != nullptr) {
            dry_fifo.write_BLOCK(in, n);
            dry_fifo.read_BLOCK(dry, n);
        }
        while (input_fifo.read_BLOCK(frame, FRAME) == FRAME) {
            result = std::max(result, run_frame(state.get(), frame, frame));
            output_fifo.write_BLOCK(frame, FRAME);
        }
        // Fewer than n samples only before the first frame has come out.
        output_fifo.read_BLOCK(out, n);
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
