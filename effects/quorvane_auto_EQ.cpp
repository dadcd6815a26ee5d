#include "effects/quorvane_auto_EQ.h"

#include <cstring>

quorvane_auto_EQ::quorvane_auto_EQ(int /*sample_rate*/, int channels, int frames)
    : num_channels(channels), block_frames(frames) {}

void quorvane_auto_EQ::process(float* in, float* out, float /*vad*/, int /*pitch_hz*/) noexcept {
    const size_t bytes = sizeof(float) * static_cast<size_t>(block_frames);
    if (in != out) std::memmove(out, in, bytes);
    // Like the real equaliser, a two-channel block comes out with channel 0
    // on both channels.
    for (int c = 1; c < num_channels; ++c) std::memmove(out + static_cast<size_t>(c) * block_frames, in, bytes);
}
