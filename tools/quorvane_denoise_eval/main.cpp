// quorvane-denoise-eval: measures the engine's noise suppressors and two
// classical peers on the same files.
//
//   quorvane-denoise-eval [--set DIR] [--jobs N] [--limit N] [--only A,B] [--clips-csv FILE]
//                         [--dfn-weights FILE] [--low-weights FILE]
//   quorvane-denoise-eval --self-test
//
// DIR holds manifest.tsv and the clean/noisy WAV files written by
// tools/train/make_eval_set.py (48 kHz mono). Every file runs, in 10 ms
// blocks from a fresh state, through
//   engine-off    the engine with noise suppression off (the chain itself)
//   engine-low    QVN_CONTROL_ANC_ENABLE 1, QVN_CONTROL_ANC_HIGH 0, mix 100
//                 (the build's default low-level suppressor)
//   engine-low-hand, engine-low-trained
//                 the same with the hand-tuned or the trained low-level
//                 suppressor (qvn_use_rnnoise_model; --low-weights FILE
//                 loads the trained one's weights first)
//   engine-dfn    QVN_CONTROL_ANC_ENABLE 1, QVN_CONTROL_ANC_HIGH 1, mix 100
//   webrtc-vhigh  WebRTC audio processing 0.3, noise suppression only, very high
//   webrtc-mod    the same at its moderate level
//   speex         the speexdsp preprocessor, denoise only (its default -15 dB)
// The engine runs through the flat interface: a source-only talker and a
// listener-only participant with bypass on (no limiter, no master gain) and one
// output channel, so the listener's output is the talker's processed block
// (the mono-to-stereo and stereo-to-mono gains of 1/sqrt(2) cancel).
//
// Each processor's latency is found once, on calibration clips (clean and
// high-SNR ones), as the most frequent peak of the cross-correlation of output
// and input; each clip is then aligned at the lag within 4 samples of it that
// gives that clip the highest SI-SDR (WebRTC's three-band filter bank delays
// its bands differently, so no single whole-sample lag fits every clip).
// The first 0.5 s of every clip is left out of the measures (adaptation).
// Measures per clip, against the clean speech s, input x and aligned output y:
//   SI-SDR improvement   SI-SDR(y, s) - SI-SDR(x, s)
//   speech level         20 log10 of the projection gain <y, s> / <s, s>: how much
//                        of the speech itself comes through, in dB
//   noise in pauses      10 log10(sum x^2 / sum y^2) over 10 ms frames more than
//                        50 dB below the speech's active level, 50 ms away
//                        from any louder frame (dB down)
//   clean SI-SDR         SI-SDR(y, s) when x is the clean speech itself
//   quiet frames cut     on clean speech: the share of frames 10 to 20 dB below
//                        the active level whose output lies more than 6 dB below
//                        the input
//   CPU                  thread CPU time of the processing calls per 10 ms block
#include <fftw3.h>
#include <sndfile.h>
#include <speex/speex_preprocess.h>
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
#include "tools/peers/webrtc_noise_suppressor.h"

namespace {

constexpr int RATE = 48000;
constexpr int BLOCK = 480;             // 10 ms
constexpr int MAX_LAG = 4800;          // latency search range, samples
constexpr int LAG_REFINE = 4;          // samples around the latency tried per clip
constexpr int TAIL = MAX_LAG + BLOCK;  // silence appended so delayed output is complete
constexpr int WARM_UP = RATE / 2;      // samples left out of every measure
constexpr double PAUSE_BELOW_ACTIVE = 1e-5;  // -50 dB
constexpr int PAUSE_GUARD_FRAMES = 5;         // 50 ms
constexpr double PAUSE_DB_CAP = 100.0;

// ------------------------------------------------------------------ clips

struct clip {
    std::string noisy_path;
    std::string clean_path;
    std::string noise_type;  // "none" for clean speech
    std::string snr;         // "clean" or dB
    std::vector<float> noisy;
    std::vector<float> clean;
};

bool read_wav(const std::string& path, std::vector<float>& out, std::string& error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    if (info.samplerate != RATE || info.channels != 1) {
        sf_close(file);
        error = path + " is not 48 kHz mono";
        return false;
    }
    out.resize(static_cast<size_t>(info.frames));
    sf_readf_float(file, out.data(), info.frames);
    sf_close(file);
    return true;
}

bool read_manifest(const std::string& dir, std::vector<clip>& clips, std::string& error) {
    std::ifstream in(dir + "/manifest.tsv");
    if (!in) {
        error = "cannot read " + dir + "/manifest.tsv (build the set with tools/train/make_eval_set.py)";
        return false;
    }
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        clip c;
        if (!std::getline(fields, c.noisy_path, '\t') || !std::getline(fields, c.clean_path, '\t') ||
            !std::getline(fields, c.noise_type, '\t') || !std::getline(fields, c.snr, '\t')) {
            error = "malformed manifest line: " + line;
            return false;
        }
        clips.push_back(std::move(c));
    }
    return true;
}

