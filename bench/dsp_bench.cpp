// Kernel benchmarks of the DSP base: vector kernels (tuned and plain scalar),
// FFTs and the resampler per block.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/dsp_scalar_reference.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_resampler.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_cpu_features.h"

namespace {

struct Arrays {
    // Uses the qvn allocators, and the destructor returns every buffer with qvn_free. Seed 1 gives
    // each benchmark identical data.
    explicit Arrays(int n)
        : n(n), a(qvn_malloc_32fc(n)), b(qvn_malloc_32fc(n)), acc(qvn_malloc_32fc(n)),
          x(qvn_malloc_32f(n)), y(qvn_malloc_32f(n)) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int i = 0; i < n; ++i) {
            a[i] = {u(rng), u(rng)};
            b[i] = {u(rng), u(rng)};
            // acc starts at zero. The multiply-add benchmarks keep accumulating into it on every
            // iteration.
            acc[i] = {0.0f, 0.0f};
            x[i] = u(rng);
            y[i] = u(rng);
        }
    }
    ~Arrays() {
        qvn_free(a);
        qvn_free(b);
        qvn_free(acc);
        qvn_free(x);
        qvn_free(y);
    }
    // n is the element count of each buffer. a, b and acc are complex; x and y are real.
    int n;
    Ipp32fc *a, *b, *acc;
    float *x, *y;
};

void BM_ComplexMultiplyAdd(benchmark::State& state) {
    Arrays v(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        qvn_fused_multiply_add(v.a, v.b, v.acc, nullptr, v.n);
        benchmark::ClobberMemory();
    }
    // Items are complex elements, so the rates can be compared directly with the baseline and
    // scalar variants.
    state.SetItemsProcessed(state.iterations() * v.n);
}
BENCHMARK(BM_ComplexMultiplyAdd)->Arg(1024)->Arg(2048);

// The same kernel in its baseline x86-64 build (what a CPU without AVX2 runs).
void BM_ComplexMultiplyAdd_Baseline(benchmark::State& state) {
    Arrays v(static_cast<int>(state.range(0)));
    // The limit is process-wide, so it must be restored after the loop, before any other benchmark
    // runs.
    qvn_cpu_limit(qvn_cpu_level::plain);
    for (auto _ : state) {
        qvn_fused_multiply_add(v.a, v.b, v.acc, nullptr, v.n);
        benchmark::ClobberMemory();
    }
    // Puts back the level the CPU actually has, so later benchmarks use the CPU's own kernels.
    qvn_cpu_limit(qvn_cpu_detected());
    state.SetItemsProcessed(state.iterations() * v.n);
}
BENCHMARK(BM_ComplexMultiplyAdd_Baseline)->Arg(1024)->Arg(2048);

void BM_ComplexMultiplyAdd_Scalar(benchmark::State& state) {
    Arrays v(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        scalar_complex_multiply_add(v.a, v.b, v.acc, v.n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * v.n);
}
BENCHMARK(BM_ComplexMultiplyAdd_Scalar)->Arg(1024)->Arg(2048);

void BM_DotProduct(benchmark::State& state) {
    Arrays v(static_cast<int>(state.range(0)));
    float result = 0.0f;
    for (auto _ : state) {
        qvn_dot_product(v.x, v.y, &result, v.n);
        // Keeps the sum live, since the kernel writes its result through a pointer.
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * v.n);
}
BENCHMARK(BM_DotProduct)->Arg(256);

void BM_DotProduct_Baseline(benchmark::State& state) {
    Arrays v(static_cast<int>(state.range(0)));
    float result = 0.0f;
    qvn_cpu_limit(qvn_cpu_level::plain);
    for (auto _ : state) {
        qvn_dot_product(v.x, v.y, &result, v.n);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    qvn_cpu_limit(qvn_cpu_detected());
    state.SetItemsProcessed(state.iterations() * v.n);
}
BENCHMARK(BM_DotProduct_Baseline)->Arg(256);

void BM_DotProduct_Scalar(benchmark::State& state) {
    Arrays v(static_cast<int>(state.range(0)));
    float result = 0.0f;
    for (auto _ : state) {
        // The scalar version returns the sum instead of writing it through a pointer.
        result = scalar_dot_product(v.x, v.y, v.n);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * v.n);
}
BENCHMARK(BM_DotProduct_Scalar)->Arg(256);

void BM_RealFFT(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // The real transform reads n floats from x and writes complex output into acc.
    quorvane_FFT fft(n, true);
    Arrays v(n);
    for (auto _ : state) {
        fft.RFFT(v.x, n, v.acc, n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RealFFT)->Arg(32)->Arg(512)->Arg(1024)->Arg(2048);

void BM_ComplexFFT(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    quorvane_FFT fft(n, false);
    Arrays v(n);
    for (auto _ : state) {
        fft.FFT(v.a, n, v.acc, n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ComplexFFT)->Arg(32)->Arg(512)->Arg(1024)->Arg(2048);

void BM_InverseFFTToReal(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    quorvane_FFT fft(n, false);
    Arrays v(n);
    for (auto _ : state) {
        // Complex input from a, real output into x.
        fft.IFFT_no_save(v.a, v.x, n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_InverseFFTToReal)->Arg(512)->Arg(2048);

// One mono block per iteration; args: input rate, output rate, output frames.
void BM_Resampler(benchmark::State& state) {
    const int in_rate = static_cast<int>(state.range(0));
    const int out_rate = static_cast<int>(state.range(1));
    const int out_frames = static_cast<int>(state.range(2));
    // Output frames are fixed per block. The input block length is taken from the resampler rather
    // than worked out from the rate ratio here.
    quorvane_resampler resampler(in_rate, out_rate, 1, out_frames);
    Arrays in(resampler.get_input_frames());
    std::vector<float> out(out_frames);
    for (auto _ : state) {
        resampler.process(in.x, out.data());
        benchmark::ClobberMemory();
    }
    // Items are output frames, so rows with different ratios compare per produced sample.
    state.SetItemsProcessed(state.iterations() * out_frames);
}
// Each row gives input rate, output rate and output frames. The last row has a non-integer ratio.
BENCHMARK(BM_Resampler)
    ->Args({16000, 48000, 480})
    ->Args({16000, 48000, 960})
    ->Args({48000, 8000, 80})
    ->Args({48000, 8000, 160})
    ->Args({44100, 48000, 480});

}  // namespace
