// quorvane-denoise-eval: measures the engine's noise suppressors and two
// classical peers on the same files.
//
//   quorvane-denoise-eval [--set DIR] [--jobs N] [--limit N] [--only A,B] [--clips-csv FILE]
//                         [--json FILE] [--dfn-weights FILE] [--low-weights FILE]
//   quorvane-denoise-eval --self-test
//
// DIR holds manifest.tsv and the clean/noisy WAV files written by
// tools/train/make_eval_set.py: by default the package-held-out set
// (/work/datasets/eval-pkg, with its level-step, cold-start, music, tone,
// DTMF and 8/16/48 kHz talker cases); --set /work/datasets/eval takes the
// older voice-held-out set. Every file runs, in 10 ms blocks from a fresh
// state, through
//   engine-off    the engine with noise suppression off (the chain itself)
//   engine-low-hand, engine-low-trained
//                 QVN_CONTROL_ANC_ENABLE 1, QVN_CONTROL_ANC_HIGH 0, mix 100,
//                 with the hand-tuned or the trained low-level suppressor
//                 (chosen for each talker on the thread that builds it;
//                 --low-weights FILE loads the trained one's weights first)
//   engine-dfn    QVN_CONTROL_ANC_ENABLE 1, QVN_CONTROL_ANC_HIGH 1, mix 100
//   webrtc-vhigh  WebRTC audio processing 0.3, noise suppression only, very high
//   webrtc-mod    the same at its moderate level
//   speex         the speexdsp preprocessor, denoise only (its default -15 dB)
// and, with --only, engine-low (the build's default low-level suppressor).
// A talker at 8 or 16 kHz enters the engine at that rate through the flat
// interface (the engine resamples it to 48 kHz); the peers get the same file
// taken to 48 kHz by the engine's own resampler (eval_set.h), and the clean
// reference goes through that resampler too. measures.h defines the measures,
// report.h the tables; --json writes the same tables as JSON.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/quorvane.h"
#include "engine/quorvane_dfn_weights.h"
#include "engine/quorvane_rnnoise_weights.h"
#include "tools/quorvane_denoise_eval/eval_set.h"
#include "tools/quorvane_denoise_eval/measures.h"
#include "tools/quorvane_denoise_eval/processors.h"
#include "tools/quorvane_denoise_eval/report.h"

