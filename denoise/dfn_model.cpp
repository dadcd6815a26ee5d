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

constexpr int C = 64;          // channels of the encoders and the ERB decoder
constexpr int ERB_FRAMES = 3;  // feature history depth
constexpr int DF_FRAMES = 5;   // c0 history depth (the 5 x 1 convolution)
constexpr int DF_CONV_OUT = 10;
constexpr int GROUPS = 8;      // grouped linear layers
constexpr int SPECTRUM_BINS = 241;
constexpr int C0_HISTORY_CLEAR_FRAME = 3;  // first call whose spectrum is not zero


struct batch_norm_tables {
    const float *weight, *bias, *mean, *var;
};

struct gru_tables {
    const float* w[6];  // ih r z n, hh r z n
    const float* b[6];
};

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
    batch_norm_tables bn(const char* path, long channels) const {
        return {get("BatchNorm2d_", path, "_weight_48k", channels), get("BatchNorm2d_", path, "_bias_48k", channels),
                get("BatchNorm2d_", path, "_running_mean_48k", channels),
                get("BatchNorm2d_", path, "_running_var_48k", channels)};
    }
    gru_tables gru(const char* path) const {
        const char* gates[3] = {"r", "z", "n"};
        gru_tables g{};
        char suffix[48];
        const auto table = [&](const char* kind, int gate, long values) {
            std::snprintf(suffix, sizeof suffix, "_%s_l0_%s_48k", kind, gates[gate]);
            return get("GRU_", path, suffix, values);
        };
        for (int i = 0; i < 3; ++i) {
            g.w[i] = table("weight_ih", i, 256L * 256);
            g.w[3 + i] = table("weight_hh", i, 256L * 256);
            g.b[i] = table("bias_ih", i, 256);
            g.b[3 + i] = table("bias_hh", i, 256);
        }
        return g;
    }

private:
    const quorvane_weight_set& set;
};

std::unique_ptr<qvn_nn_conv2d_layer> conv(int T, int F, int Cin, const float* w, int Kt, int Kf, int S, int O,
                                          int G) {
    return std::make_unique<qvn_nn_conv2d_layer>(T, F, Cin, w, Kt, Kf, S, O, 0, 0, G);
}

std::unique_ptr<qvn_nn_batch_norm_2d_layer> bn(const batch_norm_tables& t, int channels, int width) {
    return std::make_unique<qvn_nn_batch_norm_2d_layer>(t.weight, t.bias, t.mean, t.var, channels, 1, width);
}

std::unique_ptr<qvn_nn_gru_layer> gru(const gru_tables& t) {
    return std::make_unique<qvn_nn_gru_layer>(256, 256, t.w[0], t.w[1], t.w[2], t.w[3], t.w[4], t.w[5], t.b[0],
                                              t.b[1], t.b[2], t.b[3], t.b[4], t.b[5]);
}

std::unique_ptr<qvn_nn_grouped_linear_einsum_layer> linear(const float* w, int in, int out) {
    return std::make_unique<qvn_nn_grouped_linear_einsum_layer>(w, in, out, GROUPS);
}

std::unique_ptr<qvn_nn_conv_transpose_2d_layer> convt(const float* w, int bins) {
    return std::make_unique<qvn_nn_conv_transpose_2d_layer>(1, bins, C, w, 1, 3, 0, 1, 0, 1, 1, 2, C);
}

void relu(float* v, int n) noexcept { qvn_nn_helpers::relu(v, v, n); }

}  // namespace

dfn_model::dfn_model(int /*unused*/) : dfn_model(quorvane_dfn_weights()) {}

dfn_model::dfn_model(std::shared_ptr<const quorvane_weight_set> weights) : set(std::move(weights)) {
    if (!set)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_HANDLE_NULL, "No noise suppression weights to build on");
    build();
}

