// The kernels of the AVX-512 level: the vector builds instantiated with
// sixteen float lanes where this level has its own, the exact-sum kernels
// with AVX2's lanes (the same bits at any width), and the vector layer's
// loops from the AVX2 level. CMakeLists.txt compiles this file with
// -mavx512f.
#include "denoise/qvn_correlation_sums_simd.h"
#include "denoise/qvn_nn_kernels_simd.h"
#include "effects/qvn_spectral_accumulate_simd.h"
#include "engine/quorvane_vector_math_simd.h"
#include "engine/qvn_kernels.h"
#include "engine/qvn_scaled_add_simd.h"

namespace {

using lanes = qvn_f32x16;

// The AVX2 level's builds of the vector layer's loops (fused as compiled
// there; this file's flags could fuse them differently).
void complex_mac(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* acc, int n) noexcept {
    qvn_kernels_avx2.complex_mac(a, b, acc, n);
}
void complex_multiply(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst, int n) noexcept {
    qvn_kernels_avx2.complex_multiply(a, b, dst, n);
}
void real_mac(const float* a, float c, float* acc, int n) noexcept { qvn_kernels_avx2.real_mac(a, c, acc, n); }
float dot(const float* a, const float* b, int n) noexcept { return qvn_kernels_avx2.dot(a, b, n); }

}  // namespace

const qvn_kernel_table qvn_kernels_avx512 = {
    nn_simd::matvec<lanes>,
    nn_simd::matvec2<lanes>,
    nn_simd::matmul<lanes, qvn_kernels_avx2>,
    nn_simd::vecmat<lanes, qvn_kernels_avx2>,
    nn_simd::vecmat2<lanes, qvn_kernels_avx2>,
    nn_simd::conv3x3<lanes>,
    nn_simd::sigmoid<lanes>,
    nn_simd::tanh<lanes>,
    spectral_simd::split_spectra_f32x16<qvn_kernels_plain>,
    spectral_simd::accumulate<lanes, qvn_kernels_avx2>,
    spectral_simd::accumulate_partitions<lanes, qvn_kernels_avx2>,
    scaled_add_simd::scaled_add<qvn_f32x8>,
    scaled_add_simd::scaled_add_group_fused<lanes, qvn_f32x8>,
    complex_mac,
    complex_multiply,
    real_mac,
    dot,
    vector_math_simd::lagged_correlation<qvn_f64x4>,
    correlation_simd::correlation_sums<qvn_f32x8>,
};
