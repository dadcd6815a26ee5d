// The network's layers point into the weight set it was built with (never
// copied); the set stays alive as long as the network, whatever set is
// installed for later networks meanwhile. Every table is looked up by name
// and size at construction, so a set that does not fit is refused before any
// layer could read beyond a table.
#include "denoise/dfn_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "data/quorvane_weights.h"
#include "denoise/quorvane_neural_network.h"
#include "denoise/qvn_nn_dfn_feature_extractor.h"
#include "denoise/qvn_nn_dfn_output_layer.h"
#include "denoise/qvn_nn_kernels.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_logger.h"
#include "engine/quorvane_vector_math.h"

namespace {

// Sizes of the network's tensors: [channels][bins] of one frame unless said.
constexpr int CHANNELS = 64;       // the encoders and the ERB decoder
constexpr int FEATURE_FRAMES = 3;  // the extractor's history depth
constexpr int E0_BINS = dfn_model::ERB_BANDS;  // ERB encoder levels e0..e3
constexpr int E1_BINS = E0_BINS / 2;           // after a bin stride of 2
constexpr int E2_BINS = E1_BINS / 2;
constexpr int E3_BINS = E2_BINS;
constexpr int C0_BINS = dfn_model::DF_BINS;  // deep-filter encoder levels c0, c1
constexpr int C1_BINS = C0_BINS / 2;
constexpr int E0_SIZE = CHANNELS * E0_BINS;  // 2048
constexpr int E1_SIZE = CHANNELS * E1_BINS;  // 1024
constexpr int E2_SIZE = CHANNELS * E2_BINS;  // 512
constexpr int E3_SIZE = CHANNELS * E3_BINS;  // 512
constexpr int C0_SIZE = CHANNELS * C0_BINS;  // 6144, also the largest convolution output
constexpr int C1_SIZE = CHANNELS * C1_BINS;  // 3072
constexpr int ERB_FEATURES = FEATURE_FRAMES * dfn_model::ERB_BANDS;   // [1][3][32]
constexpr int DF_FEATURES = 2 * FEATURE_FRAMES * dfn_model::DF_BINS;  // [real, imaginary][3][96]
constexpr int DF_ENCODING = 512;                                      // cemb
constexpr int EMBEDDING_INPUT = E3_SIZE + DF_ENCODING;                // [T(e3), cemb], 1024
constexpr int HIDDEN = dfn_model::HIDDEN;
constexpr int DF_FRAMES = dfn_model::DF_ORDER;  // c0 history depth (the 5 x 1 convolution)
constexpr int C0_HISTORY_SIZE = C0_SIZE * DF_FRAMES;      // [64][5][96]
constexpr int DF_CONV_OUT = 2 * dfn_model::DF_ORDER;      // (real, imaginary) per tap
constexpr int DF_OUT = DF_CONV_OUT * dfn_model::DF_BINS;  // 960, [96][10]
constexpr int SPECTRUM_BINS = dfn_model::FRAME / 2 + 1;   // 241

constexpr int GROUPS = 8;                  // of every grouped linear layer
constexpr int C0_HISTORY_CLEAR_FRAME = 3;  // first call whose spectrum is not zero

// Table names are composed in a buffer on the stack: building a network for
// every talker then leaves no short-lived heap strings between the network's
// long-lived blocks, where their holes would fragment the heap.
class table_source {
public:
    explicit table_source(const quorvane_weight_set& s) : set(s) {}

