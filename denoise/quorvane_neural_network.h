// Inference layers of the noise-suppression networks: single-precision,
// one time step (one frame) per call, no allocation while processing.
//
// Tensors are float32, channel-major [channel][frame][bin], bins fastest; a
// layer that sees one frame works on [channel][bin]. Input and output
// buffers belong to the caller. Weights and biases are borrowed: a layer
// keeps pointers into constant tables that must outlive it and never copies
// or changes them. Table layouts follow PyTorch's conventions (per class).
//
// Construction allocates every scratch buffer and may throw
// quorvane_exception (QVN_ERROR_INVALID_VALUE, logged at ERROR) for shapes it
// cannot compute without leaving its buffers, or std::bad_alloc when memory
// runs out; a layer owns its scratch buffers. The process operations are
// noexcept, allocate nothing, log nothing and take no lock; one thread uses a
// layer at a time, while the constant tables may be shared by any number of
// layers. Only the GRU and the LSTM keep state between calls (zero at
// construction, never reset); a non-finite new state value is not stored, so
// one bad input frame cannot poison every later output.
#ifndef QUORVANE_NEURAL_NETWORK_H
#define QUORVANE_NEURAL_NETWORK_H

#include "engine/quorvane_vector_math.h"

// Element-wise operations shared by the layers and the networks.
class qvn_nn_helpers {
public:
    // out[i] = 0 when in[i] < 0, else in[i] (NaN passes). in == out allowed.
    static void relu(const float* in, float* out, int n) noexcept;
    // out[i] = 1 / (expf(-in[i]) + 1). in == out allowed.
    static void sigmoid(const float* in, float* out, int n) noexcept;
    // Transposes [rows][cols] into [cols][rows]: out[c*rows + r] = in[r*cols + c].
    static void rearrange(const float* in, float* out, int rows, int cols) noexcept;
    // Euclid's greatest common divisor; gcd(a, 0) = a.
    static int gcd(int a, int b) noexcept;
    // With bias: out = bias (n_out values); without (null): out keeps what it
    // holds. Then out += in[i] * weights[i*n_out ..] for every in[i] != 0
    // (weights [n_in][n_out]). scratch is not used (may be null).
    static void dot_product(const float* in, int n_in, float* out, int n_out, float* scratch,
                            const float* weights, const float* bias) noexcept;
};

// Shape of a 2-D convolution, set field by field and read back by the same
// names:
//   qvn_nn_conv2d_shape().input_bins(32).input_channels(64).kernel_bins(3).bin_stride(2)
// Unset fields: one frame of one channel in, a 1 x 1 kernel, bin stride 1,
// one channel out, one group, no zero frames.
class qvn_nn_conv2d_shape {
public:
    qvn_nn_conv2d_shape& input_frames(int n) noexcept { input_frames_ = n; return *this; }
    qvn_nn_conv2d_shape& input_bins(int n) noexcept { input_bins_ = n; return *this; }
    qvn_nn_conv2d_shape& input_channels(int n) noexcept { input_channels_ = n; return *this; }
    qvn_nn_conv2d_shape& kernel_frames(int n) noexcept { kernel_frames_ = n; return *this; }
    qvn_nn_conv2d_shape& kernel_bins(int n) noexcept { kernel_bins_ = n; return *this; }
    qvn_nn_conv2d_shape& bin_stride(int n) noexcept { bin_stride_ = n; return *this; }
    qvn_nn_conv2d_shape& output_channels(int n) noexcept { output_channels_ = n; return *this; }
    qvn_nn_conv2d_shape& zero_frames_before(int n) noexcept { zero_frames_before_ = n; return *this; }
    qvn_nn_conv2d_shape& zero_frames_after(int n) noexcept { zero_frames_after_ = n; return *this; }
    qvn_nn_conv2d_shape& groups(int n) noexcept { groups_ = n; return *this; }

    int input_frames() const noexcept { return input_frames_; }
    int input_bins() const noexcept { return input_bins_; }
    int input_channels() const noexcept { return input_channels_; }
    int kernel_frames() const noexcept { return kernel_frames_; }
    int kernel_bins() const noexcept { return kernel_bins_; }
    int bin_stride() const noexcept { return bin_stride_; }
    int output_channels() const noexcept { return output_channels_; }
    int zero_frames_before() const noexcept { return zero_frames_before_; }
    int zero_frames_after() const noexcept { return zero_frames_after_; }
    int groups() const noexcept { return groups_; }

    // Values of the weight table, [output][input/groups][kernel frames][kernel
    // bins] (0 for a group count below 1).
    long weight_count() const noexcept {
        if (groups_ < 1) return 0;
        return static_cast<long>(output_channels_) * (input_channels_ / groups_) * kernel_frames_ * kernel_bins_;
    }

private:
    int input_frames_ = 1;
    int input_bins_ = 0;
    int input_channels_ = 1;
    int kernel_frames_ = 1;
    int kernel_bins_ = 1;
    int bin_stride_ = 1;
    int output_channels_ = 1;
    int zero_frames_before_ = 0;
    int zero_frames_after_ = 0;
    int groups_ = 1;
};