// --------------------------------------------------------------- processors

class processor {
public:
    virtual ~processor() = default;
    // Processes one 480-sample block; in and out do not overlap.
    virtual void process(const float* in, float* out) = 0;
};

// The engine through its flat interface; one library instance per worker
// thread, a fresh room and talker for every clip.
class engine_library {
public:
    engine_library() {
        qvn_error_code code = QVN_ERROR_NONE;
        const qvn_library_configuration config = {RATE, BLOCK, 1, false, 1};
        handle = qvn_initialize_library(nullptr, nullptr, &code, config);
    }
    ~engine_library() {
        if (handle) qvn_destroy_library(handle);
    }
    engine_library(const engine_library&) = delete;
    engine_library& operator=(const engine_library&) = delete;
    qvn_handle handle = nullptr;
};

// The low-level suppressor a talker gets is chosen process-wide when it is
// added; talkers are added under this lock so that a choice made for one
// never reaches another worker's talker.
std::mutex talker_mutex;

class engine_processor : public processor {
public:
    static constexpr int ROOM = 1, TALKER = 1, LISTENER = 2;
    // anc: -1 off, 0 low level, 1 deep filtering; low_model: the low-level
    // suppressor (QVN_RNNOISE_MODEL_*), or -1 for the build's default.
    engine_processor(qvn_handle h, int anc, int low_model = -1) : handle(h) {
        std::lock_guard<std::mutex> lock(talker_mutex);
        const int default_model = qvn_get_rnnoise_model();
        if (low_model >= 0) qvn_use_rnnoise_model(low_model);
        ok = qvn_create_room(handle, ROOM) == QVN_ERROR_NONE &&
             qvn_add_participant(handle, ROOM, TALKER, "talker", {RATE, 1, QVN_PARTICIPANT_SOURCE_ONLY}) ==
                 QVN_ERROR_NONE &&
             qvn_add_participant(handle, ROOM, LISTENER, "listener", {RATE, 1, QVN_PARTICIPANT_LISTENER_ONLY}) ==
                 QVN_ERROR_NONE &&
             qvn_set_participant_state(handle, ROOM, LISTENER, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1) ==
                 QVN_ERROR_NONE &&
             qvn_set_participant_state(handle, ROOM, TALKER, QVN_CONTROL_ANC_ENABLE, anc >= 0 ? 1 : 0) ==
                 QVN_ERROR_NONE &&
             qvn_set_participant_state(handle, ROOM, TALKER, QVN_CONTROL_ANC_HIGH, anc > 0 ? 1 : 0) ==
                 QVN_ERROR_NONE &&
             qvn_set_participant_state(handle, ROOM, TALKER, QVN_CONTROL_ANC_MIX, 100) == QVN_ERROR_NONE;
        qvn_use_rnnoise_model(default_model);
    }
    ~engine_processor() override { qvn_destroy_room(handle, ROOM); }
    void process(const float* in, float* out) override {
        if (!ok || qvn_input_audio_float(handle, ROOM, TALKER, in, BLOCK) != QVN_ERROR_NONE ||
            qvn_output_audio_float(handle, ROOM, LISTENER, out) != QVN_ERROR_NONE) {
            ok = false;
            std::fill(out, out + BLOCK, std::nanf(""));  // shows as a failed measure
        }
    }
    bool ok;

private:
    qvn_handle handle;
};

