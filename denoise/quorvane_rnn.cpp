#include "denoise/quorvane_rnn.h"

#include <cstring>

quorvane_rnn::quorvane_rnn(int frames, int /*channels*/) : block_frames(frames) {}

float quorvane_rnn::process(float* in, float* out, float* dry) noexcept {
    const size_t bytes = sizeof(float) * static_cast<size_t>(block_frames);
    if (dry != nullptr && dry != in) std::memmove(dry, in, bytes);
    if (out != in) std::memmove(out, in, bytes);
    return 0.0f;
}

int quorvane_rnn::get_pitch() const noexcept { return 0; }
