#include "denoise/quorvane_neural_network.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "denoise/qvn_nn_kernels.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {

[[noreturn]] void invalid(const char* what) {
    throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE, "%s", what);
}

float sigmoid1(float v) noexcept { return 1.0f / (std::exp(-v) + 1.0f); }

// Keeps the previous state value where the new one is not finite.
void store_finite(const float* fresh, float* state, int n) noexcept {
    for (int i = 0; i < n; ++i)
        if (std::isfinite(fresh[i])) state[i] = fresh[i];
}

}  // namespace

// ---- helpers ----

void qvn_nn_helpers::relu(const float* in, float* out, int n) noexcept {
    for (int i = 0; i < n; ++i) out[i] = in[i] < 0.0f ? 0.0f : in[i];
}

void qvn_nn_helpers::sigmoid(const float* in, float* out, int n) noexcept {
    for (int i = 0; i < n; ++i) out[i] = sigmoid1(in[i]);
}

void qvn_nn_helpers::rearrange(const float* in, float* out, int rows, int cols) noexcept {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) out[c * rows + r] = in[r * cols + c];
}

int qvn_nn_helpers::gcd(int a, int b) noexcept {
    while (b != 0) {
        const int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

void qvn_nn_helpers::dot_product(const float* in, int n_in, float* out, int n_out, float* /*scratch*/,
                                 const float* weights, const float* bias) noexcept {
    if (bias != nullptr) qvn_copy(bias, out, n_out);
    for (int i = 0; i < n_in; ++i) {
        // After a ReLU most inputs are exactly zero; a NaN is not skipped.
        if (in[i] == 0.0f) continue;
        qvn_fused_multiply_C_add(weights + static_cast<long>(i) * n_out, in[i], out, nullptr, n_out);
    }
}

// ---- 2-D convolution ----

qvn_nn_conv2d_layer::qvn_nn_conv2d_layer(const qvn_nn_conv2d_shape& shape, const float* weights_)
    : T(shape.input_frames()), F(shape.input_bins()), C(shape.input_channels()), Kt(shape.kernel_frames()),
      Kf(shape.kernel_bins()), S(shape.bin_stride()), O(shape.output_channels()), Pb(shape.zero_frames_before()),
      Pa(shape.zero_frames_after()), G(shape.groups()), weights(weights_) {
    if (T < 1 || F < 1 || C < 1 || O < 1 || Kt < 1 || Kf < 1 || S < 1)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "conv2d sizes must be positive: T %i F %i C %i O %i kernel %ix%i stride %i",
                                 T, F, C, O, Kt, Kf, S);
    if (G < 1 || C % G != 0 || O % G != 0)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "conv2d groups = %i must divide input channels %i and output channels %i",
                                 G, C, O);
    if (Pb < 0 || Pa < 0) invalid("conv2d zero frames must not be negative");
    p = Kf / 2;
    Tp = Pb + T + Pa;
    Fp = F + 2 * p;
    if (Kt > Tp || Kf > Fp)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "conv2d kernel %ix%i exceeds the padded input %ix%i", Kt, Kf, Tp, Fp);
    Fo = (Fp - Kf) / S + 1;
    Ci = C / G;
    Co = O / G;
    // Only shapes that process() pads keep a padded buffer: the pointwise
    // and depthwise paths read the input directly, and kernels of one bin
    // without frame padding see the input as its own padded form. A network
    // has dozens of such layers, so this is most of a layer set's memory.
    if (!pointwise() && !depthwise() && !unpadded()) {
        padded_size = C * Tp * Fp;
        padded = make_buffer(padded_size);
        qvn_zero(padded.get(), padded_size);
    }
}

bool qvn_nn_conv2d_layer::pointwise() const noexcept {
    return Kt == 1 && Kf == 1 && S == 1 && T == 1 && Pb == 0 && Pa == 0 && G == 1;
}

bool qvn_nn_conv2d_layer::depthwise() const noexcept {
    return Ci == 1 && Co == 1 && T == 1 && Kt == 1 && Pb == 0 && Pa == 0 && (Kf == 1 || Kf == 3);
}

bool qvn_nn_conv2d_layer::unpadded() const noexcept { return p == 0 && Pb == 0 && Pa == 0; }


