/*
 * Turns the per-processor clip measures into the evaluation's text tables, its JSON and a per-SNR
 * JSON summary. The constructor builds every table in a fixed order (speech conditions, words,
 * per-SNR groups, special cases, processors), then drops tables left without rows; print, to_json
 * and value read only those tables and by_snr. Most figures come from reduce, which selects clips
 * with a predicate and combines one processor's field over them by mean, sum or minimum, skipping
 * non-finite values. results is indexed as results[processor][clip], matching the order of names
 * and clips.
 */
#include "tools/quorvane_denoise_eval/report.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>

namespace {

// Keeps a running sum over finite values only. NaN measures (not applicable or failed) neither
// count nor shift the mean, and a mean over no values is NaN.
struct mean_of {
    double sum = 0;
    int count = 0;
    void add(double v) {
        if (std::isfinite(v)) {
            sum += v;
            ++count;
        }
    }
    double value() const { return count ? sum / count : NAN; }
};

// Mean, sum and lowest of the finite values; NaN when there are none.
class reduced {
public:
    void add(double v) {
        if (!std::isfinite(v)) return;
        m.add(v);
        low = std::min(low, v);
    }
    double mean() const { return m.value(); }
    // The sum is NaN rather than 0 when no value was finite, so an empty group reads as unmeasured
    // rather than as zero words.
    double sum() const { return m.count ? m.sum : NAN; }
    double min() const { return m.count ? low : NAN; }

private:
    mean_of m;
    // Starts at HUGE_VAL so the first finite value becomes the minimum; min() hides it behind the
    // count check.
    double low = HUGE_VAL;
};

// A figure as JSON: rounded to 0.001, null when not finite.
nlohmann::json json_value(double v) {
    // For example, 3.14159 becomes 3.142.
    return std::isfinite(v) ? nlohmann::json(std::round(v * 1000.0) / 1000.0) : nlohmann::json();
}

// A count as JSON: an integer, null when not finite.
nlohmann::json json_count(double v) {
    // Counts are held as doubles; llround turns 4.0 into the integer 4.
    return std::isfinite(v) ? nlohmann::json(std::llround(v)) : nlohmann::json();
}

// Only clips of case "speech" enter the speech and word tables; the other cases are reported by
// add_case_tables.
bool is_speech(const eval_clip& c) { return c.case_name == "speech"; }

// The noise kinds (in manifest order) and SNRs (ascending) of the noisy
// speech clips.
void speech_conditions(const std::vector<eval_clip>& clips, std::vector<std::string>& kinds,
                       std::vector<std::string>& snrs) {
    // Clean clips (noise "none") are skipped, so neither list holds their SNR. Kinds keep
    // first-seen order. Both vectors are appended to, so callers pass empty ones.
    for (const eval_clip& c : clips) {
        if (!is_speech(c) || c.noise_type == "none") continue;
        if (std::find(kinds.begin(), kinds.end(), c.noise_type) == kinds.end()) kinds.push_back(c.noise_type);
        if (std::find(snrs.begin(), snrs.end(), c.snr) == snrs.end()) snrs.push_back(c.snr);
    }
    // SNR labels are strings, so they are sorted by numeric value: "10" comes after "5", where
    // string order would put it first.
    std::sort(snrs.begin(), snrs.end(),
              [](const std::string& a, const std::string& b) { return std::stod(a) < std::stod(b); });
}

bool any_finite(const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Integer division: 8000 gives "8 kHz", and 44100 gives "44 kHz".
std::string rate_label(int rate) { return std::to_string(rate / 1000) + " kHz"; }

// Noise kinds whose recordings cover the whole band (the city ambience and
// the effect sounds are mostly recorded at 11 or 22 kHz).
bool full_band_kind(const std::string& kind) {
    return kind == "music" || kind == "babble" || kind == "stationary" || kind == "fan_hum";
}

}  // namespace

report::report(const std::vector<eval_clip>& clips, const std::vector<std::vector<clip_measures>>& results,
               const std::vector<processor_totals>& totals, std::vector<std::string> names)
    : clips(clips), results(results), totals(totals), names(std::move(names)) {
    // Tables are pushed in this order and print shows them in it. Empty ones are removed at the
    // end, so every shown table has at least one row.
    add_speech_tables();
    add_word_tables();
    add_snr_groups();
    add_case_tables();
    add_processor_table();
    tables.erase(std::remove_if(tables.begin(), tables.end(), [](const report_table& t) { return t.rows.empty(); }),
                 tables.end());
}

template <typename Selects>
std::vector<double> report::reduce(field f, Selects selects, bool with_input, reduction r) const {
    // Holds one reduced per processor. The input's SI-SDR is read from the first processor's
    // results only, with a guard for empty results. The returned vector has one value per
    // processor, preceded by the input mean when with_input is set; two processors with input give
    // three values. Each results row must hold one entry per clip.
    std::vector<reduced> m(names.size());
    mean_of input;
    for (size_t i = 0; i < clips.size(); ++i) {
        if (!selects(clips[i])) continue;
        if (with_input && !results.empty()) input.add(results[0][i].sisdr_in);
        // .*f reads the chosen clip_measures field through the member pointer, so one routine
        // serves every table.
        for (size_t p = 0; p < names.size(); ++p) m[p].add(results[p][i].*f);
    }
    std::vector<double> v;
    if (with_input) v.push_back(input.value());
    for (const reduced& x : m) {
        v.push_back(r == reduction::mean ? x.mean() : r == reduction::sum ? x.sum() : x.min());
    }
    return v;
}

void report::add_speech_tables() {
    std::vector<std::string> kinds, snrs;
    speech_conditions(clips, kinds, snrs);
    // Lists only the full-band kinds present: kinds babble, city and music give "(babble, music)".
    // The separator is left out right after the opening parenthesis.
    std::string full_band_label = "mean 0 and 5 dB, full-band kinds (";
    for (const std::string& k : kinds) {
        if (full_band_kind(k)) full_band_label += (full_band_label.back() == '(' ? "" : ", ") + k;
    }
    full_band_label += ")";
    const struct {
        const char* key;
        const char* title;
        field f;
        bool with_input;
    } per_condition[] = {
        {"sisdr_improvement", "SI-SDR improvement (dB); input: SI-SDR of the noisy input",
         &clip_measures::sisdr_improvement, true},
        {"speech_level", "Speech component level change (dB; projection of the output onto the clean speech)",
         &clip_measures::speech_level_db, false},
        {"pause_noise_down", "Noise in speech pauses (dB down)", &clip_measures::pause_db_down, false},
    };
    for (const auto& table : per_condition) {
        report_table t{table.key, table.title, table.with_input, {}};
        // A row is kept only when some value, the input column included, is finite. A kind/SNR
        // pair with no clips therefore leaves no row.
        auto row = [&](const std::string& label, auto selects) {
            std::vector<double> v = means(table.f, selects, table.with_input);
            if (any_finite(v)) t.rows.emplace_back(label, std::move(v));
        };
        // Rows run kind by kind over the ascending SNRs. Then come per-SNR means over all noisy
        // kinds, the pooled 0 and 5 dB rows, and the mean of all noisy clips.
        for (const std::string& k : kinds) {
            for (const std::string& s : snrs) {
                row(k + " " + s + " dB", [&](const eval_clip& c) {
                    return is_speech(c) && c.noise_type == k && c.snr == s;
                });
            }
        }
        for (const std::string& s : snrs) {
            row("mean " + s + " dB",
                [&](const eval_clip& c) { return is_speech(c) && c.noise_type != "none" && c.snr == s; });
        }
        row("mean 0 and 5 dB", [&](const eval_clip& c) {
            // Matches SNR strings exactly, so the pooled rows only pick up clips labelled "0" or
            // "5".
            return is_speech(c) && c.noise_type != "none" && (c.snr == "0" || c.snr == "5");
        });
        row(full_band_label, [&](const eval_clip& c) {
            return is_speech(c) && full_band_kind(c.noise_type) && (c.snr == "0" || c.snr == "5");
        });
        row("mean all noisy", [&](const eval_clip& c) { return is_speech(c) && c.noise_type != "none"; });
        tables.push_back(std::move(t));
    }

    auto is_clean = [&](const eval_clip& c) { return is_speech(c) && c.noise_type == "none"; };
    // Unlike the per-condition tables, these rows are added even when all their values are NaN.
    // The table is kept only when some clean speech clip exists.
    report_table clean{"clean", "Clean speech in", false, {}};
    clean.rows.emplace_back("output SI-SDR (dB)", means(&clip_measures::sisdr_out, is_clean, false));
    clean.rows.emplace_back("speech level (dB)", means(&clip_measures::speech_level_db, is_clean, false));
    clean.rows.emplace_back("quiet frames cut (%)", means(&clip_measures::quiet_cut_share, is_clean, false));
    if (std::any_of(clips.begin(), clips.end(), is_clean)) tables.push_back(std::move(clean));

    auto mean_0_5 = [&](const eval_clip& c) {
        return is_speech(c) && c.noise_type != "none" && (c.snr == "0" || c.snr == "5");
    };
    report_table summary{"summary", "Summary (speech clips)", false, {}};
    summary.rows.emplace_back("SI-SDR improvement, mean 0 and 5 dB",
                              means(&clip_measures::sisdr_improvement, mean_0_5, false));
    auto full_band_0_5 = [&](const eval_clip& c) { return mean_0_5(c) && full_band_kind(c.noise_type); };
    summary.rows.emplace_back("SI-SDR improvement, 0 and 5 dB, full-band kinds",
                              means(&clip_measures::sisdr_improvement, full_band_0_5, false));
    // Returns a predicate bound to one SNR string. It selects by SNR alone, without checking the
    // noise kind.
    auto at_snr = [&](const char* snr) {
        return [snr](const eval_clip& c) { return is_speech(c) && c.snr == snr; };
    };
    summary.rows.emplace_back("SI-SDR improvement, mean 10 dB",
                              means(&clip_measures::sisdr_improvement, at_snr("10"), false));
    summary.rows.emplace_back("SI-SDR improvement, mean 20 dB",
                              means(&clip_measures::sisdr_improvement, at_snr("20"), false));
    summary.rows.emplace_back("noise in pauses, mean 0 and 5 dB",
                              means(&clip_measures::pause_db_down, mean_0_5, false));
    summary.rows.emplace_back("noise in pauses, 0 and 5 dB, full-band kinds",
                              means(&clip_measures::pause_db_down, full_band_0_5, false));
    summary.rows.emplace_back("speech level, mean 0 and 5 dB", means(&clip_measures::speech_level_db, mean_0_5, false));
    summary.rows.emplace_back("speech level, mean 10 dB", means(&clip_measures::speech_level_db, at_snr("10"), false));
    summary.rows.emplace_back("speech level at 20 dB SNR", means(&clip_measures::speech_level_db, [&](const eval_clip& c) {
                                  return is_speech(c) && c.snr == "20";
                              }, false));
    summary.rows.emplace_back("clean SI-SDR", means(&clip_measures::sisdr_out, is_clean, false));
    summary.rows.emplace_back("quiet frames cut (%)", means(&clip_measures::quiet_cut_share, is_clean, false));
    auto is_noisy = [&](const eval_clip& c) { return is_speech(c) && c.noise_type != "none"; };
    // Word counts are summed over clips and the worst word is the minimum over clips, so these
    // rows give totals and the single worst gain rather than means.
    summary.rows.emplace_back("words more than 6 dB down, all noisy",
                              reduce(&clip_measures::words_down_6, is_noisy, false, reduction::sum));
    summary.rows.emplace_back("words more than 6 dB down, clean",
                              reduce(&clip_measures::words_down_6, is_clean, false, reduction::sum));
    summary.rows.emplace_back("worst word (dB), all noisy",
                              reduce(&clip_measures::worst_word_db, is_noisy, false, reduction::min));
    summary.rows.emplace_back("worst word (dB), clean",
                              reduce(&clip_measures::worst_word_db, is_clean, false, reduction::min));
    // Without speech clips the summary is emptied, and the constructor then drops it.
    if (std::none_of(clips.begin(), clips.end(), is_speech)) summary.rows.clear();
    tables.push_back(std::move(summary));
}

void report::add_word_tables() {
    std::vector<std::string> kinds, snrs;
    speech_conditions(clips, kinds, snrs);
    const struct {
        const char* key;
        const char* title;
        field f;
        reduction r;
    } word_tables[] = {
        {"words", "Words (runs of clean speech between pauses of 0.3 s or more): count", &clip_measures::words,
         reduction::sum},
        {"words_down_3", "Words more than 3 dB down (count; a word's gain: projection of the output onto it)",
         &clip_measures::words_down_3, reduction::sum},
        {"words_down_6", "Words more than 6 dB down (count)", &clip_measures::words_down_6, reduction::sum},
        {"words_down_10", "Words more than 10 dB down (count)", &clip_measures::words_down_10, reduction::sum},
        {"worst_word", "Worst word's gain (dB; -60: nothing of it left)", &clip_measures::worst_word_db,
         reduction::min},
    };
    for (const auto& table : word_tables) {
        // The fifth member marks count tables: summed tables print with no decimals and become
        // integers in JSON.
        report_table t{table.key, table.title, false, {}, table.r == reduction::sum};
        auto row = [&](const std::string& label, auto selects) {
            std::vector<double> v = reduce(table.f, selects, false, table.r);
            if (any_finite(v)) t.rows.emplace_back(label, std::move(v));
        };
        for (const std::string& k : kinds) {
            for (const std::string& s : snrs) {
                row(k + " " + s + " dB", [&](const eval_clip& c) {
                    return is_speech(c) && c.noise_type == k && c.snr == s;
                });
            }
        }
        // The clean row sits between the per-condition rows and the per-SNR totals.
        row("clean", [](const eval_clip& c) { return is_speech(c) && c.noise_type == "none"; });
        for (const std::string& s : snrs) {
            row("all " + s + " dB", [&](const eval_clip& c) {
                return is_speech(c) && c.noise_type != "none" && c.snr == s;
            });
        }
        row("all noisy", [](const eval_clip& c) { return is_speech(c) && c.noise_type != "none"; });
        tables.push_back(std::move(t));
    }
}

void report::add_snr_groups() {
    std::vector<std::string> kinds, snrs;
    speech_conditions(clips, kinds, snrs);
    const struct {
        const char* key;
        field f;
        reduction r;
        char input;  // 'n': noisy groups only, 'c': the clean group only, 'b': both
    } measures[] = {
        {"sisdr_improvement", &clip_measures::sisdr_improvement, reduction::mean, 'n'},
        {"clean_sisdr", &clip_measures::sisdr_out, reduction::mean, 'c'},
        {"speech_level", &clip_measures::speech_level_db, reduction::mean, 'b'},
        {"words", &clip_measures::words, reduction::sum, 'b'},
        {"words_down_3", &clip_measures::words_down_3, reduction::sum, 'b'},
        {"words_down_6", &clip_measures::words_down_6, reduction::sum, 'b'},
        {"words_down_10", &clip_measures::words_down_10, reduction::sum, 'b'},
        {"worst_word_db", &clip_measures::worst_word_db, reduction::min, 'b'},
    };
    // Groups are the noisy SNRs, plus "clean" when some speech clip carries the SNR label "clean".
    std::vector<std::string> groups = snrs;
    if (std::any_of(clips.begin(), clips.end(), [](const eval_clip& c) { return is_speech(c) && c.snr == "clean"; }))
        groups.push_back("clean");
    for (const std::string& s : groups) {
        const bool clean = s == "clean";
        std::vector<std::string> group_kinds{"all"};
        if (!clean) group_kinds.insert(group_kinds.end(), kinds.begin(), kinds.end());
        nlohmann::json g = nlohmann::json::object();
        for (const auto& m : measures) {
            // The input letter picks the groups a measure appears in: a noisy group takes only 'n'
            // and 'b', the clean group only 'c' and 'b'. For example, clean_sisdr appears only
            // under "clean".
            if (m.input != 'b' && m.input != (clean ? 'c' : 'n')) continue;
            nlohmann::json per_kind = nlohmann::json::object();
            for (const std::string& k : group_kinds) {
                const std::vector<double> v = reduce(m.f, [&](const eval_clip& c) {
                    // "all" pools every speech clip with this SNR label; any other kind must also
                    // match the clip's noise kind.
                    return is_speech(c) && c.snr == s && (k == "all" || c.noise_type == k);
                }, false, m.r);
                nlohmann::json values = nlohmann::json::object();
                for (size_t p = 0; p < names.size(); ++p) {
                    values[names[p]] = m.r == reduction::sum ? json_count(v[p]) : json_value(v[p]);
                }
                per_kind[k] = values;
            }
            g[m.key] = per_kind;
        }
        // by_snr is nested by group, measure key, kind and processor name. Noisy groups are keyed
        // "snr" plus the label, e.g. "snr5", and the clean group is keyed "clean".
        by_snr[clean ? s : "snr" + s] = g;
    }
}

void report::add_case_tables() {
    // Level steps: each step clip against its clip without the step.
    std::map<std::string, size_t> by_path;
    // Maps each clip's noisy path to its index, so a step clip can find its reference clip. A
    // repeated path keeps the last index.
    for (size_t i = 0; i < clips.size(); ++i) by_path[clips[i].noisy_path] = i;
    report_table steps{"level_steps",
                       "Level steps: speech level after the step minus the same without the step (dB)", false, {}};
    std::vector<std::pair<std::string, int>> conditions;
    for (const eval_clip& c : clips) {
        // Conditions are (variant, step) pairs in first-seen order. Clips with step_db 0 get no
        // row of their own.
        if (c.case_name != "step" || c.step_db == 0) continue;
        const std::string variant = c.noise_type == "none" ? "floor only" : c.noise_type + " " + c.snr + " dB";
        const std::pair<std::string, int> key{variant, c.step_db};
        if (std::find(conditions.begin(), conditions.end(), key) == conditions.end()) conditions.push_back(key);
    }
    for (const auto& cond : conditions) {
        // Part 0 compares the first utterance after the step; part 1 compares the rest of the
        // clip.
        for (int part = 0; part < 2; ++part) {
            std::vector<mean_of> m(names.size());
            for (size_t i = 0; i < clips.size(); ++i) {
                const eval_clip& c = clips[i];
                const std::string variant =
                    c.noise_type == "none" ? "floor only" : c.noise_type + " " + c.snr + " dB";
                if (c.case_name != "step" || c.step_db != cond.second || variant != cond.first) continue;
                const auto ref = by_path.find(c.reference);
                // A step clip whose reference path matches no clip is left out of the mean.
                if (ref == by_path.end()) continue;
                for (size_t p = 0; p < names.size(); ++p) {
                    const clip_measures& a = results[p][i];
                    const clip_measures& b = results[p][ref->second];
                    // Each value is the step clip minus its reference. A first-utterance level of
                    // -4.1 dB against -1.0 dB without the step gives -3.1 dB. A NaN on either side
                    // is dropped by mean_of.
                    m[p].add(part == 0 ? a.step_first_db - b.step_first_db : a.step_rest_db - b.step_rest_db);
                }
            }
            std::vector<double> v;
            for (const mean_of& x : m) v.push_back(x.value());
            char label[96];
            // snprintf cuts labels longer than 95 characters.
            std::snprintf(label, sizeof label, "%s, %+d dB: %s", cond.first.c_str(), cond.second,
                          part == 0 ? "first utterance" : "rest");
            steps.rows.emplace_back(label, std::move(v));
        }
    }
    // The table is pushed even when empty; the constructor removes it if no step condition was
    // found.
    tables.push_back(std::move(steps));

    // One row per noise kind of the case and field, then their mean.
    auto by_kind = [&](report_table table, const std::string& case_name,
                       std::initializer_list<std::pair<const char*, field>> fields) {
        // The table is taken by value and moved into tables. Kinds are the case's noise kinds in
        // first-seen order, and rows run kind by kind over the given fields.
        std::vector<std::string> kinds;
        for (const eval_clip& c : clips) {
            if (c.case_name == case_name && std::find(kinds.begin(), kinds.end(), c.noise_type) == kinds.end())
                kinds.push_back(c.noise_type);
        }
        // "mean" pools every clip of the case. With no clips of the case, no row is added and the
        // table is later dropped.
        if (!kinds.empty()) kinds.push_back("mean");
        for (const std::string& k : kinds) {
            for (const auto& f : fields) {
                table.rows.emplace_back(k + ": " + f.first, means(f.second, [&](const eval_clip& c) {
                                            return c.case_name == case_name && (k == "mean" || c.noise_type == k);
                                        }, false));
            }
        }
        tables.push_back(std::move(table));
    };
    by_kind({"cold_start", "Cold start: noise reduction (dB) and speech level (dB) from sample 0", false, {}}, "cold",
            {{"noise reduction, first 0.1 s", &clip_measures::cold_nr_100},
             {"noise reduction, first 0.25 s", &clip_measures::cold_nr_250},
             {"noise reduction, first 0.5 s", &clip_measures::cold_nr_500},
             {"speech level, first 0.1 s", &clip_measures::cold_level_100},
             {"speech level, first 0.25 s", &clip_measures::cold_level_250},
             {"speech level, first 0.5 s", &clip_measures::cold_level_500}});
    by_kind({"cold_start_noise_first",
             "Cold start with noise alone before the talker: noise reduction (dB) from sample 0, the talker's "
             "level (dB) over its first 0.5 s",
             false, {}},
            "cold_noise",
            {{"noise reduction, first 0.1 s", &clip_measures::lead_nr_100},
             {"noise reduction, first 0.25 s", &clip_measures::lead_nr_250},
             {"noise reduction, first 0.5 s", &clip_measures::lead_nr_500},
             {"talker's level, first 0.5 s", &clip_measures::lead_talker_db}});

    auto is_case = [](const char* name) { return [name](const eval_clip& c) { return c.case_name == name; }; };
    report_table music{"music_alone", "Music alone (no speech)", false, {}};
    // Rows are added only when music clips exist; otherwise the empty table is dropped.
    if (std::any_of(clips.begin(), clips.end(), is_case("music"))) {
        music.rows.emplace_back("output level change (dB)", means(&clip_measures::level_change_db, is_case("music"), false));
        music.rows.emplace_back("SI-SDR of output against input (dB)",
                                means(&clip_measures::sisdr_vs_input, is_case("music"), false));
    }
    tables.push_back(std::move(music));

    report_table tones{"tones", "Tones: output level relative to input (dB)", false, {}};
    std::vector<std::string> tone_names;
    for (const eval_clip& c : clips) {
        if (c.case_name == "tone") tone_names.push_back(c.noisy_path);
    }
    // Each tone clip gets its own three rows of raw per-processor values, not a mean.
    for (const std::string& path : tone_names) {
        // The paths were taken from clips, so the lookup finds an existing entry; with a repeated
        // path it finds the last clip.
        const size_t i = by_path[path];
        // For tone noise the label is the part after the last '/', e.g. "tones/1k.wav" gives
        // "1k.wav". A path without '/' gives npos + 1, which is 0, and so the whole path.
        const std::string label = clips[i].noise_type == "tone" ? path.substr(path.find_last_of('/') + 1) : path;
        const std::pair<const char*, field> at[] = {{" at 0.5 s", &clip_measures::tone_at_0_5},
                                                    {" at 2 s", &clip_measures::tone_at_2},
                                                    {" at 5 s", &clip_measures::tone_at_5}};
        for (const auto& a : at) {
            std::vector<double> v;
            for (size_t p = 0; p < names.size(); ++p) v.push_back(results[p][i].*a.second);
            tones.rows.emplace_back(label + a.first, std::move(v));
        }
    }
    if (std::any_of(clips.begin(), clips.end(), is_case("dtmf"))) {
        tones.rows.emplace_back("DTMF bursts before 0.5 s", means(&clip_measures::dtmf_early_db, is_case("dtmf"), false));
        tones.rows.emplace_back("DTMF bursts after 0.5 s", means(&clip_measures::dtmf_late_db, is_case("dtmf"), false));
    }
    tables.push_back(std::move(tones));

    report_table rates{"talker_rates", "Talkers at 8, 16 and 48 kHz (reference: the clean clip through the same "
                       "resampling)", false, {}};
    std::vector<int> rate_list;
    std::vector<std::string> rate_kinds;
    for (const eval_clip& c : clips) {
        if (c.case_name != "rate") continue;
        if (std::find(rate_list.begin(), rate_list.end(), c.rate) == rate_list.end()) rate_list.push_back(c.rate);
        if (c.noise_type != "none" &&
            std::find(rate_kinds.begin(), rate_kinds.end(), c.noise_type) == rate_kinds.end())
            rate_kinds.push_back(c.noise_type);
    }
    // Rates print in ascending order; noisy kinds keep first-seen order.
    std::sort(rate_list.begin(), rate_list.end());
    for (int r : rate_list) {
        auto at_rate = [r](const eval_clip& c) { return c.case_name == "rate" && c.rate == r; };
        const std::string l = rate_label(r) + ": ";
        // These rows are added for each rate whether or not they have finite values. The pause row
        // looks only at white noise.
        rates.rows.emplace_back(l + "white noise in pauses (dB down)", means(&clip_measures::pause_db_down, [&](const eval_clip& c) {
                                    return at_rate(c) && c.noise_type == "white";
                                }, false));
        for (const std::string& k : rate_kinds) {
            rates.rows.emplace_back(l + "SI-SDR improvement, " + k, means(&clip_measures::sisdr_improvement, [&](const eval_clip& c) {
                                        return at_rate(c) && c.noise_type == k;
                                    }, false));
        }
        rates.rows.emplace_back(l + "SI-SDR improvement, all noisy", means(&clip_measures::sisdr_improvement, [&](const eval_clip& c) {
                                    return at_rate(c) && c.noise_type != "none";
                                }, false));
        rates.rows.emplace_back(l + "clean SI-SDR", means(&clip_measures::sisdr_out, [&](const eval_clip& c) {
                                    return at_rate(c) && c.noise_type == "none";
                                }, false));
        rates.rows.emplace_back(l + "speech level, all noisy", means(&clip_measures::speech_level_db, [&](const eval_clip& c) {
                                    return at_rate(c) && c.noise_type != "none";
                                }, false));
    }
    tables.push_back(std::move(rates));
}

void report::add_processor_table() {
    report_table t{"processors", "Processors", false, {}};
    std::vector<double> cpu, lag, failed;
    for (const processor_totals& s : totals) {
        // Mean CPU time per block in microseconds: 2.4 s over 120000 blocks gives 20 us. With no
        // blocks the figure is NaN.
        cpu.push_back(s.blocks ? 1e6 * s.cpu_seconds / static_cast<double>(s.blocks) : NAN);
        lag.push_back(s.lag);
        failed.push_back(s.failed);
    }
    // print and to_json pair these values with names by position.
    t.rows.emplace_back("CPU us / 10 ms block", cpu);
    t.rows.emplace_back("latency (samples)", lag);
    t.rows.emplace_back("failed clips", failed);
    tables.push_back(std::move(t));
}

void report::print(std::FILE* out) const {
    // Columns are at least 12 wide and wide enough for the longest name. Labels are at least 24
    // wide and as wide as the longest label in any table, so every table lines up the same way.
    int w = 12, label_width = 24;
    for (const std::string& n : names) w = std::max(w, static_cast<int>(n.size()));
    for (const report_table& t : tables) {
        for (const auto& r : t.rows) label_width = std::max(label_width, static_cast<int>(r.first.size()));
    }
    for (const report_table& t : tables) {
        std::fprintf(out, "\n%s\n%-*s", t.title.c_str(), label_width, "condition");
        if (t.with_input) std::fprintf(out, " %*s", w, "input");
        for (const std::string& n : names) std::fprintf(out, " %*s", w, n.c_str());
        std::fprintf(out, "\n");
        for (const auto& r : t.rows) {
            std::fprintf(out, "%-*s", label_width, r.first.c_str());
            for (double v : r.second) {
                if (std::isfinite(v)) {
                    // Count tables print with no decimals and others with two; non-finite values
                    // print as '-'.
                    std::fprintf(out, " %*.*f", w, t.counts ? 0 : 2, v);
                } else {
                    std::fprintf(out, " %*s", w, "-");
                }
            }
            std::fprintf(out, "\n");
        }
    }
}

nlohmann::json report::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    j["processors"] = names;
    nlohmann::json tj = nlohmann::json::object();
    for (const report_table& t : tables) {
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& r : t.rows) {
            nlohmann::json values = nlohmann::json::object();
            size_t at = 0;
            // With an input column, the first value is the input's and processor values start at
            // index 1.
            if (t.with_input) {
                values["input"] = std::isfinite(r.second[0]) ? nlohmann::json(r.second[0]) : nlohmann::json();
                at = 1;
            }
            for (size_t p = 0; p < names.size(); ++p) {
                const double v = r.second[at + p];
                // Counts become integers and other figures are rounded to 0.001; both are null
                // when not finite.
                values[names[p]] = t.counts ? json_count(v) : json_value(v);
            }
            rows.push_back({{"label", r.first}, {"values", values}});
        }
        // Tables are keyed by key. The keys set in this file are all distinct, so no table
        // overwrites another.
        tj[t.key] = {{"title", t.title}, {"rows", rows}};
    }
    j["tables"] = tj;
    j["by_snr"] = by_snr;
    return j;
}

// Returns the first matching figure, skipping the input column. It returns NaN when the table was
// dropped or the label or name is not found.
double report::value(const std::string& key, const std::string& label, const std::string& name) const {
    for (const report_table& t : tables) {
        if (t.key != key) continue;
        for (const auto& r : t.rows) {
            if (r.first != label) continue;
            for (size_t p = 0; p < names.size(); ++p) {
                if (names[p] == name) return r.second[(t.with_input ? 1 : 0) + p];
            }
        }
    }
    return NAN;
}