// 2-D convolution over [C][T][F] giving one output frame [O][Fo] (C, T, F:
// the shape's input channels, frames and bins; O its output channels).
// Weights [O][C/G][Kt][Kf], no bias. Bins are zero-padded by Kf/2 on each
// side, frames by Pb (zero frames before) and Pa (after); only the first Kt
// padded frames are read, so with T = Kt and no frame padding the output
// belongs to the newest frame (the oldest frame meets kernel row 0).
// Fo = (F + 2(Kf/2) - Kf)/S + 1 with S the bin stride.
class qvn_nn_conv2d_layer {
public:
    // Throws for a non-positive size, stride or group count, channel counts
    // not divisible by the groups, negative frame padding, or a kernel larger
    // than the padded input.
    // weights: shape.weight_count() values.
    qvn_nn_conv2d_layer(const qvn_nn_conv2d_shape& shape, const float* weights);
    qvn_nn_conv2d_layer(const qvn_nn_conv2d_layer&) = delete;
    qvn_nn_conv2d_layer& operator=(const qvn_nn_conv2d_layer&) = delete;

    // in: C*T*F values; out: O*Fo values (written, not added to).
    void process(const float* in, float* out) noexcept;
    // The same result for kernels of one bin with bin stride 1 and no frame
    // padding, read straight from the input without the padding copy (the
    // deep-filter pathway's 5 x 1 convolution). Other shapes go through
    // process().
    void process_5x1(const float* in, float* out) noexcept;
    // Copies in into the padded buffer with the given paddings (all 0: a
    // plain copy). Paddings that would not fit the buffer stop the program:
    // they are a programming error, never a property of the data. Layers
    // whose process() never pads (pointwise, depthwise, and kernels of one
    // bin without frame padding) have no padded buffer, so any call stops.
    void pad_input(const float* in, int frames_before, int frames_after, int bins_before,
                   int bins_after) noexcept;

    int output_bins() const noexcept { return Fo; }
    // The padded buffer (C x (Pb+T+Pa) x (F+2p) values after process()),
    // null for a layer without one (see pad_input).
    const float* padded_input() const noexcept { return padded.get(); }

private:
    // The shapes process() computes straight from its input.
    bool pointwise() const noexcept;
    bool depthwise() const noexcept;
    bool unpadded() const noexcept;

    int T, F, C, Kt, Kf, S, O, Pb, Pa, G;
    int p;       // bin padding on each side
    int Tp, Fp;  // padded frames and bins
    int Fo;      // output bins
    int Ci, Co;  // input and output channels per group
    int padded_size = 0;
    const float* weights;
    qvn_buffer padded;
};

// The four tables of a batch normalisation, one value per channel each.
struct qvn_nn_batch_norm_tables {
    const float* weight;
    const float* bias;
    const float* running_mean;
    const float* running_var;
};

// Batch normalisation (inference): y = (x - mean[c]) * weight[c] /
// sqrt(var[c] + 1e-5) + bias[c] over [channels][height*width].
class qvn_nn_batch_norm_2d_layer {
public:
    qvn_nn_batch_norm_2d_layer(const qvn_nn_batch_norm_tables& tables, int channels, int height, int width);
    qvn_nn_batch_norm_2d_layer(const qvn_nn_batch_norm_2d_layer&) = delete;
    qvn_nn_batch_norm_2d_layer& operator=(const qvn_nn_batch_norm_2d_layer&) = delete;

    // in == out allowed.
    void process(const float* in, float* out) noexcept;

    static constexpr float EPS = 1e-5f;

private:
    const float* bias;
    const float* running_mean;
    int channels;
    int plane;            // height * width
    qvn_buffer scale;  // weight / sqrt(var + EPS) per channel
};

// The tables of a GRU (gates r, z, n): matrices W_i* [hidden][input] and
// W_h* [hidden][hidden], row j for hidden unit j; six bias vectors of hidden
// values.
struct qvn_nn_gru_tables {
    const float *W_ir, *W_iz, *W_in, *W_hr, *W_hz, *W_hn;
    const float *b_ir, *b_iz, *b_in, *b_hr, *b_hz, *b_hn;
};

// One step of PyTorch's GRU over the tables of qvn_nn_gru_tables.
class qvn_nn_gru_layer {
public:
    // Throws for a size below 1.
    qvn_nn_gru_layer(int input_size, int hidden_size, const qvn_nn_gru_tables& tables);
    qvn_nn_gru_layer(const qvn_nn_gru_layer&) = delete;
    qvn_nn_gru_layer& operator=(const qvn_nn_gru_layer&) = delete;