class webrtc_processor : public processor {
public:
    explicit webrtc_processor(webrtc::NoiseSuppression::Level level)
        : apm(make_webrtc_noise_suppressor(level)), stream(RATE, 1) {}
    void process(const float* in, float* out) override {
        const float* src[1] = {in};
        float* dst[1] = {out};
        if (apm->ProcessStream(src, stream, stream, dst) != webrtc::AudioProcessing::kNoError) {
            std::fill(out, out + BLOCK, std::nanf(""));
        }
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig stream;
};

class speex_processor : public processor {
public:
    speex_processor() : state(speex_preprocess_state_init(BLOCK, RATE)) {
        int on = 1, off = 0;
        speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    }
    ~speex_processor() override { speex_preprocess_state_destroy(state); }
    speex_processor(const speex_processor&) = delete;
    speex_processor& operator=(const speex_processor&) = delete;
    void process(const float* in, float* out) override {
        spx_int16_t frame[BLOCK];
        for (int i = 0; i < BLOCK; ++i) {
            const float v = std::nearbyint(in[i] * 32768.0f);
            frame[i] = static_cast<spx_int16_t>(std::min(32767.0f, std::max(-32768.0f, v)));
        }
        speex_preprocess_run(state, frame);
        for (int i = 0; i < BLOCK; ++i) out[i] = static_cast<float>(frame[i]) / 32768.0f;
    }

private:
    SpeexPreprocessState* state;
};

enum class kind { engine_off, engine_low, engine_low_hand, engine_low_trained, engine_dfn, webrtc_vhigh, webrtc_mod, speex };

struct processor_info {
    kind k;
    const char* name;
};

const processor_info PROCESSORS[] = {
    {kind::engine_off, "engine-off"},
    {kind::engine_low, "engine-low"},
    {kind::engine_low_hand, "engine-low-hand"},
    {kind::engine_low_trained, "engine-low-trained"},
    {kind::engine_dfn, "engine-dfn"},
    {kind::webrtc_vhigh, "webrtc-vhigh"}, {kind::webrtc_mod, "webrtc-mod"}, {kind::speex, "speex"},
};
// The processors of this run (all, or those named with --only).
std::vector<processor_info> selected(std::begin(PROCESSORS), std::end(PROCESSORS));

std::unique_ptr<processor> make_processor(kind k, engine_library& engine) {
    switch (k) {
        case kind::engine_off: return std::make_unique<engine_processor>(engine.handle, -1);
        case kind::engine_low: return std::make_unique<engine_processor>(engine.handle, 0);
        case kind::engine_low_hand:
            return std::make_unique<engine_processor>(engine.handle, 0, QVN_RNNOISE_MODEL_HAND_TUNED);
        case kind::engine_low_trained:
            return std::make_unique<engine_processor>(engine.handle, 0, QVN_RNNOISE_MODEL_TRAINED);
        case kind::engine_dfn: return std::make_unique<engine_processor>(engine.handle, 1);
        case kind::webrtc_vhigh: return std::make_unique<webrtc_processor>(webrtc::NoiseSuppression::kVeryHigh);
        case kind::webrtc_mod: return std::make_unique<webrtc_processor>(webrtc::NoiseSuppression::kModerate);
        case kind::speex: return std::make_unique<speex_processor>();
    }
    return nullptr;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct run_result {
    std::vector<float> out;  // input length + TAIL, rounded up to whole blocks
    double cpu_seconds = 0;
    int blocks = 0;
};

run_result run_clip(kind k, engine_library& engine, const std::vector<float>& x) {
    run_result r;
    r.blocks = static_cast<int>((x.size() + TAIL + BLOCK - 1) / BLOCK);
    std::vector<float> in(static_cast<size_t>(r.blocks) * BLOCK, 0.0f);
    std::copy(x.begin(), x.end(), in.begin());
    r.out.assign(in.size(), 0.0f);
    std::unique_ptr<processor> p = make_processor(k, engine);
    const double start = thread_cpu_seconds();
    for (size_t at = 0; at < in.size(); at += BLOCK) p->process(&in[at], &r.out[at]);
    r.cpu_seconds = thread_cpu_seconds() - start;
    return r;
}

// ----------------------------------------------------------------- measures

std::mutex fftw_planner_mutex;  // FFTW's planner is not thread-safe

// Lag d in [0, MAX_LAG] that maximises sum x[n] y[n + d].
int best_lag(const std::vector<float>& x, const std::vector<float>& y) {
    size_t n = 1;
    while (n < y.size() + x.size()) n <<= 1;
    std::vector<float> a(n, 0.0f), b(n, 0.0f), c(n);
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), b.begin());
    const size_t bins = n / 2 + 1;
    fftwf_complex* fa = fftwf_alloc_complex(bins);
    fftwf_complex* fb = fftwf_alloc_complex(bins);
    fftwf_plan pa, pb, pc;
    {
        std::lock_guard<std::mutex> lock(fftw_planner_mutex);
        pa = fftwf_plan_dft_r2c_1d(static_cast<int>(n), a.data(), fa, FFTW_ESTIMATE);
        pb = fftwf_plan_dft_r2c_1d(static_cast<int>(n), b.data(), fb, FFTW_ESTIMATE);
        pc = fftwf_plan_dft_c2r_1d(static_cast<int>(n), fa, c.data(), FFTW_ESTIMATE);
    }
    fftwf_execute(pa);
    fftwf_execute(pb);
    for (size_t i = 0; i < bins; ++i) {  // conj(A) B: correlation at lag d lands at c[d]
        const float re = fa[i][0] * fb[i][0] + fa[i][1] * fb[i][1];
        const float im = fa[i][0] * fb[i][1] - fa[i][1] * fb[i][0];
        fa[i][0] = re;
        fa[i][1] = im;
    }
    fftwf_execute(pc);
    int lag = 0;
    for (int d = 1; d <= MAX_LAG && static_cast<size_t>(d) < n; ++d) {
        if (c[static_cast<size_t>(d)] > c[static_cast<size_t>(lag)]) lag = d;
    }
    {
        std::lock_guard<std::mutex> lock(fftw_planner_mutex);
        fftwf_destroy_plan(pa);
        fftwf_destroy_plan(pb);
        fftwf_destroy_plan(pc);
    }
    fftwf_free(fa);
    fftwf_free(fb);
    return lag;
}