namespace {

constexpr int RATE = EVAL_RATE;
constexpr int BLOCK = 480;             // 10 ms at 48 kHz
constexpr int TAIL = MAX_LAG + BLOCK;  // silence appended so delayed output is complete

// The processors of this run (the default ones, or those named with --only).
std::vector<processor_info> selected;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct run_result {
    std::vector<float> out;  // 48 kHz: input length + TAIL, rounded up to whole blocks
    double cpu_seconds = 0;
    int blocks = 0;
};

// The clip through a fresh processor: engine processors take the clip at its
// own rate, the peers its 48 kHz version.
run_result run_clip(processor_kind k, engine_library& engine, const eval_clip& c) {
    run_result r;
    r.blocks = static_cast<int>((c.noisy48.size() + TAIL + BLOCK - 1) / BLOCK);
    std::unique_ptr<processor> p = make_processor(k, engine, c.rate);
    const int rate = p->input_rate();
    const std::vector<float>& x = rate == c.rate ? c.noisy : c.noisy48;
    const size_t in_block = static_cast<size_t>(rate / 100);
    std::vector<float> in(static_cast<size_t>(r.blocks) * in_block, 0.0f);
    std::copy(x.begin(), x.begin() + static_cast<long>(std::min(x.size(), in.size())), in.begin());
    r.out.assign(static_cast<size_t>(r.blocks) * BLOCK, 0.0f);
    const double start = thread_cpu_seconds();
    for (int b = 0; b < r.blocks; ++b) p->process(&in[static_cast<size_t>(b) * in_block], &r.out[static_cast<size_t>(b) * BLOCK]);
    r.cpu_seconds = thread_cpu_seconds() - start;
    return r;
}

// Calibration clips: 48 kHz speech clips, the clean ones and those at the two
// highest SNRs, at most 12.
std::vector<size_t> calibration_clips(const std::vector<eval_clip>& clips) {
    std::vector<size_t> picked;
    for (const char* snr : {"clean", "20", "10"}) {
        for (size_t i = 0; i < clips.size() && picked.size() < 12; ++i) {
            if (clips[i].case_name == "speech" && clips[i].rate == RATE && clips[i].snr == snr) picked.push_back(i);
        }
    }
    if (picked.empty() && !clips.empty()) picked.push_back(0);
    return picked;
}

// The most frequent cross-correlation peak over the calibration clips.
int find_latency(processor_kind k, const std::vector<eval_clip>& clips, engine_library& engine) {
    std::map<int, int> votes;
    for (size_t i : calibration_clips(clips)) {
        const run_result r = run_clip(k, engine, clips[i]);
        ++votes[best_lag(clips[i].noisy48, r.out)];
    }
    int lag = 0, most = -1;
    for (const auto& v : votes) {
        if (v.second > most) {
            most = v.second;
            lag = v.first;
        }
    }
    return lag;
}

void evaluate(const std::vector<eval_clip>& clips, int jobs, std::vector<std::vector<clip_measures>>& results,
              std::vector<processor_totals>& sums) {
    results.assign(selected.size(), std::vector<clip_measures>(clips.size()));
    sums.assign(selected.size(), processor_totals{});
    {
        engine_library engine;
        for (size_t p = 0; p < selected.size(); ++p) sums[p].lag = find_latency(selected[p].kind, clips, engine);
    }
    // Longest clips first, so the workers finish together.
    std::vector<size_t> order(clips.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return clips[a].noisy48.size() > clips[b].noisy48.size(); });
    std::atomic<size_t> next{0};
    std::mutex sums_mutex;
    const size_t work = selected.size() * clips.size();
    auto worker = [&]() {
        engine_library engine;
        for (size_t w = next++; w < work; w = next++) {
            const size_t i = order[w / selected.size()];
            const size_t p = w % selected.size();
            const run_result r = run_clip(selected[p].kind, engine, clips[i]);
            results[p][i] = measure_clip(clips[i], r.out, sums[p].lag);
            std::lock_guard<std::mutex> lock(sums_mutex);
            sums[p].cpu_seconds += r.cpu_seconds;
            sums[p].blocks += r.blocks;
            if (results[p][i].failed) ++sums[p].failed;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < std::max(1, jobs); ++t) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();
}

std::vector<std::string> selected_names() {
    std::vector<std::string> names;
    for (const processor_info& p : selected) names.push_back(p.name);
    return names;
}

void write_clip_csv(const std::string& path, const std::vector<eval_clip>& clips,
                    const std::vector<std::vector<clip_measures>>& results) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    std::fprintf(f, "processor,noisy,case,rate,noise_type,snr,sisdr_in,sisdr_out,sisdr_improvement,speech_level_db,"
                    "pause_db_down,quiet_cut_share,step_first_db,step_rest_db,cold_nr_100,cold_nr_250,cold_nr_500,"
                    "cold_level_100,cold_level_250,cold_level_500,level_change_db,sisdr_vs_input,tone_at_0_5,"
                    "tone_at_2,tone_at_5,dtmf_early_db,dtmf_late_db,words,words_down_3,words_down_6,words_down_10,"
                    "worst_word_db,worst_word_at_s,lead_nr_100,lead_nr_250,lead_nr_500,lead_talker_db\n");
    for (size_t p = 0; p < selected.size(); ++p) {
        for (size_t i = 0; i < clips.size(); ++i) {
            const clip_measures& m = results[p][i];
            const eval_clip& c = clips[i];
            std::fprintf(f,
                         "%s,%s,%s,%d,%s,%s,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,"
                         "%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.0f,%.0f,%.0f,%.0f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f\n",
                         selected[p].name, c.noisy_path.c_str(), c.case_name.c_str(), c.rate, c.noise_type.c_str(),
                         c.snr.c_str(), m.sisdr_in, m.sisdr_out, m.sisdr_improvement, m.speech_level_db,
                         m.pause_db_down, m.quiet_cut_share, m.step_first_db, m.step_rest_db, m.cold_nr_100,
                         m.cold_nr_250, m.cold_nr_500, m.cold_level_100, m.cold_level_250, m.cold_level_500,
                         m.level_change_db, m.sisdr_vs_input, m.tone_at_0_5, m.tone_at_2, m.tone_at_5,
                         m.dtmf_early_db, m.dtmf_late_db, m.words, m.words_down_3, m.words_down_6, m.words_down_10,
                         m.worst_word_db, m.worst_word_at, m.lead_nr_100, m.lead_nr_250, m.lead_nr_500,
                         m.lead_talker_db);
        }
    }
    std::fclose(f);
}