void qvn_nn_conv2d_layer::pad_input(const float* in, int fb, int fa, int bb, int ba) noexcept {
    const long tp = static_cast<long>(fb) + T + fa;
    const long fp = static_cast<long>(bb) + F + ba;
    if (fb < 0 || fa < 0 || bb < 0 || ba < 0 || C * tp * fp > padded_size) {
        // Only a caller passing paddings other than the layer's own gets
        // here; writing on would corrupt the heap.
        std::fprintf(stderr, "qvn_nn_conv2d_layer::pad_input: paddings %i %i %i %i overflow the buffer\n",
                     fb, fa, bb, ba);
        std::abort();
    }
    if (fb == 0 && fa == 0 && bb == 0 && ba == 0) {
        qvn_copy(in, padded.get(), C * T * F);
        return;
    }
    qvn_zero(padded.get(), padded_size);
    for (int c = 0; c < C; ++c)
        for (int t = 0; t < T; ++t)
            qvn_copy(in + (static_cast<long>(c) * T + t) * F,
                     padded.get() + (c * tp + fb + t) * fp + bb, F);
}

void qvn_nn_conv2d_layer::process(const float* in, float* out) noexcept {
    if (pointwise()) {
        // Pointwise: out [O][F] = W [O][C] x in [C][F], one matrix product
        // straight from the input (no padding to apply).
        qvn_nn_matmul(weights, O, C, in, F, out);
        return;
    }
    if (depthwise()) {
        // Depthwise along bins: each channel's taps straight from the input,
        // bins outside it counting as the zero padding (only the first and
        // last output bins can reach them).
        for (int c = 0; c < O; ++c) {
            const float* x = in + static_cast<long>(c) * F;
            const float* w = weights + static_cast<long>(c) * Kf;
            float* y = out + static_cast<long>(c) * Fo;
            if (Kf == 1) {
                for (int l = 0; l < Fo; ++l) y[l] = w[0] * x[S * l];
                continue;
            }
            for (int l = 0; l < Fo; ++l) {
                const int b = S * l;  // centre tap; always inside
                const float left = b > 0 ? x[b - 1] : 0.0f;
                const float right = b + 1 < F ? x[b + 1] : 0.0f;
                y[l] = w[0] * left + w[1] * x[b] + w[2] * right;
            }
        }
        return;
    }
    // Without any padding the input already has the padded layout.
    const float* source = in;
    if (!unpadded()) {
        pad_input(in, Pb, Pa, p, p);
        source = padded.get();
    }
    if (Ci == 1 && Kt == 3 && Kf == 3 && S == 1) {
        // The 3 x 3 input convolutions (one input channel per group): the
        // nine taps of an output channel read straight from the padded
        // input, one pass over the output bins.
        for (int o = 0; o < O; ++o) {
            const float* w = weights + static_cast<long>(o) * 9;
            const float* x0 = source + static_cast<long>(o / Co) * Tp * Fp;
            const float* x1 = x0 + Fp;
            const float* x2 = x1 + Fp;
            qvn_nn_conv3x3(w, x0, x1, x2, Fo, out + static_cast<long>(o) * Fo);
        }
        return;
    }
    qvn_zero(out, O * Fo);
    // out[o][l] += W[o][k][t][m] * X'[g*Ci + k][t][S*l + m]: with stride 1
    // each tap is one scaled vector addition over Fo consecutive bins (a
    // pointwise layer has exactly one tap per input channel).
    for (int o = 0; o < O; ++o) {
        const int g = o / Co;
        float* dst = out + o * Fo;
        for (int k = 0; k < Ci; ++k) {
            const float* plane = source + static_cast<long>(g * Ci + k) * Tp * Fp;
            for (int t = 0; t < Kt; ++t) {
                const float* row = plane + t * Fp;
                const float* w = weights + ((static_cast<long>(o) * Ci + k) * Kt + t) * Kf;
                for (int m = 0; m < Kf; ++m) {
                    if (S == 1) {
                        qvn_fused_multiply_C_add(row + m, w[m], dst, nullptr, Fo);
                    } else {
                        for (int l = 0; l < Fo; ++l) dst[l] += w[m] * row[S * l + m];
                    }
                }
            }
        }
    }
}

void qvn_nn_conv2d_layer::process_5x1(const float* in, float* out) noexcept {
    if (Kf != 1 || S != 1 || Pb != 0 || Pa != 0 || T != Kt) {
        process(in, out);
        return;
    }
    // Kf = 1 means no bin padding and Fo = F: the input is its own padded
    // form. Per group, the Ci x Kt input rows of F bins are contiguous and
    // the weights of an output channel are Ci x Kt values in the same order,
    // so each group is one matrix product [Co][Ci*Kt] x [Ci*Kt][F].
    for (int g = 0; g < G; ++g)
        qvn_nn_matmul(weights + static_cast<long>(g) * Co * Ci * Kt, Co, Ci * Kt,
                      in + static_cast<long>(g) * Ci * T * F, F, out + static_cast<long>(g) * Co * F);
}