    const float* get(const char* prefix, const char* path, const char* suffix, long values) const {
        char name[160];
        std::snprintf(name, sizeof name, "%s%s%s", prefix, path, suffix);
        const float* t = set.find(name, values);
        if (t == nullptr)
            throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                     "Noise suppression weights (%s) lack table %s of %li values",
                                     set.source().c_str(), name, values);
        return t;
    }
    const float* conv(const char* path, long values) const { return get("Conv2d_", path, "_weight_48k", values); }
    const float* convt(const char* path, long values) const {
        return get("ConvTranspose2d_", path, "_weight_48k", values);
    }
    const float* linear(const char* path, long values) const {
        return get("GroupedLinearEinsum_", path, "_weight_48k", values);
    }
    qvn_nn_batch_norm_tables bn(const char* path, long channels) const {
        return {get("BatchNorm2d_", path, "_weight_48k", channels), get("BatchNorm2d_", path, "_bias_48k", channels),
                get("BatchNorm2d_", path, "_running_mean_48k", channels),
                get("BatchNorm2d_", path, "_running_var_48k", channels)};
    }
    qvn_nn_gru_tables gru(const char* path, long input_size, long hidden_size) const {
        char suffix[48];
        const auto table = [&](const char* kind, const char* gate, long values) {
            std::snprintf(suffix, sizeof suffix, "_%s_l0_%s_48k", kind, gate);
            return get("GRU_", path, suffix, values);
        };
        // Looked up gate by gate (r, z, n), each gate's four tables together.
        qvn_nn_gru_tables g{};
        const float** tables[3][4] = {{&g.W_ir, &g.W_hr, &g.b_ir, &g.b_hr},
                                      {&g.W_iz, &g.W_hz, &g.b_iz, &g.b_hz},
                                      {&g.W_in, &g.W_hn, &g.b_in, &g.b_hn}};
        const char* gates[3] = {"r", "z", "n"};
        for (int i = 0; i < 3; ++i) {
            *tables[i][0] = table("weight_ih", gates[i], hidden_size * input_size);
            *tables[i][1] = table("weight_hh", gates[i], hidden_size * hidden_size);
            *tables[i][2] = table("bias_ih", gates[i], hidden_size);
            *tables[i][3] = table("bias_hh", gates[i], hidden_size);
        }
        return g;
    }

private:
    const quorvane_weight_set& set;
};

// The network's most common convolution: one frame of 64 channels in, 64
// out, a 1 x 1 kernel (a pointwise convolution until other fields are set).
qvn_nn_conv2d_shape conv2d_shape() {
    return qvn_nn_conv2d_shape().input_channels(CHANNELS).output_channels(CHANNELS);
}

// The convolution kinds of the encoders and the ERB decoder, over one frame
// of 64 channels.
// Each channel on its own, a kernel of three bins.
qvn_nn_conv2d_shape depthwise_1x3(int bins) { return conv2d_shape().input_bins(bins).kernel_bins(3).groups(CHANNELS); }
// Each channel on its own, scaled by one weight.
qvn_nn_conv2d_shape depthwise_1x1(int bins) { return conv2d_shape().input_bins(bins).groups(CHANNELS); }
// Every output channel a weighted sum of all input channels, bin by bin.
qvn_nn_conv2d_shape pointwise(int bins) { return conv2d_shape().input_bins(bins); }

// The ERB decoder's up-sampling: a kernel of three bins every second bin,
// trimmed by one bin in front, turns input_bins into twice as many.
// Each of the 64 channels its own group.
qvn_nn_conv_transpose_shape doubling_bins(int input_bins) {
    return qvn_nn_conv_transpose_shape()
        .input_dim_2(input_bins)
        .channels(CHANNELS)
        .groups(CHANNELS)
        .kernel_dim_2(3)
        .pad_2(1)
        .out_pad_2(1)
        .stride_2(2);
}

// Each layer reads the tables of its path and takes its weight table's size
// from its shape, so a table that does not fit the shape is refused.
std::unique_ptr<qvn_nn_conv2d_layer> conv(const table_source& w, const char* path,
                                          const qvn_nn_conv2d_shape& shape) {
    return std::make_unique<qvn_nn_conv2d_layer>(shape, w.conv(path, shape.weight_count()));
}

std::unique_ptr<qvn_nn_conv_transpose_2d_layer> convt(const table_source& w, const char* path,
                                                      const qvn_nn_conv_transpose_shape& shape) {
    return std::make_unique<qvn_nn_conv_transpose_2d_layer>(shape, w.convt(path, shape.weight_count()));
}