double dot(const float* a, const float* b, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    return s;
}

// Scale-invariant signal-to-distortion ratio of est against ref, in dB.
double si_sdr(const float* est, const float* ref, size_t n) {
    const double rr = dot(ref, ref, n);
    if (rr <= 0) return std::nan("");
    const double alpha = dot(est, ref, n) / rr;
    double target = 0, error = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = alpha * ref[i];
        const double e = static_cast<double>(est[i]) - t;
        target += t * t;
        error += e * e;
    }
    if (error <= 0) return 200.0;
    if (target <= 0) return -200.0;
    return 10.0 * std::log10(target / error);
}

struct clip_measures {
    double sisdr_in = NAN, sisdr_out = NAN, sisdr_improvement = NAN;
    double speech_level_db = NAN;
    double pause_db_down = NAN;      // NaN when the clip has no noise in pauses
    double quiet_cut_share = NAN;    // clean clips only
};

std::vector<double> frame_powers(const float* x, size_t n) {
    std::vector<double> p(n / BLOCK);
    for (size_t f = 0; f < p.size(); ++f) p[f] = dot(x + f * BLOCK, x + f * BLOCK, BLOCK) / BLOCK;
    return p;
}

double active_power(const std::vector<double>& p) {
    if (p.empty()) return 0;
    std::vector<double> sorted = p;
    std::sort(sorted.begin(), sorted.end());
    const double top = sorted[static_cast<size_t>(0.95 * static_cast<double>(sorted.size() - 1))];
    double sum = 0;
    int count = 0;
    for (double v : p) {
        if (v >= top * 1e-3) {
            sum += v;
            ++count;
        }
    }
    return count ? sum / count : 0;
}