// ---- batch normalisation ----

qvn_nn_batch_norm_2d_layer::qvn_nn_batch_norm_2d_layer(const qvn_nn_batch_norm_tables& tables, int channels_,
                                                       int height, int width)
    : bias(tables.bias), running_mean(tables.running_mean), channels(channels_ > 0 ? channels_ : 0),
      plane(height > 0 && width > 0 ? height * width : 0) {
    scale = make_buffer(channels > 0 ? channels : 1);
    for (int c = 0; c < channels; ++c) scale[c] = tables.weight[c] / std::sqrt(tables.running_var[c] + EPS);
}


void qvn_nn_batch_norm_2d_layer::process(const float* in, float* out) noexcept {
    for (int c = 0; c < channels; ++c) {
        const float* x = in + static_cast<long>(c) * plane;
        float* y = out + static_cast<long>(c) * plane;
        // (x - mean) * scale + bias in that order, in one pass over the
        // plane (planes of 8 to 96 values: a call per step costs more than
        // the arithmetic).
        const float mean = running_mean[c], s = scale[c], b = bias[c];
        for (int i = 0; i < plane; ++i) y[i] = (x[i] - mean) * s + b;
    }
}

// ---- GRU ----

qvn_nn_gru_layer::qvn_nn_gru_layer(int input_size, int hidden_size, const qvn_nn_gru_tables& tables)
    : I(input_size), H(hidden_size), t(tables) {
    if (I < 1 || H < 1)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "GRU sizes must be positive: input %i, hidden %i", I, H);
    h = make_buffer(H);
    products = make_buffer(6 * H);
    qvn_zero(h.get(), H);
}


void qvn_nn_gru_layer::process(const float* in, float* out) noexcept {
    // The input side is read in full before out (which may be in) is written.
    input_products(in, products.get());
    step(products.get(), out);
}

void qvn_nn_gru_layer::input_products(const float* in, float* p) const noexcept {
    qvn_nn_matvec(t.W_ir, H, I, in, p);
    qvn_nn_matvec(t.W_iz, H, I, in, p + H);
    qvn_nn_matvec(t.W_in, H, I, in, p + 2 * H);
}

void qvn_nn_gru_layer::input_products2(const float* in0, const float* in1, float* p0, float* p1) const noexcept {
    qvn_nn_matvec2(t.W_ir, H, I, in0, in1, p0, p1);
    qvn_nn_matvec2(t.W_iz, H, I, in0, in1, p0 + H, p1 + H);
    qvn_nn_matvec2(t.W_in, H, I, in0, in1, p0 + 2 * H, p1 + 2 * H);
}

void qvn_nn_gru_layer::step(const float* p, float* out) noexcept {
    // The sums below keep the order input product, input bias, hidden
    // product, hidden bias.
    const float* xr = p;
    const float* xz = p + H;
    const float* xn = p + 2 * H;
    float* hr = products.get() + 3 * H;
    float* hz = products.get() + 4 * H;
    float* hn = products.get() + 5 * H;
    qvn_nn_matvec(t.W_hr, H, H, h.get(), hr);
    qvn_nn_matvec(t.W_hz, H, H, h.get(), hz);
    qvn_nn_matvec(t.W_hn, H, H, h.get(), hn);
    // The gates are formed in place over the hidden products (each value
    // only ever reads its own position): r over hr, z over hz, n over hn.
    // The nonlinearities run over whole vectors (the kernels' exp), not per
    // unit through the library's expf and tanhf.
    float* r = hr;
    float* z = hz;
    float* n = hn;
    for (int j = 0; j < H; ++j) {
        r[j] = xr[j] + t.b_ir[j] + hr[j] + t.b_hr[j];
        z[j] = xz[j] + t.b_iz[j] + hz[j] + t.b_hz[j];
    }
    qvn_nn_sigmoid(r, r, H);
    qvn_nn_sigmoid(z, z, H);
    for (int j = 0; j < H; ++j) n[j] = (hn[j] + t.b_hn[j]) * r[j] + xn[j] + t.b_in[j];
    qvn_nn_tanh(n, n, H);
    // h' = (1 - z) n + z h, formed in r (no longer needed).
    for (int j = 0; j < H; ++j) r[j] = 1.0f - z[j];
    qvn_multiply_I(n, r, H);
    qvn_multiply_I(h.get(), z, H);
    qvn_add_I(z, r, H);
    store_finite(r, h.get(), H);
    qvn_copy(r, out, H);
}