// Over [channels][bins] of one frame.
std::unique_ptr<qvn_nn_batch_norm_2d_layer> batch_norm(const table_source& w, const char* path, int channels,
                                                       int bins) {
    return std::make_unique<qvn_nn_batch_norm_2d_layer>(w.bn(path, channels), channels, 1, bins);
}

std::unique_ptr<qvn_nn_gru_layer> gru(const table_source& w, const char* path, int input_size, int hidden_size) {
    return std::make_unique<qvn_nn_gru_layer>(input_size, hidden_size, w.gru(path, input_size, hidden_size));
}

// Weights [groups][input_size/groups][output_size/groups].
std::unique_ptr<qvn_nn_grouped_linear_einsum_layer> linear(const table_source& w, const char* path, int input_size,
                                                           int output_size) {
    const long values = static_cast<long>(input_size) / GROUPS * output_size;
    return std::make_unique<qvn_nn_grouped_linear_einsum_layer>(w.linear(path, values), input_size, output_size,
                                                                GROUPS);
}

void relu(float* v, int n) noexcept { qvn_nn_helpers::relu(v, v, n); }
int gcd(int a, int b) noexcept { return qvn_nn_helpers::gcd(a, b); }

}  // namespace

// A convolution, its batch normalisation and an activation: the ERB
// decoder's unit. The convolution is a plain or a transposed one, optionally
// followed by a pointwise one (whose input then goes through the scratch).
class dfn_conv_block {
public:
    enum class activation { relu, sigmoid };

    dfn_conv_block(std::unique_ptr<qvn_nn_conv2d_layer> first, std::unique_ptr<qvn_nn_conv2d_layer> then,
                   std::unique_ptr<qvn_nn_batch_norm_2d_layer> normalisation, int values, activation kind)
        : conv(std::move(first)), pointwise(std::move(then)), norm(std::move(normalisation)), size(values),
          act(kind) {}
    dfn_conv_block(std::unique_ptr<qvn_nn_conv_transpose_2d_layer> first, std::unique_ptr<qvn_nn_conv2d_layer> then,
                   std::unique_ptr<qvn_nn_batch_norm_2d_layer> normalisation, int values, activation kind)
        : transposed(std::move(first)), pointwise(std::move(then)), norm(std::move(normalisation)), size(values),
          act(kind) {}

    // in: the first convolution's input; out: size values; scratch: the
    // first convolution's output when a pointwise one follows.
    void process(const float* in, float* out, float* scratch) noexcept {
        float* first_out = pointwise ? scratch : out;
        if (transposed)
            transposed->process(in, first_out);
        else
            conv->process(in, first_out);
        if (pointwise) pointwise->process(scratch, out);
        norm->process(out, out);
        if (act == activation::sigmoid)
            qvn_nn_helpers::sigmoid(out, out, size);
        else
            qvn_nn_helpers::relu(out, out, size);
    }

private:
    std::unique_ptr<qvn_nn_conv2d_layer> conv;
    std::unique_ptr<qvn_nn_conv_transpose_2d_layer> transposed;
    std::unique_ptr<qvn_nn_conv2d_layer> pointwise;
    std::unique_ptr<qvn_nn_batch_norm_2d_layer> norm;
    int size;
    activation act;
};

dfn_model::dfn_model() : dfn_model(quorvane_dfn_weights()) {}

dfn_model::dfn_model(std::shared_ptr<const quorvane_weight_set> weights) : set(std::move(weights)) {
    if (!set)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_HANDLE_NULL, "No noise suppression weights to build on");
    build();
}