// --------------------------------------------------------------- self-test

// Word segmentation and gain on tone bursts: 1 s of silence, three 0.3 s
// bursts `gap` s apart (optionally a 40 ms blip after a further 0.5 s), the
// output the reference with the middle burst scaled. The first case goes
// through measure_clip with the output delayed by 2 samples more than the
// latency given, so the per-clip alignment must find it.
int word_self_test() {
    const struct {
        const char* what;
        double gap_s;
        float middle;
        bool blip;
        double words, down_3, down_6, down_10, worst_db, worst_at;
    } cases[] = {
        {"middle burst 20 dB down", 0.5, 0.1f, false, 3, 1, 1, 1, -20.0, 1.8},
        {"middle burst inverted", 0.5, -1.0f, false, 3, 1, 1, 1, WORD_GAIN_FLOOR_DB, 1.8},
        {"bursts 0.2 s apart are one word", 0.2, 0.1f, false, 1, 1, 0, 0, 20.0 * std::log10(2.1 / 3.0), 1.0},
        {"a 40 ms blip is no word", 0.5, 1.0f, true, 3, 0, 0, 0, 0.0, 1.0},
    };
    int failures = 0;
    for (const auto& t : cases) {
        const size_t burst = static_cast<size_t>(0.3 * RATE), gap = static_cast<size_t>(t.gap_s * RATE);
        const size_t n = RATE + 3 * burst + 2 * gap + RATE;
        std::vector<float> ref(n, 0.0f), y(n, 0.0f);
        for (int b = 0; b < 3; ++b) {
            const size_t from = RATE + static_cast<size_t>(b) * (burst + gap);
            for (size_t i = 0; i < burst; ++i) {
                ref[from + i] = static_cast<float>(0.1 * std::sin(2 * M_PI * 500.0 * static_cast<double>(i) / RATE));
                y[from + i] = (b == 1 ? t.middle : 1.0f) * ref[from + i];
            }
        }
        if (t.blip) {
            const size_t from = RATE + 3 * burst + 2 * gap + RATE / 2;
            for (size_t i = 0; i < static_cast<size_t>(0.04 * RATE); ++i) {
                y[from + i] = ref[from + i] = static_cast<float>(0.1 * std::sin(2 * M_PI * 500.0 * static_cast<double>(i) / RATE));
            }
        }
        clip_measures m;
        if (&t == &cases[0]) {
            eval_clip c;
            c.noise_type = "none";
            c.snr = "clean";
            c.noisy = c.noisy48 = c.clean48 = ref;
            const int lag = 100;
            std::vector<float> out(n + TAIL, 0.0f);
            std::copy(y.begin(), y.end(), out.begin() + lag + 2);
            m = measure_clip(c, out, lag);
        } else {
            word_measures(ref.data(), y.data(), n, WARM_UP, m);
        }
        const bool ok = m.words == t.words && m.words_down_3 == t.down_3 && m.words_down_6 == t.down_6 &&
                        m.words_down_10 == t.down_10 && std::fabs(m.worst_word_db - t.worst_db) < 0.01 &&
                        std::fabs(m.worst_word_at - t.worst_at) < 0.011;
        if (!ok) {
            std::printf("self-test FAILED: words, %s: %.0f words, %.0f/%.0f/%.0f down, worst %.2f dB at %.3f s\n",
                        t.what, m.words, m.words_down_3, m.words_down_6, m.words_down_10, m.worst_word_db,
                        m.worst_word_at);
            ++failures;
        }
    }
    return failures;
}