void dfn_model::build() {
    const table_source w(*set);
    extractor = std::make_unique<qvn_nn_dfn_feature_extractor>(static_cast<float>(FRAME), static_cast<float>(HOP),
                                                               ERB_BANDS, DF_BINS, ERB_FRAMES);
    extractor->get_erb_widths(erb_widths);

    // ERB encoder.
    enc_erb_conv0_1 = conv(3, 32, 1, w.conv("enc_erb_conv0_1", 576), 3, 3, 1, C, qvn_nn_helpers::gcd(1, C));
    enc_erb_conv0_2 = bn(w.bn("enc_erb_conv0_2", C), C, 32);
    enc_erb_conv1_0 = conv(1, 32, C, w.conv("enc_erb_conv1_0", 192), 1, 3, 2, C, C);
    enc_erb_conv1_1 = conv(1, 16, C, w.conv("enc_erb_conv1_1", 4096), 1, 1, 1, C, 1);
    enc_erb_conv1_2 = bn(w.bn("enc_erb_conv1_2", C), C, 16);
    enc_erb_conv2_0 = conv(1, 16, C, w.conv("enc_erb_conv2_0", 192), 1, 3, 2, C, C);
    enc_erb_conv2_1 = conv(1, 8, C, w.conv("enc_erb_conv2_1", 4096), 1, 1, 1, C, 1);
    enc_erb_conv2_2 = bn(w.bn("enc_erb_conv2_2", C), C, 8);
    enc_erb_conv3_0 = conv(1, 8, C, w.conv("enc_erb_conv3_0", 192), 1, 3, 1, C, C);
    enc_erb_conv3_1 = conv(1, 8, C, w.conv("enc_erb_conv3_1", 4096), 1, 1, 1, C, 1);
    enc_erb_conv3_2 = bn(w.bn("enc_erb_conv3_2", C), C, 8);
    // Deep-filter encoder.
    enc_df_conv0_1 = conv(3, DF_BINS, 2, w.conv("enc_df_conv0_1", 576), 3, 3, 1, C, qvn_nn_helpers::gcd(2, C));
    enc_df_conv0_2 = conv(1, DF_BINS, C, w.conv("enc_df_conv0_2", 4096), 1, 1, 1, C, 1);
    enc_df_conv0_3 = bn(w.bn("enc_df_conv0_3", C), C, DF_BINS);
    enc_df_conv1_0 = conv(1, DF_BINS, C, w.conv("enc_df_conv1_0", 192), 1, 3, 2, C, C);
    enc_df_conv1_1 = conv(1, 48, C, w.conv("enc_df_conv1_1", 4096), 1, 1, 1, C, 1);
    enc_df_conv1_2 = bn(w.bn("enc_df_conv1_2", C), C, 48);
    enc_df_fc_emb_0 = linear(w.linear("enc_df_fc_emb_0", 196608), 3072, 512);
    // Embedding.
    enc_emb_gru_linear_in_0 = linear(w.linear("enc_emb_gru_linear_in_0", 32768), 1024, 256);
    enc_emb_gru_gru = gru(w.gru("enc_emb_gru_gru"));
    // ERB decoder.
    erb_dec_emb_gru_linear_in_0 = linear(w.linear("erb_dec_emb_gru_linear_in_0", 8192), 256, 256);
    erb_dec_emb_gru_gru = gru(w.gru("erb_dec_emb_gru_gru"));
    erb_dec_emb_gru_linear_out_0 = linear(w.linear("erb_dec_emb_gru_linear_out_0", 16384), 256, 512);
    erb_dec_conv3p_0 = conv(1, 8, C, w.conv("erb_dec_conv3p_0", 64), 1, 1, 1, C, qvn_nn_helpers::gcd(C, C));
    erb_dec_conv3p_1 = bn(w.bn("erb_dec_conv3p_1", C), C, 8);
    erb_dec_convt3_0 = conv(1, 8, C, w.conv("erb_dec_convt3_0", 192), 1, 3, 1, C, C);
    erb_dec_convt3_1 = conv(1, 8, C, w.conv("erb_dec_convt3_1", 4096), 1, 1, 1, C, 1);
    erb_dec_convt3_2 = bn(w.bn("erb_dec_convt3_2", C), C, 8);
    erb_dec_conv2p_0 = conv(1, 8, C, w.conv("erb_dec_conv2p_0", 64), 1, 1, 1, C, C);
    erb_dec_conv2p_1 = bn(w.bn("erb_dec_conv2p_1", C), C, 8);
    erb_dec_convt2_0 = convt(w.convt("erb_dec_convt2_0", 192), 8);
    erb_dec_convt2_1 = conv(1, 16, C, w.conv("erb_dec_convt2_1", 4096), 1, 1, 1, C, 1);
    erb_dec_convt2_2 = bn(w.bn("erb_dec_convt2_2", C), C, 16);
    erb_dec_conv1p_0 = conv(1, 16, C, w.conv("erb_dec_conv1p_0", 64), 1, 1, 1, C, C);
    erb_dec_conv1p_1 = bn(w.bn("erb_dec_conv1p_1", C), C, 16);
    erb_dec_convt1_0 = convt(w.convt("erb_dec_convt1_0", 192), 16);
    erb_dec_convt1_1 = conv(1, 32, C, w.conv("erb_dec_convt1_1", 4096), 1, 1, 1, C, 1);
    erb_dec_convt1_2 = bn(w.bn("erb_dec_convt1_2", C), C, 32);
    erb_dec_conv0p_0 = conv(1, 32, C, w.conv("erb_dec_conv0p_0", 64), 1, 1, 1, C, C);
    erb_dec_conv0p_1 = bn(w.bn("erb_dec_conv0p_1", C), C, 32);
    erb_dec_conv0_out_0 = conv(1, 32, C, w.conv("erb_dec_conv0_out_0", 192), 1, 3, 1, 1, qvn_nn_helpers::gcd(C, 1));
    erb_dec_conv0_out_1 = bn(w.bn("erb_dec_conv0_out_1", 1), 1, 32);
    // Deep-filter decoder.
    df_dec_df_convp_1 = conv(DF_FRAMES, DF_BINS, C, w.conv("df_dec_df_convp_1", 1600), DF_FRAMES, 1, 1,
                             DF_CONV_OUT, qvn_nn_helpers::gcd(C, DF_CONV_OUT));
    df_dec_df_convp_2 = conv(1, DF_BINS, DF_CONV_OUT, w.conv("df_dec_df_convp_2", 100), 1, 1, 1, DF_CONV_OUT, 1);
    df_dec_df_convp_3 = bn(w.bn("df_dec_df_convp_3", DF_CONV_OUT), DF_CONV_OUT, DF_BINS);
    df_dec_df_gru_linear_in_0 = linear(w.linear("df_dec_df_gru_linear_in_0", 8192), 256, 256);
    df_dec_df_gru_gru = gru(w.gru("df_dec_df_gru_gru"));
    df_dec_df_out_0 = linear(w.linear("df_dec_df_out_0", 30720), 256, 960);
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
    const piece kept[] = {{&spectrum_floats[0], 482}, {&spectrum_floats[1], 482},
                          {&e0[0], 2048},             {&e0[1], 2048},
                          {&e1[0], 1024},             {&e1[1], 1024},
                          {&e2[0], 512},              {&e2[1], 512},
                          {&e3[0], 512},              {&e3[1], 512},
                          {&c0[0], 6144},             {&c0[1], 6144},
                          {&gru_in[0], 3 * HIDDEN},   {&gru_in[1], 3 * HIDDEN},
                          {&c0_history, C * DF_FRAMES * DF_BINS},
                          {&m, 32},                   {&coef_floats, 2 * DF_ORDER * DF_BINS},
                          {&tmp1, 6144}};  // tmp1 opens the shared region
    const piece encoding[] = {{&erb, 96},      {&df, 576},    {&c1T[0], 3072}, {&c1T[1], 3072},
                              {&x[0], 1024},   {&x[1], 1024}, {&t256[0], 256}, {&t256[1], 256}};
    const piece decoding[] = {{&emb, 256}, {&a, 256},   {&b, 256},    {&d, 512},   {&dT, 512},
                              {&p, 2048},  {&q, 2048},  {&c0p, 960},  {&c0pT, 960}, {&a2, 256},
                              {&b2, 256},  {&r, 960}};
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
    // c1 [64][48] follows enc_df_conv1_0's output [64][48] in tmp1 ([64][96]).
    c1 = tmp1 + C * 48;
    // Complex buffers: (re, im) pairs of floats, as Ipp32fc is laid out.
    for (int s = 0; s < 2; ++s) spectrum[s] = reinterpret_cast<Ipp32fc*>(spectrum_floats[s]);
    coefs = reinterpret_cast<Ipp32fc*>(coef_floats);
}