void dfn_model::build() {
    const table_source w(*set);
    extractor = std::make_unique<qvn_nn_dfn_feature_extractor>(static_cast<float>(FRAME), static_cast<float>(HOP),
                                                               ERB_BANDS, DF_BINS, FEATURE_FRAMES);
    extractor->get_erb_widths(erb_widths);

    // ERB encoder.
    enc_erb_conv0_1 = conv(w, "enc_erb_conv0_1",
                           conv2d_shape().input_frames(FEATURE_FRAMES).input_bins(ERB_BANDS).input_channels(1)
                               .kernel_frames(3).kernel_bins(3).groups(gcd(1, CHANNELS)));
    enc_erb_conv0_2 = batch_norm(w, "enc_erb_conv0_2", CHANNELS, E0_BINS);
    enc_erb_conv1_0 = conv(w, "enc_erb_conv1_0", depthwise_1x3(E0_BINS).bin_stride(2));
    enc_erb_conv1_1 = conv(w, "enc_erb_conv1_1", pointwise(E1_BINS));
    enc_erb_conv1_2 = batch_norm(w, "enc_erb_conv1_2", CHANNELS, E1_BINS);
    enc_erb_conv2_0 = conv(w, "enc_erb_conv2_0", depthwise_1x3(E1_BINS).bin_stride(2));
    enc_erb_conv2_1 = conv(w, "enc_erb_conv2_1", pointwise(E2_BINS));
    enc_erb_conv2_2 = batch_norm(w, "enc_erb_conv2_2", CHANNELS, E2_BINS);
    enc_erb_conv3_0 = conv(w, "enc_erb_conv3_0", depthwise_1x3(E2_BINS));
    enc_erb_conv3_1 = conv(w, "enc_erb_conv3_1", pointwise(E3_BINS));
    enc_erb_conv3_2 = batch_norm(w, "enc_erb_conv3_2", CHANNELS, E3_BINS);
    // Deep-filter encoder.
    enc_df_conv0_1 = conv(w, "enc_df_conv0_1",
                          conv2d_shape().input_frames(FEATURE_FRAMES).input_bins(DF_BINS).input_channels(2)
                              .kernel_frames(3).kernel_bins(3).groups(gcd(2, CHANNELS)));
    enc_df_conv0_2 = conv(w, "enc_df_conv0_2", pointwise(C0_BINS));
    enc_df_conv0_3 = batch_norm(w, "enc_df_conv0_3", CHANNELS, C0_BINS);
    enc_df_conv1_0 = conv(w, "enc_df_conv1_0", depthwise_1x3(C0_BINS).bin_stride(2));
    enc_df_conv1_1 = conv(w, "enc_df_conv1_1", pointwise(C1_BINS));
    enc_df_conv1_2 = batch_norm(w, "enc_df_conv1_2", CHANNELS, C1_BINS);
    enc_df_fc_emb_0 = linear(w, "enc_df_fc_emb_0", C1_SIZE, DF_ENCODING);
    // Embedding.
    enc_emb_gru_linear_in_0 = linear(w, "enc_emb_gru_linear_in_0", EMBEDDING_INPUT, HIDDEN);
    enc_emb_gru_gru = gru(w, "enc_emb_gru_gru", HIDDEN, HIDDEN);
    // ERB decoder.
    erb_dec_emb_gru_linear_in_0 = linear(w, "erb_dec_emb_gru_linear_in_0", HIDDEN, HIDDEN);
    erb_dec_emb_gru_gru = gru(w, "erb_dec_emb_gru_gru", HIDDEN, HIDDEN);
    erb_dec_emb_gru_linear_out_0 = linear(w, "erb_dec_emb_gru_linear_out_0", HIDDEN, E3_SIZE);
    // Stages 3, 2, 1, 0 (n), table by table: the pathway of encoder level n
    // over its bins, then the up block from those bins to the next level's
    // (bins[i + 1]). Stage 3's up block keeps its bins (a depthwise 1 x 3
    // convolution), those of stages 2 and 1 double them (a transposed
    // convolution), each followed by a pointwise one; stage 0's is the output
    // convolution, giving one channel of 32 bands.
    const int bins[ERB_DECODER_STAGES + 1] = {E3_BINS, E2_BINS, E1_BINS, E0_BINS, ERB_BANDS};
    using act = dfn_conv_block::activation;
    for (int i = 0; i < ERB_DECODER_STAGES; ++i) {
        const int n = ERB_DECODER_STAGES - 1 - i;
        char path[3][48];
        for (int k = 0; k < 2; ++k) std::snprintf(path[k], sizeof path[k], "erb_dec_conv%ip_%i", n, k);
        auto pathway_conv = conv(w, path[0], depthwise_1x1(bins[i]));
        auto pathway_norm = batch_norm(w, path[1], CHANNELS, bins[i]);
        erb_dec_pathway[i] = std::make_unique<dfn_conv_block>(std::move(pathway_conv), nullptr,
                                                              std::move(pathway_norm), CHANNELS * bins[i], act::relu);
        if (n == 0) {
            auto out_conv = conv(w, "erb_dec_conv0_out_0",
                                 conv2d_shape().input_bins(E0_BINS).kernel_bins(3).output_channels(1)
                                     .groups(gcd(CHANNELS, 1)));
            auto out_norm = batch_norm(w, "erb_dec_conv0_out_1", 1, ERB_BANDS);
            erb_dec_up[i] = std::make_unique<dfn_conv_block>(std::move(out_conv), nullptr, std::move(out_norm),
                                                             ERB_BANDS, act::sigmoid);
            continue;
        }
        for (int k = 0; k < 3; ++k) std::snprintf(path[k], sizeof path[k], "erb_dec_convt%i_%i", n, k);
        const int up_bins = bins[i + 1];
        if (n == 3) {
            auto first = conv(w, path[0], depthwise_1x3(bins[i]));
            auto second = conv(w, path[1], pointwise(up_bins));
            auto norm = batch_norm(w, path[2], CHANNELS, up_bins);
            erb_dec_up[i] = std::make_unique<dfn_conv_block>(std::move(first), std::move(second), std::move(norm),
                                                             CHANNELS * up_bins, act::relu);
        } else {
            auto first = convt(w, path[0], doubling_bins(bins[i]));
            auto second = conv(w, path[1], pointwise(up_bins));
            auto norm = batch_norm(w, path[2], CHANNELS, up_bins);
            erb_dec_up[i] = std::make_unique<dfn_conv_block>(std::move(first), std::move(second), std::move(norm),
                                                             CHANNELS * up_bins, act::relu);
        }
    }
    // Deep-filter decoder.
    df_dec_df_convp_1 = conv(w, "df_dec_df_convp_1",
                             conv2d_shape().input_frames(DF_FRAMES).input_bins(C0_BINS).kernel_frames(DF_FRAMES)
                                 .output_channels(DF_CONV_OUT).groups(gcd(CHANNELS, DF_CONV_OUT)));
    df_dec_df_convp_2 = conv(w, "df_dec_df_convp_2",
                             pointwise(DF_BINS).input_channels(DF_CONV_OUT).output_channels(DF_CONV_OUT));
    df_dec_df_convp_3 = batch_norm(w, "df_dec_df_convp_3", DF_CONV_OUT, DF_BINS);
    df_dec_df_gru_linear_in_0 = linear(w, "df_dec_df_gru_linear_in_0", HIDDEN, HIDDEN);
    df_dec_df_gru_gru = gru(w, "df_dec_df_gru_gru", HIDDEN, HIDDEN);
    df_dec_df_out_0 = linear(w, "df_dec_df_out_0", HIDDEN, DF_OUT);
    output_stage = std::make_unique<qvn_nn_dfn_output_layer>(SPECTRUM_BINS, erb_widths, ERB_BANDS, DF_BINS, DF_ORDER);

    // Buffers, each rounded up to 16 floats so every one starts 64-byte
    // aligned. Three groups: what lives from one call to the next or from
    // begin_pair to the hop that reads it (the c0 history, the two slots'
    // encodings, the last gains and taps); the encoding's scratch, alive
    // only inside encode() and begin_pair(); the decoding's scratch, alive
    // only inside decode(). The two scratch groups share one region.
    float* spectrum_floats[2] = {};
    float* coef_floats = nullptr;
    struct piece {
        float** slot;
        int size;
    };
    const int spectrum_size = 2 * SPECTRUM_BINS;  // (re, im) pairs
    const piece kept[] = {{&spectrum_floats[0], spectrum_size},
                          {&spectrum_floats[1], spectrum_size},
                          {&e0[0], E0_SIZE},
                          {&e0[1], E0_SIZE},
                          {&e1[0], E1_SIZE},
                          {&e1[1], E1_SIZE},
                          {&e2[0], E2_SIZE},
                          {&e2[1], E2_SIZE},
                          {&e3[0], E3_SIZE},
                          {&e3[1], E3_SIZE},
                          {&c0[0], C0_SIZE},
                          {&c0[1], C0_SIZE},
                          {&emb_gru_products[0], 3 * HIDDEN},
                          {&emb_gru_products[1], 3 * HIDDEN},
                          {&c0_history, C0_HISTORY_SIZE},
                          {&m, ERB_BANDS},
                          {&coef_floats, 2 * DF_ORDER * DF_BINS},
                          {&conv_out, C0_SIZE}};  // conv_out opens the shared region
    const piece encoding[] = {{&erb, ERB_FEATURES},           {&df, DF_FEATURES},
                              {&c1T[0], C1_SIZE},             {&c1T[1], C1_SIZE},
                              {&emb_in[0], EMBEDDING_INPUT},  {&emb_in[1], EMBEDDING_INPUT},
                              {&emb_gru_in[0], HIDDEN},       {&emb_gru_in[1], HIDDEN}};
    const piece decoding[] = {{&emb, HIDDEN}, {&a, HIDDEN},   {&b, HIDDEN},    {&d, E3_SIZE},
                              {&dT, E3_SIZE}, {&p, E0_SIZE},  {&q, E0_SIZE},   {&c0p, DF_OUT},
                              {&c0pT, DF_OUT}, {&a2, HIDDEN}, {&b2, HIDDEN},   {&r, DF_OUT}};
    auto rounded = [](int n) { return (n + 15) / 16 * 16; };
    int kept_total = 0, encoding_total = 0, decoding_total = 0;
    for (const piece& buffer : kept) kept_total += rounded(buffer.size);
    for (const piece& buffer : encoding) encoding_total += rounded(buffer.size);
    for (const piece& buffer : decoding) decoding_total += rounded(buffer.size);
    const int total = kept_total + std::max(encoding_total, decoding_total);
    storage = qvn_buffer(qvn_malloc_32f(total));
    if (!storage)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_LENGTH, "Noise suppression network: out of memory");
    qvn_zero(storage.get(), total);
    auto place = [](const piece* pieces, size_t count, float* at) {
        for (size_t i = 0; i < count; ++i) {
            *pieces[i].slot = at;
            at += (pieces[i].size + 15) / 16 * 16;
        }
    };
    place(kept, sizeof kept / sizeof kept[0], storage.get());
    place(encoding, sizeof encoding / sizeof encoding[0], storage.get() + kept_total);
    place(decoding, sizeof decoding / sizeof decoding[0], storage.get() + kept_total);
    // c1 [64][48] follows enc_df_conv1_0's output [64][48] in conv_out ([64][96]).
    c1 = conv_out + C1_SIZE;
    // Complex buffers: (re, im) pairs of floats, as Ipp32fc is laid out.
    for (int s = 0; s < 2; ++s) spectrum[s] = reinterpret_cast<Ipp32fc*>(spectrum_floats[s]);
    coefs = reinterpret_cast<Ipp32fc*>(coef_floats);
}