void qvn_nn_gru_layer::reset() noexcept { qvn_zero(h.get(), H); }

// ---- transposed convolution ----

qvn_nn_conv_transpose_2d_layer::qvn_nn_conv_transpose_2d_layer(const qvn_nn_conv_transpose_shape& shape,
                                                               const float* weights_)
    : input_dim_2(shape.input_dim_2()), channels(shape.channels()), kernel_dim_2(shape.kernel_dim_2()),
      pad_2(shape.pad_2()), out_pad_2(shape.out_pad_2()), stride_2(shape.stride_2()), groups(shape.groups()),
      weights(weights_) {
    const int input_dim_1 = shape.input_dim_1(), kernel_dim_1 = shape.kernel_dim_1();
    const int pad_1 = shape.pad_1(), out_pad_1 = shape.out_pad_1(), stride_1 = shape.stride_1();
    if (input_dim_1 != 1)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE, "input_dim_1 is %i, must be 1",
                                 input_dim_1);
    if (kernel_dim_1 != 1)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE, "kernel_dim_1 is %i, must be 1",
                                 kernel_dim_1);
    if (out_pad_1 >= stride_1)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "out_pad_1 is %i, must be < stride_1 = %i", out_pad_1, stride_1);
    if (out_pad_2 >= stride_2)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "out_pad_2 is %i, must be < stride_2 = %i", out_pad_2, stride_2);
    // Beyond these the accumulator would be read or written outside its
    // bounds, or channels of the caller's buffers left unwritten.
    if (input_dim_2 < 1 || kernel_dim_2 < 1 || stride_2 < 1 || pad_2 < 0 || out_pad_2 < 0)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "input_dim_2 %i, kernel_dim_2 %i, stride_2 %i must be >= 1 and "
                                 "pad_2 %i, out_pad_2 %i >= 0",
                                 input_dim_2, kernel_dim_2, stride_2, pad_2, out_pad_2);
    if (groups < 1 || groups != channels)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "groups is %i, must equal channels = %i", groups, channels);
    Fa = (input_dim_2 - 1) * stride_2 + kernel_dim_2;
    Fo = Fa - 2 * pad_2 + out_pad_2;
    if (Fo < 0) Fo = 0;
    frames_out = 1 - 2 * pad_1 + out_pad_1;
    acc = make_buffer(Fa);
}


void qvn_nn_conv_transpose_2d_layer::process(const float* in, float* out) noexcept {
    for (int c = 0; c < groups; ++c) {
        qvn_zero(acc.get(), Fa);
        const float* w = weights + c * kernel_dim_2;
        const float* x = in + c * input_dim_2;
        // Kernels of a few taps: plain loops beat a vector call per tap.
        for (int k = 0; k < input_dim_2; ++k) {
            float* a = acc.get() + stride_2 * k;
            for (int m = 0; m < kernel_dim_2; ++m) a[m] += w[m] * x[k];
        }
        float* y = out + c * Fo;
        for (int l = 0; l < Fo; ++l) {
            const int pos = pad_2 + l;
            y[l] = pos < Fa ? acc[pos] : 0.0f;
        }
    }
}

// ---- grouped linear ----

qvn_nn_grouped_linear_einsum_layer::qvn_nn_grouped_linear_einsum_layer(const float* weights_,
                                                                       int input_size_,
                                                                       int output_size_, int groups_)
    : weights(weights_), input_size(input_size_), output_size(output_size_), groups(groups_) {
    if (groups < 1 || input_size < 0 || output_size < 0)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "groups = %i must be positive and sizes %i, %i not negative", groups,
                                 input_size, output_size);
    if (input_size % groups != 0)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "The input_size = %i must be divisible by groups = %i, ", input_size,
                                 groups);
    Ig = input_size / groups;
    Og = output_size / groups;
    scratch = make_buffer(Og > 0 ? Og : 1);
}


void qvn_nn_grouped_linear_einsum_layer::process2(const float* in0, const float* in1, float* out0,
                                                  float* out1) noexcept {
    for (int g = 0; g < groups; ++g)
        qvn_nn_vecmat2(in0 + static_cast<long>(g) * Ig, in1 + static_cast<long>(g) * Ig, Ig,
                       weights + static_cast<long>(g) * Ig * Og, Og, out0 + static_cast<long>(g) * Og,
                       out1 + static_cast<long>(g) * Og);
    qvn_zero(out0 + static_cast<long>(groups) * Og, output_size - groups * Og);
    qvn_zero(out1 + static_cast<long>(groups) * Og, output_size - groups * Og);
}

