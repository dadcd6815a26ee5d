// Deep-filtering noise-suppression network (48 kHz).
//
// One process() takes a 480-sample frame (consecutive calls advance by 240
// samples) and returns 480 windowed samples for overlap-add with hop 240:
// the enhanced version of the frame two calls earlier. Inside: the feature
// extractor (32 ERB features, 96 normalised low bins, three frames each), an
// encoder of convolutions and a GRU giving a 256-value embedding, an ERB
// decoder giving 32 band gains in [0, 1], a deep-filter decoder giving five
// complex taps for each of the 96 lowest bins, and the output stage that
// applies both.
//
// Weights: a set of 126 tables (data/quorvane_weights.h) shared by every
// network of the process and kept alive by each network built with it.
//
// Threading: construction allocates (not for the audio thread) and throws
// quorvane_exception when the weight set is missing or does not fit; process
// allocates nothing, logs nothing, takes no lock, one thread at a time.
// Destruction logs "Noise cancellation model: DFN (destroyed)" at DEBUG.
#ifndef DFN_MODEL_H
#define DFN_MODEL_H

#include <memory>

#include "engine/quorvane_complex.h"
#include "engine/quorvane_vector_math.h"

class qvn_nn_conv2d_layer;
class qvn_nn_batch_norm_2d_layer;
class qvn_nn_gru_layer;
class qvn_nn_conv_transpose_2d_layer;
class qvn_nn_grouped_linear_einsum_layer;
class qvn_nn_dfn_feature_extractor;
class qvn_nn_dfn_output_layer;
class quorvane_weight_set;

class dfn_model {
public:
    static constexpr int FRAME = 480;     // samples per call
    static constexpr int HOP = 240;       // advance between calls
    static constexpr int ERB_BANDS = 32;
    static constexpr int DF_BINS = 96;
    static constexpr int DF_ORDER = 5;    // taps; the last one belongs to the newest frame
    static constexpr int HIDDEN = 256;    // GRU state size

    // Builds the network over the process's weight set in use; the argument
    // is not used.
    explicit dfn_model(int unused = 0);
    // Builds it over the given set (tests, tools).
    explicit dfn_model(std::shared_ptr<const quorvane_weight_set> weights);
    ~dfn_model();
    dfn_model(const dfn_model&) = delete;
    dfn_model& operator=(const dfn_model&) = delete;

    // frame: 480 samples (read only, consumed before out is written); out:
    // 480 samples. frame and out may be the same buffer.
    void process(const float* frame, float* out) noexcept;

    // Two consecutive calls (frame_a, then frame_b 240 samples later) in
    // two halves: begin_pair reads both frames and computes everything that
    // does not depend on the recurrent state (features, encoders, the
    // embedding's input side) for both with one pass over those weights;
    // run_pair_hop(0, out_a) then run_pair_hop(1, out_b) finish the two
    // calls. Outputs and states are bit for bit those of process(frame_a,
    // out_a); process(frame_b, out_b). After begin_pair the frames may be
    // overwritten. Each begin_pair is followed by exactly these two hops,
    // with no other call between them except a reset(), which abandons the
    // pair (the second frame then goes through process()).
    void begin_pair(const float* frame_a, const float* frame_b) noexcept;
    void run_pair_hop(int hop, float* out) noexcept;

    // Back to the state of construction (GRU states, histories, running
    // means, frame counter); for a state that has become non-finite.
    void reset() noexcept;
    // True when the recurrent states hold only finite values (a non-finite
    // history value shows in every output that depends on it).
    bool state_is_finite() const noexcept;

    // Of the last process(): the 32 ERB gains and the 5 x 96 deep-filter taps
    // [tap][bin].
    const float* erb_gains() const noexcept { return m; }
    const Ipp32fc* coefficients() const noexcept { return coefs; }
    const quorvane_weight_set& weights() const noexcept { return *set; }

private:
    void build();
    // The state-free front of a call into the buffers of slot s (0 or 1):
    // features, both encoders, the transposed deep-filter encoding c1T.
    void encode(const float* frame, int s) noexcept;
    // The embedding's input x[s] (T(e3), then relu(L18(c1T))) is complete;
    // everything after the GRU's input products, into out.
    void decode(int s, float* out) noexcept;

    std::shared_ptr<const quorvane_weight_set> set;
    int frame_counter = 0;
    short erb_widths[ERB_BANDS] = {};
    std::unique_ptr<qvn_nn_dfn_feature_extractor> extractor;

    std::unique_ptr<qvn_nn_conv2d_layer> L1, L3, L4, L6, L7, L9, L10, L12, L13, L15, L16;
    std::unique_ptr<qvn_nn_batch_norm_2d_layer> BN2, BN5, BN8, BN11, BN14, BN17;
    std::unique_ptr<qvn_nn_grouped_linear_einsum_layer> L18, L19, L21, L23;
    std::unique_ptr<qvn_nn_gru_layer> L20, L22;
    std::unique_ptr<qvn_nn_conv2d_layer> L24, L26, L27, L29, L32, L34, L37, L39, L41;
    std::unique_ptr<qvn_nn_batch_norm_2d_layer> BN25, BN28, BN30, BN33, BN35, BN38, BN40, BN42;
    std::unique_ptr<qvn_nn_conv_transpose_2d_layer> L31, L36;
    std::unique_ptr<qvn_nn_conv2d_layer> L43, L44;
    std::unique_ptr<qvn_nn_batch_norm_2d_layer> BN45;
    std::unique_ptr<qvn_nn_grouped_linear_einsum_layer> L46, L48;
    std::unique_ptr<qvn_nn_gru_layer> L47;
    std::unique_ptr<qvn_nn_dfn_output_layer> output_stage;

    // One aligned block holds every buffer below. Buffers with two slots
    // hold the per-call values of the two calls of a pair (slot 0 alone
    // for process()); the scratch of encode() and that of decode() share
    // one region (tmp1 belongs to both).
    qvn_buffer storage;
    Ipp32fc* spectrum[2];             // 241 (482 floats reserved)
    float *e0[2], *e1[2], *e2[2], *e3[2];  // [64][32], [64][16], [64][8], [64][8]
    float *c0[2], *c0_history;        // [64][96], [64][5][96]
    float* gru_in[2];                 // the first GRU's input products, 3 x 256
    float *m;                         // 32
    float* tmp1;                      // [64][96]
    // encode() and begin_pair() scratch.
    float *erb, *df;                  // 96, 576
    float* c1;                        // [64][48], the second half of tmp1
    float* c1T[2];                    // [48][64]
    float *x[2], *t256[2];            // 1024 ([T(e3), cemb]), 256
    // decode() scratch.
    float *emb;                       // 256
    float *a, *b, *d, *dT;            // 256, 256, 512, [64][8]
    float *p, *q;                     // decoder scratch, 64 x 32 each
    float *c0p, *c0pT;                // [10][96], [96][10]
    float *a2, *b2, *r;               // 256, 256, 960
    Ipp32fc* coefs;                   // [5][96]
};

#endif  // DFN_MODEL_H
