// The trained low-level noise suppressor: the analysis of
// qvn_rnnoise_analysis.h, a small recurrent network and the synthesis.
//
// Network, per 480-sample frame, on the 42 features f:
//   d    = tanh(dense 24 (f))
//   v    = GRU 24 (d);            voice probability = sigmoid(dense 1 (v))
//   n    = GRU 48 ([d, v, f])
//   s    = GRU 96 ([n, v, f]);    band gains = sigmoid(dense 22 (s))
// The gains are interpolated onto the bins and the frame is resynthesised;
// the output trails the input by one frame (480 samples).
//
// Weights come from a set of model "rnnoise" (data/quorvane_rnnoise_tables.h),
// borrowed for the object's life (the set is shared and immutable).
//
// Input: 480 samples in the 16-bit range. Non-finite samples are taken as 0
// and magnitudes are held within 1e7. Should the network's state still turn
// non-finite, the whole suppressor starts again from silence and that frame's
// output is zero.
//
// Threading: construction allocates (not for the audio thread); process,
// period and reset allocate nothing, log nothing and take no lock. One thread
// at a time.
#ifndef QVN_RNNOISE_DENOISER_H
#define QVN_RNNOISE_DENOISER_H

#include <memory>

#include "data/quorvane_weights.h"
#include "denoise/qvn_rnnoise_analysis.h"

class qvn_rnnoise_denoiser {
public:
    static constexpr int FRAME = qvn_rnnoise_analysis::FRAME;

    // weights: a checked set of model "rnnoise" (not null). Throws
    // quorvane_exception (QVN_ERROR_INVALID_VALUE) when it is null or lacks a
    // table, std::bad_alloc when memory runs out.
    explicit qvn_rnnoise_denoiser(std::shared_ptr<const quorvane_weight_set> weights);
    ~qvn_rnnoise_denoiser();
    qvn_rnnoise_denoiser(const qvn_rnnoise_denoiser&) = delete;
    qvn_rnnoise_denoiser& operator=(const qvn_rnnoise_denoiser&) = delete;

    // Denoises FRAME samples of in into out (may be the same array); returns
    // the frame's voice probability in [0, 1].
    float process(float* out, const float* in) noexcept;
    // Pitch period of the last frame, 60 .. 768 samples at 48 kHz; 0 before
    // the first frame.
    int period() const noexcept { return analysis.period(); }
    // The features and band gains of the last frame (42 and 22 values).
    const float* features() const noexcept;
    const float* gains() const noexcept;
    // Back to the state of construction.
    void reset() noexcept;

private:
    struct network;
    std::shared_ptr<const quorvane_weight_set> set;
    qvn_rnnoise_analysis analysis;
    std::unique_ptr<network> net;
};

#endif  // QVN_RNNOISE_DENOISER_H
