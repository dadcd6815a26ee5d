// report: the tables of one evaluation run, built once from the per-clip
// measures and written as text and as JSON (the same figures in both).
// The JSON also holds "by_snr": per SNR ("snr-5", "snr0", "snr5", "snr10",
// "snr20", "clean"), per measure (sisdr_improvement and speech_level: means;
// words, words_down_3, words_down_6, words_down_10: counts; worst_word_db:
// the lowest), per noise kind and "all", the value of each processor.
//
// Tables (each only when the set has clips for it):
//   sisdr_improvement, speech_level, pause_noise_down
//                      speech clips (full-band talkers), per noise kind and
//                      SNR, then means per SNR, the mean of 0 and 5 dB over
//                      every kind and over the full-band kinds (music, babble,
//                      stationary, fan_hum: the ambience and effect recordings
//                      are mostly 11 or 22 kHz), and the mean over all noisy
//                      clips
//   clean              clean speech in: output SI-SDR, speech level, quiet
//                      frames cut
//   words, words_down_3, words_down_6, words_down_10, worst_word
//                      speech clips per noise kind and SNR and clean, then
//                      per SNR over every kind and over all noisy clips: the
//                      number of words, of words more than 3, 6 and 10 dB
//                      down, and the worst word's gain (dB)
//   summary            the figures new weights are judged by first, the
//                      SI-SDR improvement and speech level at 10 and 20 dB
//                      SNR included
//   level_steps        per variant and step: speech level of the first utterance
//                      after the step and of the rest, each minus the same
//                      window of the clip without the step (dB)
//   cold_start         per noise kind and mean: noise reduction and speech level
//                      over the first 0.1, 0.25 and 0.5 s
//   music_alone        output level change and SI-SDR of output against input
//   tones              steady tones at 0.5, 2 and 5 s; DTMF bursts
//   talker_rates       per talker rate: noise in pauses with white noise, SI-SDR
//                      improvement per kind and over all noisy clips, clean
//                      SI-SDR, speech level
//   processors         CPU per 10 ms block, latency, failed clips
#ifndef QUORVANE_DENOISE_EVAL_REPORT_H
#define QUORVANE_DENOISE_EVAL_REPORT_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/quorvane_denoise_eval/eval_set.h"
#include "tools/quorvane_denoise_eval/measures.h"

struct processor_totals {
    double cpu_seconds = 0;
    long blocks = 0;
    int lag = 0;
    int failed = 0;
};

struct report_table {
    std::string key;
    std::string title;
    bool with_input = false;  // a first column with the input's value
    std::vector<std::pair<std::string, std::vector<double>>> rows;  // input first when with_input
    bool counts = false;  // whole numbers: printed and written without decimals
};

class report {
public:
    // results[p][i]: processor p (named names[p]) on clip i.
    report(const std::vector<eval_clip>& clips, const std::vector<std::vector<clip_measures>>& results,
           const std::vector<processor_totals>& totals, std::vector<std::string> names);

    void print(std::FILE* out) const;
    nlohmann::json to_json() const;
    const std::vector<report_table>& get_tables() const { return tables; }
    // The value of processor `name` in table `key`, row `label`; NaN when absent.
    double value(const std::string& key, const std::string& label, const std::string& name) const;

private:
    using field = double clip_measures::*;
    enum class reduction { mean, sum, min };
    template <typename Selects>
    std::vector<double> reduce(field f, Selects selects, bool with_input, reduction r) const;
    template <typename Selects>
    std::vector<double> means(field f, Selects selects, bool with_input) const {
        return reduce(f, selects, with_input, reduction::mean);
    }
    void add_speech_tables();
    void add_word_tables();
    void add_snr_groups();
    void add_case_tables();
    void add_processor_table();

    const std::vector<eval_clip>& clips;
    const std::vector<std::vector<clip_measures>>& results;
    const std::vector<processor_totals>& totals;
    std::vector<std::string> names;
    std::vector<report_table> tables;
    nlohmann::json by_snr = nlohmann::json::object();
};

#endif  // QUORVANE_DENOISE_EVAL_REPORT_H