dfn_model::~dfn_model() {
    qvn_logger::get_logger()->log(QVN_LOG_DEBUG, "Noise cancellation model: DFN (destroyed)");
}

void dfn_model::process(const float* frame, float* out) noexcept {
    encode(frame, 0);
    enc_df_fc_emb_0->process(c1T[0], x[0] + 512);
    relu(x[0] + 512, 512);
    enc_emb_gru_linear_in_0->process(x[0], t256[0]);
    relu(t256[0], 256);
    enc_emb_gru_gru->input_products(t256[0], gru_in[0]);
    decode(0, out);
}

void dfn_model::begin_pair(const float* frame_a, const float* frame_b) noexcept {
    // The extractor's running state orders the two encodings; nothing else
    // before the GRU's recurrence depends on the previous call.
    encode(frame_a, 0);
    encode(frame_b, 1);
    // The largest state-free weights (the 3072 -> 512 layer, the embedding
    // input, the GRU's input matrices) read once for both calls.
    enc_df_fc_emb_0->process2(c1T[0], c1T[1], x[0] + 512, x[1] + 512);
    relu(x[0] + 512, 512);
    relu(x[1] + 512, 512);
    enc_emb_gru_linear_in_0->process2(x[0], x[1], t256[0], t256[1]);
    relu(t256[0], 256);
    relu(t256[1], 256);
    enc_emb_gru_gru->input_products2(t256[0], t256[1], gru_in[0], gru_in[1]);
}

