#include "effects/quorvane_limiter.h"

#include <cstring>

quorvane_limiter::quorvane_limiter(float /*threshold_dB*/, float /*attack_ms*/, int /*sample_rate*/,
                                   int channels, int frames)
    : num_channels(channels), block_frames(frames) {}

void quorvane_limiter::process(float* in, float* out) noexcept {
    if (in != out) {
        std::memmove(out, in, sizeof(float) * static_cast<size_t>(num_channels) * block_frames);
    }
}