// A cold start with noise alone before the talker, through measure_clip:
// an output that halves the noise and keeps the talker must measure 6 dB of
// reduction in every window and the talker at 0 dB.
int cold_noise_self_test() {
    const size_t lead = RATE / 2, n = 2 * RATE;
    eval_clip c;
    c.case_name = "cold_noise";
    c.noise_type = "white";
    c.snr = "5";
    c.clean48.assign(n, 0.0f);
    c.noisy48.assign(n, 0.0f);
    std::vector<float> out(n + TAIL, 0.0f);
    uint32_t seed = 7;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = 0.01f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
        if (i >= lead) c.clean48[i] = static_cast<float>(0.1 * std::sin(2 * M_PI * 300.0 * static_cast<double>(i) / RATE));
        c.noisy48[i] = c.clean48[i] + noise;
        out[i] = c.clean48[i] + 0.5f * noise;
    }
    c.noisy = c.noisy48;
    const clip_measures m = measure_clip(c, out, 0);
    const double halved = 20.0 * std::log10(2.0);
    const bool ok = std::fabs(m.lead_nr_100 - halved) < 0.05 && std::fabs(m.lead_nr_250 - halved) < 0.05 &&
                    std::fabs(m.lead_nr_500 - halved) < 0.05 && std::fabs(m.lead_talker_db) < 0.05;
    if (!ok) {
        std::printf("self-test FAILED: cold start with noise first: %.2f/%.2f/%.2f dB down, talker %.2f dB\n",
                    m.lead_nr_100, m.lead_nr_250, m.lead_nr_500, m.lead_talker_db);
        return 1;
    }
    return 0;
}