void dfn_model::run_pair_hop(int hop, float* out) noexcept { decode(hop != 0 ? 1 : 0, out); }

void dfn_model::encode(const float* frame, int s) noexcept {
    // Features (the extractor reads the frame in full before out is touched).
    extractor->process(frame, erb, df, spectrum[s]);
    float *e0s = e0[s], *e1s = e1[s], *e2s = e2[s], *e3s = e3[s], *c0s = c0[s];

    // ERB encoder.
    enc_erb_conv0_1->process(erb, e0s);
    enc_erb_conv0_2->process(e0s, e0s);
    relu(e0s, C * 32);
    enc_erb_conv1_0->process(e0s, tmp1);
    enc_erb_conv1_1->process(tmp1, e1s);
    enc_erb_conv1_2->process(e1s, e1s);
    relu(e1s, C * 16);
    enc_erb_conv2_0->process(e1s, tmp1);
    enc_erb_conv2_1->process(tmp1, e2s);
    enc_erb_conv2_2->process(e2s, e2s);
    relu(e2s, C * 8);
    enc_erb_conv3_0->process(e2s, tmp1);
    enc_erb_conv3_1->process(tmp1, e3s);
    enc_erb_conv3_2->process(e3s, e3s);
    relu(e3s, C * 8);

    // Deep-filter encoder, first stage.
    enc_df_conv0_1->process(df, tmp1);
    enc_df_conv0_2->process(tmp1, c0s);
    enc_df_conv0_3->process(c0s, c0s);
    relu(c0s, C * DF_BINS);

    // Deep-filter encoder, second stage (from c0 itself, not the history).
    enc_df_conv1_0->process(c0s, tmp1);
    enc_df_conv1_1->process(tmp1, c1);
    enc_df_conv1_2->process(c1, c1);
    relu(c1, C * 48);
    qvn_nn_helpers::rearrange(c1, c1T[s], C, 48);

    // The embedding's input starts with T(e3); relu(enc_df_fc_emb_0(c1T)) follows.
    qvn_nn_helpers::rearrange(e3s, x[s], C, 8);
}