dfn_model::~dfn_model() {
    qvn_logger::get_logger()->log(QVN_LOG_DEBUG, "Noise cancellation model: DFN (destroyed)");
}

void dfn_model::process(const float* frame, float* out) noexcept {
    encode(frame, 0);
    enc_df_fc_emb_0->process(c1T[0], emb_in[0] + E3_SIZE);
    relu(emb_in[0] + E3_SIZE, DF_ENCODING);
    enc_emb_gru_linear_in_0->process(emb_in[0], emb_gru_in[0]);
    relu(emb_gru_in[0], HIDDEN);
    enc_emb_gru_gru->input_products(emb_gru_in[0], emb_gru_products[0]);
    decode(0, out);
}

void dfn_model::begin_pair(const float* frame_a, const float* frame_b) noexcept {
    // The extractor's running state orders the two encodings; nothing else
    // before the GRU's recurrence depends on the previous call.
    encode(frame_a, 0);
    encode(frame_b, 1);
    // The largest state-free weights (the 3072 -> 512 layer, the embedding
    // input, the GRU's input matrices) read once for both calls.
    enc_df_fc_emb_0->process2(c1T[0], c1T[1], emb_in[0] + E3_SIZE, emb_in[1] + E3_SIZE);
    relu(emb_in[0] + E3_SIZE, DF_ENCODING);
    relu(emb_in[1] + E3_SIZE, DF_ENCODING);
    enc_emb_gru_linear_in_0->process2(emb_in[0], emb_in[1], emb_gru_in[0], emb_gru_in[1]);
    relu(emb_gru_in[0], HIDDEN);
    relu(emb_gru_in[1], HIDDEN);
    enc_emb_gru_gru->input_products2(emb_gru_in[0], emb_gru_in[1], emb_gru_products[0], emb_gru_products[1]);
}