// Synthetic clips (voiced bursts with pauses, clean and in white noise at
// 5 dB SNR; the same at 16 kHz) through every processor: checks that the
// engine chain without suppression is transparent and found at latency 0,
// that every measure is finite, and that the suppressors do remove noise in
// pauses.
int self_test() {
    const size_t n = 3 * RATE;
    std::vector<float> speech(n, 0.0f);
    uint32_t seed = 12345;
    auto uniform = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    };
    for (size_t i = RATE; i < n; ++i) {
        const double t = static_cast<double>(i) / RATE;
        if (std::fmod(t, 0.5) > 0.3) continue;  // 300 ms of voice, 200 ms pause
        double v = 0;
        for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * 140.0 * h * t) / h;
        speech[i] = static_cast<float>(0.02 * v * (1.0 + 0.3 * uniform()));
    }
    std::vector<float> noisy = speech;
    const double level = active_power(frame_powers(speech.data(), n));
    const float noise_rms = static_cast<float>(std::sqrt(level / std::pow(10.0, 0.5) * 12.0));  // uniform: var 1/12
    for (float& v : noisy) v += noise_rms * uniform();
    std::vector<eval_clip> clips(3);
    clips[0].noisy_path = "clean";
    clips[0].noise_type = "none";
    clips[0].snr = "clean";
    clips[0].noisy = clips[0].noisy48 = clips[0].clean48 = speech;
    clips[1].noisy_path = "noisy";
    clips[1].noise_type = "white";
    clips[1].snr = "5";
    clips[1].noisy = clips[1].noisy48 = noisy;
    clips[1].clean48 = speech;
    // The noisy clip at 16 kHz (every third sample; the speech is below
    // 2 kHz, the noise aliases but stays white).
    clips[2] = clips[1];
    clips[2].noisy_path = "noisy16";
    clips[2].case_name = "rate";
    clips[2].rate = 16000;
    clips[2].noisy.clear();
    std::vector<float> clean16;
    for (size_t i = 0; i < n; i += 3) {
        clips[2].noisy.push_back(noisy[i]);
        clean16.push_back(speech[i]);
    }
    clips[2].noisy48 = to_48k_as_engine(clips[2].noisy, 16000);
    clips[2].clean48 = to_48k_as_engine(clean16, 16000);

    std::vector<std::vector<clip_measures>> results;
    std::vector<processor_totals> sums;
    evaluate(clips, 2, results, sums);
    const report r(clips, results, sums, selected_names());
    r.print(stdout);

    int failures = word_self_test() + cold_noise_self_test();
    auto check = [&failures](bool ok, const char* what, const char* name) {
        if (!ok) {
            std::printf("self-test FAILED: %s (%s)\n", what, name);
            ++failures;
        }
    };
    for (size_t p = 0; p < selected.size(); ++p) {
        const char* name = selected[p].name;
        const clip_measures& c = results[p][0];
        const clip_measures& x = results[p][1];
        const clip_measures& x16 = results[p][2];
        check(sums[p].failed == 0, "processing failed", name);
        check(std::isfinite(c.sisdr_out) && std::isfinite(x.sisdr_improvement) && std::isfinite(x.speech_level_db) &&
                  std::isfinite(x.pause_db_down) && std::isfinite(x16.sisdr_improvement),
              "a measure is not finite", name);
        if (selected[p].kind == processor_kind::engine_off) {
            check(sums[p].lag == 0, "engine chain without suppression has latency", name);
            check(c.sisdr_out > 60.0, "engine chain without suppression changes clean speech", name);
            check(std::fabs(x.sisdr_improvement) < 0.01 && std::fabs(x.pause_db_down) < 0.01,
                  "engine chain without suppression changes noisy speech", name);
            // The 16 kHz talker through the engine equals its input taken
            // through the engine's resampler, the reference's path.
            check(std::fabs(x16.sisdr_improvement) < 0.01 && std::fabs(x16.pause_db_down) < 0.01,
                  "engine chain without suppression changes a 16 kHz talker", name);
        } else if (selected[p].kind != processor_kind::engine_dfn) {
            check(x.pause_db_down > 3.0, "white noise in pauses not reduced", name);
        }
    }
    std::printf("%s\n", failures ? "self-test failed" : "self-test passed");
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string set_dir = "/work/datasets/eval-pkg";
    std::string csv, json_path;
    std::string dfn_weights;
    std::string low_weights;
    int jobs = 2;
    size_t limit = 0;
    std::vector<std::string> cases;
    for (const processor_info& p : known_processors()) {
        if (p.by_default) selected.push_back(p);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--self-test") {
            qvn_enable_logging(false);
            return self_test();
        } else if (a == "--set" && has_value) {
            set_dir = argv[++i];
        } else if (a == "--jobs" && has_value) {
            jobs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--limit" && has_value) {
            limit = static_cast<size_t>(std::max(0, std::atoi(argv[++i])));
        } else if (a == "--clips-csv" && has_value) {
            csv = argv[++i];
        } else if (a == "--json" && has_value) {
            json_path = argv[++i];
        } else if (a == "--dfn-weights" && has_value) {
            dfn_weights = argv[++i];
        } else if (a == "--low-weights" && has_value) {
            low_weights = argv[++i];
        } else if (a == "--cases" && has_value) {
            std::istringstream names(argv[++i]);
            std::string name;
            while (std::getline(names, name, ',')) cases.push_back(name);
        } else if (a == "--only" && has_value) {
            selected.clear();
            std::istringstream names(argv[++i]);
            std::string name;
            while (std::getline(names, name, ',')) {
                const auto& all = known_processors();
                const auto known = std::find_if(all.begin(), all.end(),
                                                [&name](const processor_info& p) { return name == p.name; });
                if (known == all.end()) {
                    std::fprintf(stderr, "quorvane-denoise-eval: no processor named %s\n", name.c_str());
                    return 2;
                }
                selected.push_back(*known);
            }
        } else {
            std::fprintf(stderr,
                         "usage: quorvane-denoise-eval [--set DIR] [--jobs N] [--limit N] [--only A,B] [--cases A,B]\n"
                         "                             [--clips-csv FILE] [--json FILE]\n"
                         "                             [--dfn-weights FILE] [--low-weights FILE]\n"
                         "       quorvane-denoise-eval --self-test\n"
                         "  --set DIR        evaluation set from tools/train/make_eval_set.py (default %s,\n"
                         "                   the package-held-out set; /work/datasets/eval: the voice-held-out one)\n"
                         "  --jobs N         worker threads (default 2)\n"
                         "  --limit N        only the clips of the first N clean files of each case\n"
                         "  --only A,B       only these processors (engine-off, engine-low, engine-low-hand,\n"
                         "                   engine-low-trained, engine-dfn, webrtc-vhigh, webrtc-mod, speex)\n"
                         "  --cases A,B      only the clips of these cases (speech, step, cold, cold_noise, music,\n"
                         "                   tone, dtmf, rate)\n"
                         "  --clips-csv FILE per-clip measures\n"
                         "  --json FILE      the tables as JSON\n"
                         "  --dfn-weights FILE  deep-filtering weight set (.qvnw) instead of the built-in one\n"
                         "  --low-weights FILE  weight set of the trained low-level suppressor (.qvnw)\n",
                         set_dir.c_str());
            return 2;
        }
    }
    if (!dfn_weights.empty()) {
        const qvn_error_code loaded = qvn_load_dfn_weights(dfn_weights.c_str());
        if (loaded != QVN_ERROR_NONE) {
            std::fprintf(stderr, "quorvane-denoise-eval: %s refused (%d)\n", dfn_weights.c_str(),
                         static_cast<int>(loaded));
            return 1;
        }
    }
    qvn_enable_logging(false);
    if (!low_weights.empty() && qvn_load_rnnoise_weights(low_weights.c_str()) != QVN_ERROR_NONE) {
        std::fprintf(stderr, "quorvane-denoise-eval: %s is not a usable weight file\n", low_weights.c_str());
        return 1;
    }
    eval_set set;
    std::string error;
    if (!set.read(set_dir, limit, error)) {
        std::fprintf(stderr, "quorvane-denoise-eval: %s\n", error.c_str());
        return 1;
    }
    if (!cases.empty()) {
        // A case the set does not hold (a typing error, or a set built before
        // the case existed) is refused rather than evaluating nothing.
        for (const std::string& name : cases) {
            if (std::none_of(set.clips.begin(), set.clips.end(),
                             [&name](const eval_clip& c) { return c.case_name == name; })) {
                std::fprintf(stderr, "quorvane-denoise-eval: %s holds no case named %s\n", set_dir.c_str(),
                             name.c_str());
                return 2;
            }
        }
        set.clips.erase(std::remove_if(set.clips.begin(), set.clips.end(),
                                       [&cases](const eval_clip& c) {
                                           return std::find(cases.begin(), cases.end(), c.case_name) == cases.end();
                                       }),
                        set.clips.end());
    }
    std::vector<std::vector<clip_measures>> results;
    std::vector<processor_totals> sums;
    evaluate(set.clips, jobs, results, sums);
    const report r(set.clips, results, sums, selected_names());
    std::map<std::string, int> per_case;
    for (const eval_clip& c : set.clips) ++per_case[c.case_name];
    std::printf("quorvane-denoise-eval: %s, %zu clips (", set_dir.c_str(), set.clips.size());
    for (auto it = per_case.begin(); it != per_case.end(); ++it) {
        std::printf("%s%s %d", it == per_case.begin() ? "" : ", ", it->first.c_str(), it->second);
    }
    std::printf("); 10 ms blocks; first 0.5 s of each clip not measured except for the cold start\n");
    r.print(stdout);
    if (!csv.empty()) write_clip_csv(csv, set.clips, results);
    if (!json_path.empty()) {
        nlohmann::json j = r.to_json();
        j["set"] = set_dir;
        j["clips"] = set.clips.size();
        j["dfn_weights"] = dfn_weights.empty() ? "built-in" : dfn_weights;
        j["low_weights"] = low_weights.empty() ? "built-in" : low_weights;
        j["low_default_model"] = qvn_get_rnnoise_model() == QVN_RNNOISE_MODEL_TRAINED ? "trained" : "hand-tuned";
        std::ofstream out(json_path);
        out << j.dump(1) << "\n";
        if (!out) {
            std::fprintf(stderr, "quorvane-denoise-eval: cannot write %s\n", json_path.c_str());
            return 1;
        }
    }
    return 0;
}