    // in: input_size values; out: hidden_size values (the new state). in ==
    // out allowed.
    void process(const float* in, float* out) noexcept;

    // process() in two halves, so that the input side, which does not depend
    // on the state, can be computed for two steps with one pass over the
    // input matrices: input_products gives W_i x (r, z, n: 3 x hidden_size
    // values) for one input or two; step then advances the state from such
    // products exactly as process() would from the input itself.
    void input_products(const float* in, float* products_out) const noexcept;
    void input_products2(const float* in0, const float* in1, float* products0, float* products1) const noexcept;
    void step(const float* input_products_of_step, float* out) noexcept;

    const float* hidden_state() const noexcept { return h.get(); }
    // Sets the hidden state back to zero, as at construction.
    void reset() noexcept;

private:
    int I, H;
    qvn_nn_gru_tables t;
    qvn_buffer h;
    qvn_buffer products;  // the six gate products, H values each; the gates form over the last three
};

// Shape of a transposed convolution (dimension 1: frames, 2: bins), set
// field by field and read back by the same names, as qvn_nn_conv2d_shape.
// Unset fields: one frame of one channel, a kernel of one frame and one bin,
// no padding, strides 1, one group.
class qvn_nn_conv_transpose_shape {
public:
    qvn_nn_conv_transpose_shape& input_dim_1(int n) noexcept { input_dim_1_ = n; return *this; }
    qvn_nn_conv_transpose_shape& input_dim_2(int n) noexcept { input_dim_2_ = n; return *this; }
    qvn_nn_conv_transpose_shape& channels(int n) noexcept { channels_ = n; return *this; }
    qvn_nn_conv_transpose_shape& kernel_dim_1(int n) noexcept { kernel_dim_1_ = n; return *this; }
    qvn_nn_conv_transpose_shape& kernel_dim_2(int n) noexcept { kernel_dim_2_ = n; return *this; }
    qvn_nn_conv_transpose_shape& pad_1(int n) noexcept { pad_1_ = n; return *this; }
    qvn_nn_conv_transpose_shape& pad_2(int n) noexcept { pad_2_ = n; return *this; }
    qvn_nn_conv_transpose_shape& out_pad_1(int n) noexcept { out_pad_1_ = n; return *this; }
    qvn_nn_conv_transpose_shape& out_pad_2(int n) noexcept { out_pad_2_ = n; return *this; }
    qvn_nn_conv_transpose_shape& stride_1(int n) noexcept { stride_1_ = n; return *this; }
    qvn_nn_conv_transpose_shape& stride_2(int n) noexcept { stride_2_ = n; return *this; }
    qvn_nn_conv_transpose_shape& groups(int n) noexcept { groups_ = n; return *this; }

    int input_dim_1() const noexcept { return input_dim_1_; }
    int input_dim_2() const noexcept { return input_dim_2_; }
    int channels() const noexcept { return channels_; }
    int kernel_dim_1() const noexcept { return kernel_dim_1_; }
    int kernel_dim_2() const noexcept { return kernel_dim_2_; }
    int pad_1() const noexcept { return pad_1_; }
    int pad_2() const noexcept { return pad_2_; }
    int out_pad_1() const noexcept { return out_pad_1_; }
    int out_pad_2() const noexcept { return out_pad_2_; }
    int stride_1() const noexcept { return stride_1_; }
    int stride_2() const noexcept { return stride_2_; }
    int groups() const noexcept { return groups_; }

    // Values of the weight table, [channels][1][kernel_dim_1][kernel_dim_2].
    long weight_count() const noexcept { return static_cast<long>(channels_) * kernel_dim_1_ * kernel_dim_2_; }

private:
    int input_dim_1_ = 1;
    int input_dim_2_ = 0;
    int channels_ = 1;
    int kernel_dim_1_ = 1;
    int kernel_dim_2_ = 1;
    int pad_1_ = 0;
    int pad_2_ = 0;
    int out_pad_1_ = 0;
    int out_pad_2_ = 0;
    int stride_1_ = 1;
    int stride_2_ = 1;
    int groups_ = 1;
};

// Transposed convolution along bins only, one frame in and out, depthwise:
// each of the channels has its own kernel [channels][1][1][kernel_dim_2].
// Output bins Fo = (input_dim_2 - 1) stride_2 + kernel_dim_2 - 2 pad_2 + out_pad_2.
class qvn_nn_conv_transpose_2d_layer {
public:
    // Throws when input_dim_1 != 1, kernel_dim_1 != 1, out_pad_1 >= stride_1,
    // out_pad_2 >= stride_2 (checked in that order), then for sizes, strides
    // or paddings below their range or groups != channels. weights:
    // shape.weight_count() values.
    qvn_nn_conv_transpose_2d_layer(const qvn_nn_conv_transpose_shape& shape, const float* weights);
    qvn_nn_conv_transpose_2d_layer(const qvn_nn_conv_transpose_2d_layer&) = delete;
    qvn_nn_conv_transpose_2d_layer& operator=(const qvn_nn_conv_transpose_2d_layer&) = delete;

