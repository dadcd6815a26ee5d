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
class dfn_conv_block;
class quorvane_weight_set;

class dfn_model {
public:
    static constexpr int FRAME = 480;     // samples per call
    static constexpr int HOP = 240;       // advance between calls
    static constexpr int ERB_BANDS = 32;
    static constexpr int DF_BINS = 96;
    static constexpr int DF_ORDER = 5;    // taps; the last one belongs to the newest frame
    static constexpr int HIDDEN = 256;    // GRU state size

    // Builds the network over the process's weight set in use.
    dfn_model();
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
    // The embedding's input emb_in[s] (T(e3), then relu(enc_df_fc_emb_0(c1T)))
    // is complete; everything after the embedding GRU's input products, into out.
    void decode(int s, float* out) noexcept;

    std::shared_ptr<const quorvane_weight_set> set;
    int frame_counter = 0;
    short erb_widths[ERB_BANDS] = {};
    std::unique_ptr<qvn_nn_dfn_feature_extractor> extractor;

    // Each layer is named after the path of the weight tables it reads
    // (Conv2d_<path>_weight_48k, BatchNorm2d_<path>_..., GRU_<path>_...).
    //
    // ERB encoder: the ERB features to e0 [64][32], e1 [64][16], e2 [64][8]
    // and e3 [64][8].
    std::unique_ptr<qvn_nn_conv2d_layer> enc_erb_conv0_1;
    std::unique_ptr<qvn_nn_batch_norm_2d_layer> enc_erb_conv0_2;
    std::unique_ptr<qvn_nn_conv2d_layer> enc_erb_conv1_0, enc_erb_conv1_1;
    std::unique_ptr<qvn_nn_batch_norm_2d_layer> enc_erb_conv1_2;
    std::unique_ptr<qvn_nn_conv2d_layer> enc_erb_conv2_0, enc_erb_conv2_1;
    std::unique_ptr<qvn_nn_batch_norm_2d_layer> enc_erb_conv2_2;
    std::unique_ptr<qvn_nn_conv2d_layer> enc_erb_conv3_0, enc_erb_conv3_1;
    std::unique_ptr<qvn_nn_batch_norm_2d_layer> enc_erb_conv3_2;
    // Deep-filter encoder: the normalised low bins to c0 [64][96], c1
    // [64][48] and the deep-filter encoding cemb (512).
    std::unique_ptr<qvn_nn_conv2d_layer> enc_df_conv0_1, enc_df_conv0_2;
    std::unique_ptr<qvn_nn_batch_norm_2d_layer> enc_df_conv0_3;
    std::unique_ptr<qvn_nn_conv2d_layer> enc_df_conv1_0, enc_df_conv1_1;
    std::unique_ptr<qvn_nn_batch_norm_2d_layer> enc_df_conv1_2;
    std::unique_ptr<qvn_nn_grouped_linear_einsum_layer> enc_df_fc_emb_0;
    // Embedding: [T(e3), cemb] to emb (256).
    std::unique_ptr<qvn_nn_grouped_linear_einsum_layer> enc_emb_gru_linear_in_0;
    std::unique_ptr<qvn_nn_gru_layer> enc_emb_gru_gru;
    // ERB decoder: its own GRU over emb, then four stages (3, 2, 1, 0), each
    // adding a pathway from the encoder level of the same size
    // (erb_dec_convNp_*) to its input and passing the sum on through its up
    // block (erb_dec_convtN_*, up-sampling in stages 2 and 1); the up block
    // of stage 0 is the output convolution (erb_dec_conv0_out_*), giving the
    // 32 ERB gains. Stage 3 - i is erb_dec_pathway[i] with erb_dec_up[i].
    std::unique_ptr<qvn_nn_grouped_linear_einsum_layer> erb_dec_emb_gru_linear_in_0;
    std::unique_ptr<qvn_nn_gru_layer> erb_dec_emb_gru_gru;
    std::unique_ptr<qvn_nn_grouped_linear_einsum_layer> erb_dec_emb_gru_linear_out_0;
    static constexpr int ERB_DECODER_STAGES = 4;
    std::unique_ptr<dfn_conv_block> erb_dec_pathway[ERB_DECODER_STAGES];
    std::unique_ptr<dfn_conv_block> erb_dec_up[ERB_DECODER_STAGES];
    // Deep-filter decoder: the pathway over the c0 history (c0p) and its
    // own GRU over emb, whose output layer gives the five taps per low bin.
    std::unique_ptr<qvn_nn_conv2d_layer> df_dec_df_convp_1, df_dec_df_convp_2;
    std::unique_ptr<qvn_nn_batch_norm_2d_layer> df_dec_df_convp_3;
    std::unique_ptr<qvn_nn_grouped_linear_einsum_layer> df_dec_df_gru_linear_in_0;
    std::unique_ptr<qvn_nn_gru_layer> df_dec_df_gru_gru;
    std::unique_ptr<qvn_nn_grouped_linear_einsum_layer> df_dec_df_out_0;

    std::unique_ptr<qvn_nn_dfn_output_layer> output_stage;

    // One aligned block holds every buffer below (sizes in dfn_model.cpp).
    // Buffers with two slots hold the per-call values of the two calls of a
    // pair (slot 0 alone for process()); the scratch of encode() and that
    // of decode() share one region (conv_out belongs to both).
    qvn_buffer storage;
    Ipp32fc* spectrum[2];                  // 241 bins
    float *e0[2], *e1[2], *e2[2], *e3[2];  // [64][32], [64][16], [64][8], [64][8]
    float *c0[2], *c0_history;             // [64][96], [64][5][96]
    float* emb_gru_products[2];            // the embedding GRU's input products, 3 x 256
    float* m;                              // 32 ERB gains
    float* conv_out;                       // [64][96], a convolution's output before the next one
    // encode() and begin_pair() scratch.
    float *erb, *df;                       // [1][3][32], [2][3][96]
    float* c1;                             // [64][48], the second half of conv_out
    float* c1T[2];                         // [48][64]
    float *emb_in[2], *emb_gru_in[2];      // [T(e3), cemb] (1024), 256
    // decode() scratch.
    float* emb;                            // 256
    float *a, *b, *d, *dT;                 // 256, 256, 512, [64][8]
    float *p, *q;                          // ERB decoder pathway and stage output, up to [64][32] each
    float *c0p, *c0pT;                     // [10][96], [96][10]
    float *a2, *b2, *r;                    // 256, 256, [96][10]
    Ipp32fc* coefs;                        // [5][96]
};

#endif  // DFN_MODEL_H
