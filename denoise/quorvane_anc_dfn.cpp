#include "denoise/quorvane_anc_dfn.h"

#include <cstring>

quorvane_anc_dfn::quorvane_anc_dfn(int /*sample_rate*/, int num_channels, int frames)
    : channels(num_channels), block_frames(frames) {}

void quorvane_anc_dfn::process(float* in, float* out, float* dry, bool /*enable*/) noexcept {
    const size_t bytes = sizeof(float) * static_cast<size_t>(block_frames);
    if (dry != nullptr && dry != in) std::memmove(dry, in, bytes);
    if (out != in) std::memmove(out, in, bytes);
    if (channels == 2) std::memmove(out + block_frames, in, bytes);
}