clip_measures measure(const clip& c, const std::vector<float>& out, int lag) {
    clip_measures m;
    const size_t n = c.clean.size();
    if (n <= static_cast<size_t>(WARM_UP) + BLOCK || c.noisy.size() != n) return m;
    const float* s = c.clean.data() + WARM_UP;
    const float* x = c.noisy.data() + WARM_UP;
    const size_t len = (n - WARM_UP) / BLOCK * BLOCK;
    for (size_t i = 0; i + WARM_UP < out.size(); ++i) {
        if (!std::isfinite(out[i])) return m;
    }
    // A filter bank's bands need not share one whole-sample delay, and one
    // sample off costs several dB of SI-SDR at full band: take the lag near
    // the processor's latency that suits this clip best.
    m.sisdr_out = -HUGE_VAL;
    const float* y = nullptr;
    for (int d = std::max(0, lag - LAG_REFINE); d <= std::min(MAX_LAG, lag + LAG_REFINE); ++d) {
        const double v = si_sdr(out.data() + WARM_UP + d, s, len);
        if (v > m.sisdr_out) {
            m.sisdr_out = v;
            y = out.data() + WARM_UP + d;
        }
    }
    if (y == nullptr) return clip_measures{};
    m.sisdr_in = si_sdr(x, s, len);
    m.sisdr_improvement = m.sisdr_out - m.sisdr_in;
    const double ss = dot(s, s, len);
    const double gain = ss > 0 ? dot(y, s, len) / ss : 0;
    m.speech_level_db = gain > 0 ? 20.0 * std::log10(gain) : -PAUSE_DB_CAP;

    // Active level from the whole clean clip, frames from the measured part.
    const double active = active_power(frame_powers(c.clean.data(), n));
    const std::vector<double> ps = frame_powers(s, len);
    const int frames = static_cast<int>(ps.size());
    double x_pause = 0, y_pause = 0;
    int quiet = 0, quiet_cut = 0;
    for (int f = 0; f < frames; ++f) {
        bool pause = true;
        for (int g = std::max(0, f - PAUSE_GUARD_FRAMES); g <= std::min(frames - 1, f + PAUSE_GUARD_FRAMES); ++g) {
            if (ps[static_cast<size_t>(g)] >= active * PAUSE_BELOW_ACTIVE) pause = false;
        }
        const size_t at = static_cast<size_t>(f) * BLOCK;
        if (pause) {
            x_pause += dot(x + at, x + at, BLOCK);
            y_pause += dot(y + at, y + at, BLOCK);
        }
        const double p = ps[static_cast<size_t>(f)];
        if (p >= active * 1e-2 && p <= active * 1e-1) {
            ++quiet;
            if (dot(y + at, y + at, BLOCK) / BLOCK < p * std::pow(10.0, -0.6)) ++quiet_cut;
        }
    }
    const bool is_clean = c.noise_type == "none";
    // Pauses carry noise only in the noisy clips; a pause's input must be
    // clearly above silence for the ratio to mean anything.
    if (!is_clean && x_pause > 1e-12) {
        m.pause_db_down = y_pause > 0 ? std::min(PAUSE_DB_CAP, 10.0 * std::log10(x_pause / y_pause)) : PAUSE_DB_CAP;
    }
    if (is_clean && quiet > 0) m.quiet_cut_share = 100.0 * quiet_cut / quiet;
    return m;
}

// ---------------------------------------------------------------- the run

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


struct totals {
    double cpu_seconds = 0;
    long blocks = 0;
    int lag = 0;
    int failed = 0;
};

// Calibration clips: the clean ones and those at the two highest SNRs, at most 12.
std::vector<size_t> calibration_clips(const std::vector<clip>& clips) {
    std::vector<size_t> picked;
    for (const char* snr : {"clean", "20", "10"}) {
        for (size_t i = 0; i < clips.size() && picked.size() < 12; ++i) {
            if (clips[i].snr == snr) picked.push_back(i);
        }
    }
    if (picked.empty() && !clips.empty()) picked.push_back(0);
    return picked;
}

