// Time per call of the deep-filtering suppressor's building blocks at the
// shapes the network uses: the main layer kinds, and one hop (240 samples at
// 48 kHz, one 480-sample frame) of feature extraction and of the output stage.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "denoise/qvn_nn_dfn_feature_extractor.h"
#include "denoise/qvn_nn_dfn_output_layer.h"
#include "denoise/quorvane_neural_network.h"

namespace {

// A fixed seed gives every run the same values, drawn uniformly from -scale to scale.
std::vector<float> random_values(size_t n, unsigned seed, float scale = 0.1f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// Arguments: input frames, bins, channels, kernel frames, kernel bins,
// stride, output channels, groups.
void BM_Conv2d(benchmark::State& state) {
    const int T = static_cast<int>(state.range(0)), F = static_cast<int>(state.range(1));
    const int C = static_cast<int>(state.range(2)), Kt = static_cast<int>(state.range(3));
    const int Kf = static_cast<int>(state.range(4)), S = static_cast<int>(state.range(5));
    const int O = static_cast<int>(state.range(6)), G = static_cast<int>(state.range(7));
    // Each output channel sees only C / G input channels, those of its group. For the deep-filter
    // input row, 64 * (2 / 2) * 3 * 3 = 576 weights. For the depthwise row, 64 * (64 / 64) * 1 * 3
    // = 192.
    const std::vector<float> w = random_values(static_cast<size_t>(O) * (C / G) * Kt * Kf, 1);
    // Channel-major input of C planes of T frames by F bins: 2 * 3 * 96 = 576 floats for the
    // deep-filter input row.
    const std::vector<float> in = random_values(static_cast<size_t>(C) * T * F, 2);
    qvn_nn_conv2d_layer layer(qvn_nn_conv2d_shape()
                                  .input_frames(T)
                                  .input_bins(F)
                                  .input_channels(C)
                                  .kernel_frames(Kt)
                                  .kernel_bins(Kf)
                                  .bin_stride(S)
                                  .output_channels(O)
                                  .groups(G),
                              w.data());
    // The output holds output_bins values per output channel and has no frame dimension.
    std::vector<float> out(static_cast<size_t>(O) * layer.output_bins());
    // Only the deep-filter pathway row has a 5 x 1 kernel, so only it is timed through
    // process_5x1. The choice is made once, before the timed loop.
    const bool five_by_one = Kt == 5 && Kf == 1;
    for (auto _ : state) {
        if (five_by_one) {
            layer.process_5x1(in.data(), out.data());
        } else {
            layer.process(in.data(), out.data());
        }
        // Forces the stores to out to count as used, so the compiler cannot drop the call as dead
        // work.
        benchmark::ClobberMemory();
    }
}
// Each row gives the eight ranges in ArgNames order. For example, the pointwise row is 1 frame by
// 96 bins, 64 channels in and out, and a 1 x 1 kernel.
BENCHMARK(BM_Conv2d)
    ->ArgNames({"T", "F", "C", "Kt", "Kf", "S", "O", "G"})
    ->Args({3, 32, 1, 3, 3, 1, 64, 1})    // ERB input convolution
    ->Args({3, 96, 2, 3, 3, 1, 64, 2})    // deep-filter input convolution
    ->Args({1, 96, 64, 1, 3, 2, 64, 64})  // depthwise, stride 2
    ->Args({1, 96, 64, 1, 1, 1, 64, 1})   // pointwise, 96 bins
    ->Args({1, 32, 64, 1, 3, 1, 1, 1})    // ERB output convolution
    ->Args({5, 96, 64, 5, 1, 1, 10, 2})   // deep-filter pathway (5 x 1 path)
    ->Unit(benchmark::kMicrosecond);

void BM_BatchNorm(benchmark::State& state) {
    // One random 64-value table fills the first three parameter slots. Only the fourth, var, is
    // set apart, and it holds all ones.
    const std::vector<float> p = random_values(64, 3, 1.0f);
    const std::vector<float> var(64, 1.0f);
    qvn_nn_batch_norm_2d_layer bn({p.data(), p.data(), p.data(), var.data()}, 64, 1, 96);
    // 64 * 96 values, matching the 64, 1 and 96 given to the layer.
    std::vector<float> x = random_values(64 * 96, 4);
    for (auto _ : state) {
        // Works in place, so each iteration starts from the previous iteration's output.
        bn.process(x.data(), x.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BatchNorm)->Unit(benchmark::kMicrosecond);

void BM_Gru256(benchmark::State& state) {
    std::vector<float> w[6], b[6];
    for (int k = 0; k < 6; ++k) {
        // Six 256 x 256 matrices and six 256-value biases, with distinct seeds (10 to 15 and 20 to
        // 25). The tables list all six weights first, then all six biases.
        w[k] = random_values(256 * 256, 10 + k);
        b[k] = random_values(256, 20 + k);
    }
    const qvn_nn_gru_tables tables = {w[0].data(), w[1].data(), w[2].data(), w[3].data(),
                                      w[4].data(), w[5].data(), b[0].data(), b[1].data(),
                                      b[2].data(), b[3].data(), b[4].data(), b[5].data()};
    qvn_nn_gru_layer gru(256, 256, tables);
    const std::vector<float> in = random_values(256, 5, 1.0f);
    std::vector<float> out(256);
    for (auto _ : state) {
        gru.process(in.data(), out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Gru256)->Unit(benchmark::kMicrosecond);

void BM_GroupedLinear(benchmark::State& state) {
    const int in_size = static_cast<int>(state.range(0)), out_size = static_cast<int>(state.range(1));
    // With 8 groups, each group maps in / 8 inputs to out / 8 outputs, so there are in * out / 8
    // weights. For the first row that is 3072 * 512 / 8 = 196608.
    const std::vector<float> w = random_values(static_cast<size_t>(in_size) * out_size / 8, 6);
    const std::vector<float> in = random_values(static_cast<size_t>(in_size), 7, 1.0f);
    qvn_nn_grouped_linear_einsum_layer layer(w.data(), in_size, out_size, 8);
    std::vector<float> out(static_cast<size_t>(out_size));
    for (auto _ : state) {
        layer.process(in.data(), out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GroupedLinear)
    ->ArgNames({"in", "out"})
    ->Args({3072, 512})
    ->Args({256, 960})
    ->Unit(benchmark::kMicrosecond);

void BM_ConvTranspose(benchmark::State& state) {
    // Depthwise: 64 channels in 64 groups with a 3-tap kernel gives 64 * 3 weights.
    const std::vector<float> w = random_values(64 * 3, 8);
    const std::vector<float> in = random_values(64 * 16, 9, 1.0f);
    qvn_nn_conv_transpose_2d_layer layer(
        qvn_nn_conv_transpose_shape().input_dim_2(16).channels(64).groups(64).kernel_dim_2(3).pad_2(1).out_pad_2(1).stride_2(2),
        w.data());
    // The transposed-convolution length is (16 - 1) * 2 - 2 * 1 + 3 + 1 = 32 bins per channel.
    std::vector<float> out(64 * 32);
    for (auto _ : state) {
        layer.process(in.data(), out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ConvTranspose)->Unit(benchmark::kMicrosecond);

void BM_DfnFeatureExtractorHop(benchmark::State& state) {
    qvn_nn_dfn_feature_extractor fx(480, 240, 32, 96, 3);
    const std::vector<float> frame = random_values(480, 11, 0.3f);
    std::vector<float> erb(96), df(576);
    // 241 complex bins, the real-FFT size of a 480-sample frame (480 / 2 + 1).
    std::vector<Ipp32fc> spectrum(241);
    for (auto _ : state) {
        fx.process(frame.data(), erb.data(), df.data(), spectrum.data());
        benchmark::ClobberMemory();
    }
    // Counts 240 samples per call, so the reported rate is samples per second of CPU time.
    state.SetItemsProcessed(state.iterations() * 240);
}
BENCHMARK(BM_DfnFeatureExtractorHop)->Unit(benchmark::kMicrosecond);

void BM_DfnOutputLayerHop(benchmark::State& state) {
    qvn_nn_dfn_feature_extractor fx(480, 240, 32, 96, 3);
    short widths[32];
    // The output stage is built from the extractor's own 32 band widths, so both split the 241
    // bins the same way.
    fx.get_erb_widths(widths);
    qvn_nn_dfn_output_layer stage(241, widths, 32, 96, 5);
    const std::vector<float> re = random_values(241, 12, 0.01f), im = random_values(241, 13, 0.01f);
    std::vector<Ipp32fc> source(241), spectrum(241), coefs(5 * 96);
    // A fixed spectrum with small random real and imaginary parts. It is copied into the working
    // spectrum on each iteration.
    for (int k = 0; k < 241; ++k) source[k] = {re[k], im[k]};
    const std::vector<float> c = random_values(2 * 5 * 96, 14, 1.0f);
    // Builds 5 * 96 complex coefficients from pairs of the 960 random floats.
    for (int i = 0; i < 5 * 96; ++i) coefs[i] = {c[2 * i], c[2 * i + 1]};
    const std::vector<float> gains(32, 0.8f);
    std::vector<float> out(480);
    for (auto _ : state) {
        spectrum = source;  // the stage uses its spectrum as scratch
        stage.process(out.data(), spectrum.data(), gains.data(), coefs.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 240);
}
BENCHMARK(BM_DfnOutputLayerHop)->Unit(benchmark::kMicrosecond);

}  // namespace
