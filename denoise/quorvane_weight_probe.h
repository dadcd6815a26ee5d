// The check a weight set passes before it replaces the set in use: what the
// container check (data/quorvane_weights.h) cannot see, because every value
// is finite and in range yet the network built on them silences or blasts
// every talker.
//
// Two parts. Structure: values no training can produce (a batch
// normalisation variance below zero gives an infinite or NaN scale). Probe:
// the set runs, in networks of its own with a fresh state, on a short
// built-in signal (two voiced syllables, a glottal-pulse train with a pitch
// glide through three formant resonators, with noise 10 dB below them); a
// set whose output is not finite, or whose speech level (the output's
// projection onto the speech, the network's lag removed) departs from the
// input's by more than QVN_PROBE_SPEECH_LEVEL_BOUND_DB, is refused.
//
// Threading: any thread but the audio thread (builds networks, allocates).
// Touches no network other than its own and no shared state; logs nothing.
#ifndef QUORVANE_WEIGHT_PROBE_H
#define QUORVANE_WEIGHT_PROBE_H

#include <memory>
#include <string>

#include "engine/quorvane.h"

class quorvane_weight_set;

// The largest change of the speech level on the probe a set may make, in dB
// either way. A working suppressor keeps the talker within a dB or so: the
// built-in sets change it by -0.0 dB (deep filtering) and -0.6 dB (trained
// low level), the pass-through set by -0.1 dB, and the real-audio test
// allows 3 dB on recordings. The bound lies 3.9 dB or more beyond every
// built-in figure, and inside the -6.0 dB of a low-level set whose gains are
// stuck at the sigmoid's midpoint (every value faded to nothing); broken
// deep-filtering sets are much further out (every value x100: +160 dB, x3:
// +10 dB, x0.3: -16 dB, x1e-3: -67 dB). A low-level set cannot blast (its
// gains are sigmoids, at most 1): with every value x100 it keeps the speech
// level (-0.2 dB) and is taken.
constexpr double QVN_PROBE_SPEECH_LEVEL_BOUND_DB = 4.5;

// Probe length in samples at 48 kHz (0.5 s) and the level of its speech,
// the mean power over the syllables (dBFS: a full-scale sine is 0).
constexpr int QVN_PROBE_SAMPLES = 24000;
constexpr double QVN_PROBE_SPEECH_DBFS = -25.0;

// What a set did with the probe.
struct quorvane_probe_result {
    bool finite = false;            // every output sample and the final state finite
    double speech_level_db = -200;  // projection gain of the output on the speech, dB (-200: none)
};

// The probe's speech and its noisy mixture (the network's input),
// QVN_PROBE_SAMPLES each, in unit range; made once per process.
const float* quorvane_probe_speech() noexcept;
const float* quorvane_probe_input() noexcept;

// Runs the probe through a deep-filtering network, or a trained low-level
// suppressor, built on set (of that model). May throw std::bad_alloc or
// quorvane_exception (a set that does not fit the network).
quorvane_probe_result quorvane_probe_dfn_weights(const std::shared_ptr<const quorvane_weight_set>& set);
quorvane_probe_result quorvane_probe_rnnoise_weights(const std::shared_ptr<const quorvane_weight_set>& set);

// The whole check of a set that passed the container check: structure, then
// the probe. QVN_ERROR_NONE, or QVN_ERROR_INVALID_VALUE with *reason (when
// not null) saying why. May throw as the probes above.
qvn_error_code quorvane_check_dfn_weights(const std::shared_ptr<const quorvane_weight_set>& set,
                                          std::string* reason);
qvn_error_code quorvane_check_rnnoise_weights(const std::shared_ptr<const quorvane_weight_set>& set,
                                              std::string* reason);

#endif  // QUORVANE_WEIGHT_PROBE_H
