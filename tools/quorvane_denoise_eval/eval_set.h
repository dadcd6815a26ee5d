// eval_set: the clips of an evaluation set (manifest.tsv and its WAV files,
// written by tools/train/make_eval_set.py), read into memory.
//
// The manifest's columns are found by name in its header, so both sets are
// read: the voice-held-out one (no "case" column: every row is a speech
// clip) and the package-held-out one with its cases and their columns.
// Every clip is also held at 48 kHz: a talker recorded at 8 or 16 kHz
// ("rate" rows) is taken to 48 kHz by the engine's own resampler (the one a
// talker at that rate goes through), its noisy and its clean file alike, so
// the peers get the same 48 kHz input that the engine's suppressors see and
// the reference has passed through the same resampling.
#ifndef QUORVANE_DENOISE_EVAL_SET_H
#define QUORVANE_DENOISE_EVAL_SET_H

#include <string>
#include <vector>

constexpr int EVAL_RATE = 48000;

struct eval_clip {
    std::string noisy_path;
    std::string clean_path;   // "-": no clean speech (music, tone, dtmf)
    std::string noise_type;   // "none" for clean speech
    std::string snr;          // "clean", dB, or "-"
    std::string case_name = "speech";  // speech, step, cold, cold_noise, music, tone, dtmf, rate
    int rate = EVAL_RATE;     // of the noisy and clean files
    long step_at = -1, first_start = -1, first_end = -1;  // samples at 48 kHz
    int step_db = 0;
    std::string reference;    // step rows: the noisy path of the clip without the step
    std::vector<float> noisy;     // at `rate`
    std::vector<float> noisy48;   // at 48 kHz
    std::vector<float> clean48;   // at 48 kHz; empty without clean speech
    bool has_clean() const { return !clean48.empty(); }
};

class eval_set {
public:
    // Reads dir/manifest.tsv and every file it names. limit > 0 keeps only
    // the rows of the first `limit` clean files of each case (and every row
    // without a clean file). False with a message in error.
    bool read(const std::string& dir, size_t limit, std::string& error);

    std::vector<eval_clip> clips;
    bool has_cases = false;  // the manifest has a "case" column

private:
    bool read_rows(const std::string& dir, std::string& error);
};

// Reads a mono WAV file (any sample format libsndfile reads) at `rate`;
// rate 0 accepts any rate and returns it there.
bool read_wav(const std::string& path, std::vector<float>& out, int& rate, std::string& error);

// x at `rate` (8 kHz to 48 kHz, a whole number of 10 ms blocks padded with
// zeros otherwise) through the engine's resampler to 48 kHz, in 10 ms blocks.
std::vector<float> to_48k_as_engine(const std::vector<float>& x, int rate);

#endif  // QUORVANE_DENOISE_EVAL_SET_H