    // in: channels * input_dim_2; out: channels * output_bins().
    void process(const float* in, float* out) noexcept;

    int output_bins() const noexcept { return Fo; }
    int output_frames() const noexcept { return frames_out; }

private:
    int input_dim_2, channels, kernel_dim_2, pad_2, out_pad_2, stride_2, groups;
    int Fa;  // accumulated width
    int Fo;
    int frames_out;
    const float* weights;
    qvn_buffer acc;
};

// Grouped linear layer: out[g*Og + h] = sum_j in[g*Ig + j] W[g*Ig + j][h],
// weights [groups][input_size/groups][output_size/groups]. Outputs beyond
// groups*Og (output_size not divisible) are 0.
class qvn_nn_grouped_linear_einsum_layer {
public:
    // Throws for groups < 1, a negative size, or input_size not divisible by groups.
    qvn_nn_grouped_linear_einsum_layer(const float* weights, int input_size, int output_size,
                                       int groups);
    qvn_nn_grouped_linear_einsum_layer(const qvn_nn_grouped_linear_einsum_layer&) = delete;
    qvn_nn_grouped_linear_einsum_layer& operator=(const qvn_nn_grouped_linear_einsum_layer&) = delete;

    void process(const float* in, float* out) noexcept;
    // Two inputs through one pass over the weights; each output bit for bit
    // what process() gives. The outputs must not overlap the inputs.
    void process2(const float* in0, const float* in1, float* out0, float* out1) noexcept;

private:
    const float* weights;
    int input_size, output_size, groups, Ig, Og;
    qvn_buffer scratch;
};

// Instance normalisation over SIZE values: (x - mean) / sqrt(var + 1e-7),
// then * gamma + beta (SIZE values each).
class qvn_nn_instant_norm_layer {
public:
    static constexpr int SIZE = 256;
    static constexpr float EPS = 1e-7f;

    qvn_nn_instant_norm_layer(const float* gamma, const float* beta);
    qvn_nn_instant_norm_layer(const qvn_nn_instant_norm_layer&) = delete;
    qvn_nn_instant_norm_layer& operator=(const qvn_nn_instant_norm_layer&) = delete;

    // in == out allowed.
    void process(const float* in, float* out) noexcept;

private:
    const float* gamma;
    const float* beta;
    qvn_buffer d;
    qvn_buffer sq;
};

// One LSTM step. bias [4H]; input weights [inputs][4H]; hidden weights
// [hidden][4H]; the 4H columns are gate blocks i, f, g, o (H = 128 in the
// networks, any H >= 1 works). Zero inputs and zero hidden values are skipped.
class qvn_nn_lstm_layer {
public:
    qvn_nn_lstm_layer(const float* bias, const float* input_weights, const float* hidden_weights,
                      int inputs, int hidden);
    qvn_nn_lstm_layer(const qvn_nn_lstm_layer&) = delete;
    qvn_nn_lstm_layer& operator=(const qvn_nn_lstm_layer&) = delete;

    // in: inputs values; out: hidden values (the new h). in == out allowed.
    void process(const float* in, float* out) noexcept;

private:
    const float* bias;
    const float* input_weights;
    const float* hidden_weights;
    int inputs, H;
    qvn_buffer h;
    qvn_buffer c;
    qvn_buffer a;  // 4H pre-activations
};

// Dense layer: out = bias (when not null), then out += in[i] * row i of the
// weights [inputs][outputs] for every in[i] != 0. Without a bias out is
// accumulated onto, not cleared.
class qvn_nn_dense_layer {
public:
    qvn_nn_dense_layer(const float* bias, const float* weights, int inputs, int outputs);
    void process(const float* in, float* out) noexcept;

private:
    const float* bias;
    const float* weights;
    int inputs, outputs;
};

// 1-D (pointwise) convolution: out += in[i] * row i of the weights
// [inputs][outputs] for every in[i] != 0; out is not cleared first.
class qvn_nn_conv1d_layer {
public:
    qvn_nn_conv1d_layer(const float* weights, int inputs, int outputs);
    void process(const float* in, float* out) noexcept;
    // Two inputs through one pass over the weights; each output bit for bit
    // what process() gives. The outputs must not overlap the inputs.
    void process2(const float* in0, const float* in1, float* out0, float* out1) noexcept;

private:
    const float* weights;
    int inputs, outputs;
};

#endif  // QUORVANE_NEURAL_NETWORK_H