// The most frequent cross-correlation peak over the calibration clips.
int find_latency(kind k, const std::vector<clip>& clips, engine_library& engine) {
    std::map<int, int> votes;
    for (size_t i : calibration_clips(clips)) {
        const run_result r = run_clip(k, engine, clips[i].noisy);
        ++votes[best_lag(clips[i].noisy, r.out)];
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

void evaluate(const std::vector<clip>& clips, int jobs, std::vector<std::vector<clip_measures>>& results,
              std::vector<totals>& sums) {
    results.assign(selected.size(), std::vector<clip_measures>(clips.size()));
    sums.assign(selected.size(), totals{});
    {
        engine_library engine;
        for (size_t p = 0; p < selected.size(); ++p) sums[p].lag = find_latency(selected[p].k, clips, engine);
    }
    std::atomic<size_t> next{0};
    std::mutex sums_mutex;
    const size_t work = selected.size() * clips.size();
    auto worker = [&]() {
        engine_library engine;
        for (size_t w = next++; w < work; w = next++) {
            const size_t p = w / clips.size();
            const size_t i = w % clips.size();
            const run_result r = run_clip(selected[p].k, engine, clips[i].noisy);
            results[p][i] = measure(clips[i], r.out, sums[p].lag);
            std::lock_guard<std::mutex> lock(sums_mutex);
            sums[p].cpu_seconds += r.cpu_seconds;
            sums[p].blocks += r.blocks;
            if (std::isnan(results[p][i].sisdr_out)) ++sums[p].failed;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < std::max(1, jobs); ++t) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();
}

// ------------------------------------------------------------------ tables

using field = double clip_measures::*;

void print_table(const char* title, const std::vector<clip>& clips,
                 const std::vector<std::vector<clip_measures>>& results, field f, bool with_input,
                 const std::vector<std::string>& types, const std::vector<std::string>& snrs) {
    std::printf("\n%s\n%-22s", title, "condition");
    if (with_input) std::printf(" %12s", "input");
    for (const processor_info& p : selected) std::printf(" %12s", p.name);
    std::printf("\n");
    auto row = [&](const std::string& label, auto selects) {
        std::vector<mean_of> means(selected.size());
        mean_of input;
        for (size_t i = 0; i < clips.size(); ++i) {
            if (!selects(clips[i])) continue;
            input.add(results[0][i].sisdr_in);
            for (size_t p = 0; p < selected.size(); ++p) means[p].add(results[p][i].*f);
        }
        bool any = false;
        for (const mean_of& m : means) any = any || m.count > 0;
        if (!any) return;
        std::printf("%-22s", label.c_str());
        if (with_input) std::printf(" %12.2f", input.value());
        for (const mean_of& m : means) {
            if (m.count) {
                std::printf(" %12.2f", m.value());
            } else {
                std::printf(" %12s", "-");
            }
        }
        std::printf("\n");
    };
    for (const std::string& t : types) {
        for (const std::string& s : snrs) {
            row(t + " " + s + " dB", [&](const clip& c) { return c.noise_type == t && c.snr == s; });
        }
    }
    for (const std::string& s : snrs) {
        row("mean " + s + " dB", [&](const clip& c) { return c.noise_type != "none" && c.snr == s; });
    }
    row("mean 0 and 5 dB", [&](const clip& c) { return c.noise_type != "none" && (c.snr == "0" || c.snr == "5"); });
    row("mean all noisy", [&](const clip& c) { return c.noise_type != "none"; });
}

void print_report(const std::vector<clip>& clips, const std::vector<std::vector<clip_measures>>& results,
                  const std::vector<totals>& sums) {
    std::vector<std::string> types, snrs;
    for (const clip& c : clips) {
        if (c.noise_type == "none") continue;
        if (std::find(types.begin(), types.end(), c.noise_type) == types.end()) types.push_back(c.noise_type);
        if (std::find(snrs.begin(), snrs.end(), c.snr) == snrs.end()) snrs.push_back(c.snr);
    }
    std::sort(snrs.begin(), snrs.end(),
              [](const std::string& a, const std::string& b) { return std::stod(a) < std::stod(b); });
    int noisy = 0, clean = 0;
    for (const clip& c : clips) (c.noise_type == "none" ? clean : noisy)++;
    std::printf("quorvane-denoise-eval: %d noisy and %d clean clips; 48 kHz, 10 ms blocks; first 0.5 s of each clip "
                "not measured\n", noisy, clean);

    print_table("SI-SDR improvement (dB); input: SI-SDR of the noisy input", clips, results,
                &clip_measures::sisdr_improvement, true, types, snrs);
    print_table("Speech component level change (dB; projection of the output onto the clean speech)", clips, results,
                &clip_measures::speech_level_db, false, types, snrs);
    print_table("Noise in speech pauses (dB down)", clips, results, &clip_measures::pause_db_down, false, types, snrs);

    std::printf("\nClean speech in\n%-22s", "measure");
    for (const processor_info& p : selected) std::printf(" %12s", p.name);
    std::printf("\n");
    const std::pair<const char*, field> clean_rows[] = {
        {"output SI-SDR (dB)", &clip_measures::sisdr_out},
        {"speech level (dB)", &clip_measures::speech_level_db},
        {"quiet frames cut (%)", &clip_measures::quiet_cut_share},
    };
    for (const auto& cr : clean_rows) {
        std::printf("%-22s", cr.first);
        for (size_t p = 0; p < selected.size(); ++p) {
            mean_of m;
            for (size_t i = 0; i < clips.size(); ++i) {
                if (clips[i].noise_type == "none") m.add(results[p][i].*cr.second);
            }
            std::printf(" %12.2f", m.value());
        }
        std::printf("\n");
    }

    std::printf("\n%-22s", "processor");
    for (const processor_info& p : selected) std::printf(" %12s", p.name);
    std::printf("\n%-22s", "CPU us / 10 ms block");
    for (const totals& t : sums) {
        std::printf(" %12.1f", t.blocks ? 1e6 * t.cpu_seconds / static_cast<double>(t.blocks) : NAN);
    }
    std::printf("\n%-22s", "latency (samples)");
    for (const totals& t : sums) std::printf(" %12d", t.lag);
    std::printf("\n%-22s", "failed clips");
    for (const totals& t : sums) std::printf(" %12d", t.failed);
    std::printf("\n");
}

void write_clip_csv(const std::string& path, const std::vector<clip>& clips,
                    const std::vector<std::vector<clip_measures>>& results) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    std::fprintf(f, "processor,noisy,noise_type,snr,sisdr_in,sisdr_out,sisdr_improvement,speech_level_db,"
                    "pause_db_down,quiet_cut_share\n");
    for (size_t p = 0; p < selected.size(); ++p) {
        for (size_t i = 0; i < clips.size(); ++i) {
            const clip_measures& m = results[p][i];
            std::fprintf(f, "%s,%s,%s,%s,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f\n", selected[p].name,
                         clips[i].noisy_path.c_str(), clips[i].noise_type.c_str(), clips[i].snr.c_str(), m.sisdr_in,
                         m.sisdr_out, m.sisdr_improvement, m.speech_level_db, m.pause_db_down, m.quiet_cut_share);
        }
    }
    std::fclose(f);
}

// --------------------------------------------------------------- self-test

// Two synthetic clips (voiced bursts with pauses, clean and in white noise at
// 5 dB SNR) through every processor: checks that the engine chain without
// suppression is transparent and found at latency 0, that every measure is
// finite, and that the suppressors do remove noise in pauses.
int self_test() {
    std::vector<clip> clips(2);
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
    clips[0] = {"clean", "clean", "none", "clean", speech, speech};
    std::vector<float> noisy = speech;
    const double level = active_power(frame_powers(speech.data(), n));
    const float noise_rms = static_cast<float>(std::sqrt(level / std::pow(10.0, 0.5) * 12.0));  // uniform: var 1/12
    for (float& v : noisy) v += noise_rms * uniform();
    clips[1] = {"noisy", "clean", "white", "5", noisy, speech};

    std::vector<std::vector<clip_measures>> results;
    std::vector<totals> sums;
    evaluate(clips, 1, results, sums);
    print_report(clips, results, sums);

    int failures = 0;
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
        check(sums[p].failed == 0, "processing failed", name);
        check(std::isfinite(c.sisdr_out) && std::isfinite(x.sisdr_improvement) && std::isfinite(x.speech_level_db) &&
                  std::isfinite(x.pause_db_down),
              "a measure is not finite", name);
        if (selected[p].k == kind::engine_off) {
            check(sums[p].lag == 0, "engine chain without suppression has latency", name);
            check(c.sisdr_out > 60.0, "engine chain without suppression changes clean speech", name);
            check(std::fabs(x.sisdr_improvement) < 0.01 && std::fabs(x.pause_db_down) < 0.01,
                  "engine chain without suppression changes noisy speech", name);
        } else if (selected[p].k != kind::engine_dfn) {
            check(x.pause_db_down > 3.0, "white noise in pauses not reduced", name);
        }
    }
    std::printf("%s\n", failures ? "self-test failed" : "self-test passed");
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string set_dir = "/work/datasets/eval";
    std::string csv;
    std::string dfn_weights;
    std::string low_weights;
    int jobs = 2;
    size_t limit = 0;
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
        } else if (a == "--dfn-weights" && has_value) {
            dfn_weights = argv[++i];
        } else if (a == "--low-weights" && has_value) {
            low_weights = argv[++i];
        } else if (a == "--only" && has_value) {
            selected.clear();
            std::istringstream names(argv[++i]);
            std::string name;
            while (std::getline(names, name, ',')) {
                const auto known = std::find_if(std::begin(PROCESSORS), std::end(PROCESSORS),
                                                [&name](const processor_info& p) { return name == p.name; });
                if (known == std::end(PROCESSORS)) {
                    std::fprintf(stderr, "quorvane-denoise-eval: no processor named %s\n", name.c_str());
                    return 2;
                }
                selected.push_back(*known);
            }
        } else {
            std::fprintf(stderr,
                         "usage: quorvane-denoise-eval [--set DIR] [--jobs N] [--limit N] [--only A,B]\n"
                         "                             [--clips-csv FILE] [--dfn-weights FILE] [--low-weights FILE]\n"
                         "       quorvane-denoise-eval --self-test\n"
                         "  --set DIR        evaluation set from tools/train/make_eval_set.py (default %s)\n"
                         "  --jobs N         worker threads (default 2)\n"
                         "  --limit N        only the clips of the first N clean files\n"
                         "  --only A,B       only these processors (engine-off, engine-low, engine-low-hand,\n"
                         "                   engine-low-trained, engine-dfn, webrtc-vhigh, webrtc-mod, speex)\n"
                         "  --clips-csv FILE per-clip measures\n"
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
    std::vector<clip> clips;
    std::string error;
    if (!read_manifest(set_dir, clips, error)) {
        std::fprintf(stderr, "quorvane-denoise-eval: %s\n", error.c_str());
        return 1;
    }
    if (limit > 0) {
        std::vector<std::string> kept;
        std::vector<clip> subset;
        for (clip& c : clips) {
            const bool known = std::find(kept.begin(), kept.end(), c.clean_path) != kept.end();
            if (!known && kept.size() < limit) kept.push_back(c.clean_path);
            if (std::find(kept.begin(), kept.end(), c.clean_path) != kept.end()) subset.push_back(std::move(c));
        }
        clips = std::move(subset);
    }
    std::map<std::string, std::vector<float>> clean_cache;
    for (clip& c : clips) {
        if (!read_wav(set_dir + "/" + c.noisy_path, c.noisy, error)) {
            std::fprintf(stderr, "quorvane-denoise-eval: %s\n", error.c_str());
            return 1;
        }
        auto found = clean_cache.find(c.clean_path);
        if (found == clean_cache.end()) {
            std::vector<float> s;
            if (!read_wav(set_dir + "/" + c.clean_path, s, error)) {
                std::fprintf(stderr, "quorvane-denoise-eval: %s\n", error.c_str());
                return 1;
            }
            found = clean_cache.emplace(c.clean_path, std::move(s)).first;
        }
        c.clean = found->second;
        if (c.clean.size() != c.noisy.size()) {
            std::fprintf(stderr, "quorvane-denoise-eval: %s and %s differ in length\n", c.noisy_path.c_str(),
                         c.clean_path.c_str());
            return 1;
        }
    }
    std::vector<std::vector<clip_measures>> results;
    std::vector<totals> sums;
    evaluate(clips, jobs, results, sums);
    print_report(clips, results, sums);
    if (!csv.empty()) write_clip_csv(csv, clips, results);
    return 0;
}