void dfn_model::run_pair_hop(int hop, float* out) noexcept { decode(hop != 0 ? 1 : 0, out); }

void dfn_model::encode(const float* frame, int s) noexcept {
    // Features (the extractor reads the frame in full before out is touched).
    extractor->process(frame, erb, df, spectrum[s]);
    float *e0s = e0[s], *e1s = e1[s], *e2s = e2[s], *e3s = e3[s], *c0s = c0[s];

    // ERB encoder.
    enc_erb_conv0_1->process(erb, e0s);
    enc_erb_conv0_2->process(e0s, e0s);
    relu(e0s, E0_SIZE);
    enc_erb_conv1_0->process(e0s, conv_out);
    enc_erb_conv1_1->process(conv_out, e1s);
    enc_erb_conv1_2->process(e1s, e1s);
    relu(e1s, E1_SIZE);
    enc_erb_conv2_0->process(e1s, conv_out);
    enc_erb_conv2_1->process(conv_out, e2s);
    enc_erb_conv2_2->process(e2s, e2s);
    relu(e2s, E2_SIZE);
    enc_erb_conv3_0->process(e2s, conv_out);
    enc_erb_conv3_1->process(conv_out, e3s);
    enc_erb_conv3_2->process(e3s, e3s);
    relu(e3s, E3_SIZE);

    // Deep-filter encoder, first stage.
    enc_df_conv0_1->process(df, conv_out);
    enc_df_conv0_2->process(conv_out, c0s);
    enc_df_conv0_3->process(c0s, c0s);
    relu(c0s, C0_SIZE);

    // Deep-filter encoder, second stage (from c0 itself, not the history).
    enc_df_conv1_0->process(c0s, conv_out);
    enc_df_conv1_1->process(conv_out, c1);
    enc_df_conv1_2->process(c1, c1);
    relu(c1, C1_SIZE);
    qvn_nn_helpers::rearrange(c1, c1T[s], CHANNELS, C1_BINS);

    // The embedding's input starts with T(e3); relu(enc_df_fc_emb_0(c1T)) follows.
    qvn_nn_helpers::rearrange(e3s, emb_in[s], CHANNELS, E3_BINS);
}