void dfn_model::decode(int s, float* out) noexcept {
    const float *e0s = e0[s], *e1s = e1[s], *e2s = e2[s], *e3s = e3[s];
    // Saturating: only its first values matter, and wrapping around would
    // clear the c0 history again.
    if (frame_counter <= C0_HISTORY_CLEAR_FRAME) ++frame_counter;

    // The c0 history ([64][5][96]).
    if (frame_counter == C0_HISTORY_CLEAR_FRAME) qvn_zero(c0_history, C * DF_FRAMES * DF_BINS);
    // One move shifts every channel's frames 1..4 to 0..3 (frame 4 of a
    // channel receives the next channel's frame 0, overwritten just below).
    qvn_move(c0_history + DF_BINS, c0_history, C * DF_FRAMES * DF_BINS - DF_BINS);
    for (int ch = 0; ch < C; ++ch)
        qvn_copy(c0[s] + ch * DF_BINS, c0_history + (ch * DF_FRAMES + DF_FRAMES - 1) * DF_BINS, DF_BINS);

    // Embedding: the GRU's recurrence over its input products.
    enc_emb_gru_gru->step(gru_in[s], emb);

    // ERB decoder embedding.
    erb_dec_emb_gru_linear_in_0->process(emb, a);
    relu(a, 256);
    erb_dec_emb_gru_gru->process(a, b);
    qvn_add_I(a, b, 256);
    erb_dec_emb_gru_linear_out_0->process(b, d);
    relu(d, 512);
    qvn_nn_helpers::rearrange(d, dT, 8, C);

    // ERB decoder: p = skip path of the encoder level, q = upsampled result.
    erb_dec_conv3p_0->process(e3s, p);
    erb_dec_conv3p_1->process(p, p);
    relu(p, C * 8);
    qvn_add_I(dT, p, C * 8);  // p3
    erb_dec_convt3_0->process(p, tmp1);
    erb_dec_convt3_1->process(tmp1, q);
    erb_dec_convt3_2->process(q, q);
    relu(q, C * 8);  // d3
    erb_dec_conv2p_0->process(e2s, p);
    erb_dec_conv2p_1->process(p, p);
    relu(p, C * 8);
    qvn_add_I(q, p, C * 8);  // p2
    erb_dec_convt2_0->process(p, tmp1);
    erb_dec_convt2_1->process(tmp1, q);
    erb_dec_convt2_2->process(q, q);
    relu(q, C * 16);  // d2
    erb_dec_conv1p_0->process(e1s, p);
    erb_dec_conv1p_1->process(p, p);
    relu(p, C * 16);
    qvn_add_I(q, p, C * 16);  // p1
    erb_dec_convt1_0->process(p, tmp1);
    erb_dec_convt1_1->process(tmp1, q);
    erb_dec_convt1_2->process(q, q);
    relu(q, C * 32);  // d1
    erb_dec_conv0p_0->process(e0s, p);
    erb_dec_conv0p_1->process(p, p);
    relu(p, C * 32);
    qvn_add_I(q, p, C * 32);  // p0
    erb_dec_conv0_out_0->process(p, m);
    erb_dec_conv0_out_1->process(m, m);
    qvn_nn_helpers::sigmoid(m, m, ERB_BANDS);

    // Deep-filter pathway over the c0 history.
    df_dec_df_convp_1->process_5x1(c0_history, tmp1);
    df_dec_df_convp_2->process(tmp1, c0p);
    df_dec_df_convp_3->process(c0p, c0p);
    relu(c0p, DF_CONV_OUT * DF_BINS);
    qvn_nn_helpers::rearrange(c0p, c0pT, DF_CONV_OUT, DF_BINS);

    // Deep-filter decoder.
    df_dec_df_gru_linear_in_0->process(emb, a2);
    relu(a2, 256);
    df_dec_df_gru_gru->process(a2, b2);
    qvn_add_I(a2, b2, 256);
    df_dec_df_out_0->process(b2, r);
    qvn_nn_tanh(r, r, DF_CONV_OUT * DF_BINS);
    qvn_add_I(c0pT, r, DF_CONV_OUT * DF_BINS);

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
    qvn_zero(c0_history, C * DF_FRAMES * DF_BINS);
}

bool dfn_model::state_is_finite() const noexcept {
    // The GRU states; a non-finite value in any history (c0, features,
    // filter) shows in the output of every call that reads it.
    return qvn_all_finite(enc_emb_gru_gru->hidden_state(), HIDDEN) && qvn_all_finite(erb_dec_emb_gru_gru->hidden_state(), HIDDEN) &&
           qvn_all_finite(df_dec_df_gru_gru->hidden_state(), HIDDEN);
}