void qvn_nn_grouped_linear_einsum_layer::process(const float* in, float* out) noexcept {
    for (int g = 0; g < groups; ++g)
        qvn_nn_vecmat(in + static_cast<long>(g) * Ig, Ig, weights + static_cast<long>(g) * Ig * Og, Og,
                      out + static_cast<long>(g) * Og);
    // Outputs beyond groups x Og (output_size not divisible) stay 0.
    qvn_zero(out + static_cast<long>(groups) * Og, output_size - groups * Og);
}

// ---- instance normalisation ----

qvn_nn_instant_norm_layer::qvn_nn_instant_norm_layer(const float* gamma_, const float* beta_)
    : gamma(gamma_), beta(beta_) {
    d = make_buffer(SIZE);
    sq = make_buffer(SIZE);
}


void qvn_nn_instant_norm_layer::process(const float* in, float* out) noexcept {
    const float mu = qvn_mean(in, SIZE);
    qvn_subtractC(in, d.get(), mu, SIZE);
    qvn_sqr(d.get(), sq.get(), SIZE);
    const float v = qvn_mean(sq.get(), SIZE);
    qvn_multiplyC(d.get(), out, 1.0f / std::sqrt(v + EPS), SIZE);
    qvn_multiply_I(gamma, out, SIZE);
    qvn_add_I(beta, out, SIZE);
}

// ---- LSTM ----

qvn_nn_lstm_layer::qvn_nn_lstm_layer(const float* bias_, const float* input_weights_,
                                     const float* hidden_weights_, int inputs_, int hidden)
    : bias(bias_), input_weights(input_weights_), hidden_weights(hidden_weights_), inputs(inputs_),
      H(hidden) {
    if (inputs < 1 || H < 1)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "LSTM sizes must be positive: inputs %i, hidden %i", inputs, H);
    h = make_buffer(H);
    c = make_buffer(H);
    a = make_buffer(4 * H);
    qvn_zero(h.get(), H);
    qvn_zero(c.get(), H);
}


void qvn_nn_lstm_layer::process(const float* in, float* out) noexcept {
    const int G4 = 4 * H;
    qvn_zero(a.get(), G4);
    for (int i = 0; i < inputs; ++i)
        if (in[i] != 0.0f) qvn_fused_multiply_C_add(input_weights + static_cast<long>(i) * G4, in[i], a.get(), nullptr, G4);
    for (int j = 0; j < H; ++j)
        if (h[j] != 0.0f) qvn_fused_multiply_C_add(hidden_weights + static_cast<long>(j) * G4, h[j], a.get(), nullptr, G4);
    qvn_add_I(bias, a.get(), G4);
    float* gi = a.get();
    float* gf = a.get() + H;
    float* gg = a.get() + 2 * H;
    float* go = a.get() + 3 * H;
    qvn_nn_helpers::sigmoid(gi, gi, H);
    qvn_nn_helpers::sigmoid(gf, gf, H);
    qvn_tanh(gg, gg, H);
    qvn_nn_helpers::sigmoid(go, go, H);
    // c' = f c + i g into gf, h' = o tanh(c') into go.
    qvn_multiply_I(c.get(), gf, H);
    qvn_multiply_I(gi, gg, H);
    qvn_add_I(gg, gf, H);
    qvn_tanh(gf, gg, H);
    qvn_multiply_I(gg, go, H);
    store_finite(gf, c.get(), H);
    store_finite(go, h.get(), H);
    qvn_copy(go, out, H);
}

// ---- dense and 1-D convolution ----

qvn_nn_dense_layer::qvn_nn_dense_layer(const float* bias_, const float* weights_, int inputs_,
                                       int outputs_)
    : bias(bias_), weights(weights_), inputs(inputs_), outputs(outputs_) {}

void qvn_nn_dense_layer::process(const float* in, float* out) noexcept {
    qvn_nn_helpers::dot_product(in, inputs, out, outputs, nullptr, weights, bias);
}

qvn_nn_conv1d_layer::qvn_nn_conv1d_layer(const float* weights_, int inputs_, int outputs_)
    : weights(weights_), inputs(inputs_), outputs(outputs_) {}

void qvn_nn_conv1d_layer::process(const float* in, float* out) noexcept {
    qvn_nn_helpers::dot_product(in, inputs, out, outputs, nullptr, weights, nullptr);
}