void dfn_model::decode(int s, float* out) noexcept {
    const float *e0s = e0[s], *e1s = e1[s], *e2s = e2[s], *e3s = e3[s];
    // Saturating: only its first values matter, and wrapping around would
    // clear the c0 history again.
    if (frame_counter <= C0_HISTORY_CLEAR_FRAME) ++frame_counter;

    // The c0 history ([64][5][96]).
    if (frame_counter == C0_HISTORY_CLEAR_FRAME) qvn_zero(c0_history, C0_HISTORY_SIZE);
    // One move shifts every channel's frames 1..4 to 0..3 (frame 4 of a
    // channel receives the next channel's frame 0, overwritten just below).
    qvn_move(c0_history + DF_BINS, c0_history, C0_HISTORY_SIZE - DF_BINS);
    for (int ch = 0; ch < CHANNELS; ++ch)
        qvn_copy(c0[s] + ch * DF_BINS, c0_history + (ch * DF_FRAMES + DF_FRAMES - 1) * DF_BINS, DF_BINS);

    // Embedding: the GRU's recurrence over its input products.
    enc_emb_gru_gru->step(emb_gru_products[s], emb);

    // ERB decoder embedding.
    erb_dec_emb_gru_linear_in_0->process(emb, a);
    relu(a, HIDDEN);
    erb_dec_emb_gru_gru->process(a, b);
    qvn_add_I(a, b, HIDDEN);
    erb_dec_emb_gru_linear_out_0->process(b, d);
    relu(d, E3_SIZE);
    qvn_nn_helpers::rearrange(d, dT, E3_BINS, CHANNELS);

    // ERB decoder: p = pathway of the encoder level plus the stage's input
    // (T(d), then the previous stage's q), q = its up block's result (the
    // gains m in stage 0).
    const float* levels[ERB_DECODER_STAGES] = {e3s, e2s, e1s, e0s};
    const int level_sizes[ERB_DECODER_STAGES] = {E3_SIZE, E2_SIZE, E1_SIZE, E0_SIZE};
    const float* stage_in = dT;
    for (int i = 0; i < ERB_DECODER_STAGES; ++i) {
        erb_dec_pathway[i]->process(levels[i], p, conv_out);
        qvn_add_I(stage_in, p, level_sizes[i]);
        erb_dec_up[i]->process(p, i + 1 < ERB_DECODER_STAGES ? q : m, conv_out);
        stage_in = q;
    }

    // Deep-filter pathway over the c0 history.
    df_dec_df_convp_1->process_5x1(c0_history, conv_out);
    df_dec_df_convp_2->process(conv_out, c0p);
    df_dec_df_convp_3->process(c0p, c0p);
    relu(c0p, DF_OUT);
    qvn_nn_helpers::rearrange(c0p, c0pT, DF_CONV_OUT, DF_BINS);

    // Deep-filter decoder.
    df_dec_df_gru_linear_in_0->process(emb, a2);
    relu(a2, HIDDEN);
    df_dec_df_gru_gru->process(a2, b2);
    qvn_add_I(a2, b2, HIDDEN);
    df_dec_df_out_0->process(b2, r);
    qvn_nn_tanh(r, r, DF_OUT);
    qvn_add_I(c0pT, r, DF_OUT);

    // Taps: the ten values of bin f are five (real, imaginary) pairs, tap 0 first.
    for (int t = 0; t < DF_ORDER; ++t)
        for (int f = 0; f < DF_BINS; ++f)
            coefs[t * DF_BINS + f] = {r[DF_CONV_OUT * f + 2 * t], r[DF_CONV_OUT * f + 2 * t + 1]};

    output_stage->process(out, spectrum[s], m, coefs);
}

void dfn_model::reset() noexcept {
    frame_counter = 0;
    extractor->reset();
    output_stage->reset();
    enc_emb_gru_gru->reset();
    erb_dec_emb_gru_gru->reset();
    df_dec_df_gru_gru->reset();
    qvn_zero(c0_history, C0_HISTORY_SIZE);
}

bool dfn_model::state_is_finite() const noexcept {
    // The GRU states; a non-finite value in any history (c0, features,
    // filter) shows in the output of every call that reads it.
    return qvn_all_finite(enc_emb_gru_gru->hidden_state(), HIDDEN) &&
           qvn_all_finite(erb_dec_emb_gru_gru->hidden_state(), HIDDEN) &&
           qvn_all_finite(df_dec_df_gru_gru->hidden_state(), HIDDEN);
}
