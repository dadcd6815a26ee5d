// The measures of one processed clip, against the clean speech s, the input
// x and the output y aligned to the input (all at 48 kHz).
//
// Alignment: each processor's latency is found once (the most frequent peak
// of the cross-correlation of output and input over calibration clips); each
// clip is then aligned at the lag within 4 samples of it that gives that clip
// the highest SI-SDR against its clean speech (against its input when it has
// none), since a filter bank's bands need not share one whole-sample delay.
//
// Speech clips (and the 8/16/48 kHz talkers), leaving out the first 0.5 s:
//   SI-SDR improvement   SI-SDR(y, s) - SI-SDR(x, s)
//   speech level         20 log10 of the projection gain <y, s> / <s, s>, dB
//   noise in pauses      10 log10(sum x^2 / sum y^2) over 10 ms frames more than
//                        50 dB below the speech's active level, 50 ms away
//                        from any louder frame (dB down)
//   clean SI-SDR         SI-SDR(y, s) when x is the clean speech itself
//   quiet frames cut     on clean speech: the share of frames 10 to 20 dB below
//                        the active level whose output lies more than 6 dB below
//                        the input
//   words                runs of the clean speech separated by 0.3 s or more of
//                        silence (10 ms frames more than 40 dB below the clip's
//                        loudest 10 ms frame of clean speech), runs shorter than
//                        60 ms dropped, those starting in the first 0.5 s left
//                        out; a word's gain is 20 log10 <y_w, s_w> / <s_w, s_w>
//                        over the word (floored at -60 dB, and -60 dB when the
//                        projection is not positive). Per clip: the number of
//                        words, of those more than 3, 6 and 10 dB down, and the
//                        worst word's gain and start
// Level steps: the speech level (projection gain, dB) over the first utterance
//   after the step and over the rest of the clip after it; the report gives
//   each relative to the same window of the clip without the step, so only
//   the step's effect remains.
// Cold start, over the first 0.1, 0.25 and 0.5 s from sample 0:
//   noise reduction      10 log10(sum n^2 / sum r^2), n = x - s the input's
//                        noise, r = y - a s the output's residual, a = <y, s> /
//                        <s, s> the projection gain over the same window
//   speech level         20 log10 a
// Music alone (no speech), leaving out the first 0.5 s: output level change
//   10 log10(sum y^2 / sum x^2) and SI-SDR(y, x).
// Steady tone: output level change over the 0.25 s from 0.5, 2 and 5 s.
// DTMF: output level change over the 100 ms bursts that start after 0.5 s,
//   and over those before.
#ifndef QUORVANE_DENOISE_EVAL_MEASURES_H
#define QUORVANE_DENOISE_EVAL_MEASURES_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "tools/quorvane_denoise_eval/eval_set.h"

constexpr int MAX_LAG = 4800;  // latency search range, samples
constexpr int WARM_UP = EVAL_RATE / 2;

struct clip_measures {
    double sisdr_in = NAN, sisdr_out = NAN, sisdr_improvement = NAN;
    double speech_level_db = NAN;
    double pause_db_down = NAN;    // NaN when the clip has no noise in pauses
    double quiet_cut_share = NAN;  // clean clips only
    // Words (speech clips; counts held as doubles, NaN when not measured).
    double words = NAN, words_down_3 = NAN, words_down_6 = NAN, words_down_10 = NAN;
    double worst_word_db = NAN, worst_word_at = NAN;  // gain (dB), start (s from sample 0)
    double step_first_db = NAN, step_rest_db = NAN;  // absolute; relative in the report
    double cold_nr_100 = NAN, cold_nr_250 = NAN, cold_nr_500 = NAN;
    double cold_level_100 = NAN, cold_level_250 = NAN, cold_level_500 = NAN;
    // Cold start with noise alone before the talker: input over output
    // energy from sample 0, and the talker's level over its first 0.5 s.
    double lead_nr_100 = NAN, lead_nr_250 = NAN, lead_nr_500 = NAN, lead_talker_db = NAN;
    double level_change_db = NAN, sisdr_vs_input = NAN;  // music alone
    double tone_at_0_5 = NAN, tone_at_2 = NAN, tone_at_5 = NAN;
    double dtmf_late_db = NAN, dtmf_early_db = NAN;
    bool failed = false;  // the output was not finite
};

// Lag d in [0, MAX_LAG] that maximises sum x[n] y[n + d] (over at most the
// first 500000 samples of x).
int best_lag(const std::vector<float>& x, const std::vector<float>& y);

// Scale-invariant signal-to-distortion ratio of est against ref, in dB.
double si_sdr(const float* est, const float* ref, size_t n);

std::vector<double> frame_powers(const float* x, size_t n);
// Mean power of the 10 ms frames within 30 dB of the loudest ones.
double active_power(const std::vector<double>& p);

// A word of clean speech: samples [start, end).
struct word_span {
    size_t start = 0, end = 0;
};
constexpr double WORD_GAIN_FLOOR_DB = -60.0;

// The words of the clean speech s (n samples at 48 kHz), in order.
std::vector<word_span> find_words(const float* s, size_t n);
// 20 log10 of the projection gain of y on s over n samples, floored at
// WORD_GAIN_FLOOR_DB (also when the projection is not positive).
double word_gain_db(const float* y, const float* s, size_t n);
// The word measures of clean speech s (n samples) against the aligned output
// y, over the words that start at or after sample `from`.
void word_measures(const float* s, const float* y, size_t n, size_t from, clip_measures& m);

// Every measure that applies to the clip's case. out: the processor's 48 kHz
// output, at least the input's length plus MAX_LAG + 480 samples.
clip_measures measure_clip(const eval_clip& c, const std::vector<float>& out, int lag);

#endif  // QUORVANE_DENOISE_EVAL_MEASURES_H
