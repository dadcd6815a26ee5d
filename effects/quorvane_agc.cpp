#include "effects/quorvane_agc.h"

quorvane_agc::quorvane_agc(int /*num_channels*/, int /*block_frames*/) {}

void quorvane_agc::process(float* /*block*/, float /*voice_probability*/) noexcept {}
