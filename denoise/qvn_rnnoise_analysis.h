// Analysis and synthesis stage of the trained low-level noise suppressor.
//
// Frames of 480 samples at 48 kHz (10 ms), in the 16-bit sample range, are
// analysed with a 960-sample power-complementary (Vorbis) window, so frame t
// covers the previous and the current 480 samples: 481 bins of 50 Hz.
//
// Per frame it computes the network's 42 input features:
//   0..21   cepstrum: orthonormal DCT-II of log10(0.01 + E_b) over 22
//           triangular bands (centres 0, 200, ..., 1600, 2000, ... 20000 Hz;
//           each bin's power shared by the two nearest centres), with
//           40 and 6 taken off the first two coefficients;
//   22..27  first difference of the first 6 over two frames (c[t] - c[t-2]);
//   28..33  second difference (c[t] - 2 c[t-1] + c[t-2]);
//   34..39  first 6 DCT coefficients of the per-band normalised correlation
//           of the frame with the same frame one pitch period earlier (with
//           1.3 and 0.9 taken off the first two);
//   40      (pitch period - 300) / 100;
//   41      log10(0.01 + sum of squared cepstral changes) - 1.
// Before the first frame the history counts as that frame itself, and the
// signal as silent.
//
// Pitch: the lag of the largest normalised autocorrelation of a 12 kHz copy
// (means of 4 samples) over the 240 samples (20 ms) ending with the frame,
// lags 15 .. 192 (periods 60 .. 768 at 48 kHz); a frame without energy
// keeps the previous period (120 before any). That lag is the feature; the
// period reported to callers is corrected for period doubling (the shortest
// submultiple of the lag that correlates at least 0.85 times as well).
//
// Synthesis applies 22 band gains, interpolated onto the bins with the same
// triangles, and overlap-adds: the output trails the input by one frame.
//
// Everything runs in double precision (the features must agree with the
// training pipeline's to 1e-4 over the whole dynamic range).
//
// Threading: construction allocates and plans transforms (not for the audio
// thread); process and synthesize allocate nothing, log nothing and take no
// lock. One thread at a time.
#ifndef QVN_RNNOISE_ANALYSIS_H
#define QVN_RNNOISE_ANALYSIS_H

#include <memory>

class qvn_rnnoise_analysis {
public:
    static constexpr int FRAME = 480;
    static constexpr int WINDOW = 960;
    static constexpr int BINS = WINDOW / 2 + 1;
    static constexpr int BANDS = 22;
    static constexpr int FEATURES = 42;
    static constexpr int MIN_PERIOD = 60;
    static constexpr int MAX_PERIOD = 768;

    // Throws quorvane_exception (QVN_ERROR_DATA_NULL) when memory or the
    // transform plans cannot be had.
    qvn_rnnoise_analysis();
    ~qvn_rnnoise_analysis();
    qvn_rnnoise_analysis(const qvn_rnnoise_analysis&) = delete;
    qvn_rnnoise_analysis& operator=(const qvn_rnnoise_analysis&) = delete;

    // frame: FRAME finite samples; features receives FEATURES values.
    void process(const float* frame, float* features) noexcept;

    // Applies BANDS gains to the spectrum of the last processed frame and
    // writes FRAME output samples (the overlap-add of this frame's first half
    // and the previous frame's second half).
    void synthesize(const float* band_gains, float* out) noexcept;

    // Pitch period of the last frame in samples at 48 kHz (60 .. 768),
    // corrected for period doubling; 0 before the first frame.
    int period() const noexcept { return frames_seen ? reported_period : 0; }
    // The uncorrected lag the pitch feature holds, in samples at 48 kHz.
    int feature_period() const noexcept { return pitch_period; }

    // Back to the state of construction (silent history, no frame seen).
    void reset() noexcept;

private:
    struct tables;
    struct buffers;
    // The constant tables, made on first use and shared by every instance.
    static const tables& shared_tables();
    void search_pitch() noexcept;

    std::unique_ptr<buffers> b;
    int pitch_period;
    int reported_period;
    bool frames_seen;
};

#endif  // QVN_RNNOISE_ANALYSIS_H
