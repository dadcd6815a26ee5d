#include "effects/quorvane_deesser.h"

#include <cstring>

quorvane_deesser::quorvane_deesser(int /*sample_rate*/, int channels, int frames)
    : num_channels(channels), block_frames(frames) {}

void quorvane_deesser::process(float* in, float* out) noexcept {
    if (in != out) {
        std::memmove(out, in, sizeof(float) * static_cast<size_t>(num_channels) * block_frames);
    }
}
