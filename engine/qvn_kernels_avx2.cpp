// The kernels of the AVX2 level: every vector build instantiated with eight
// float lanes. CMakeLists.txt compiles this file with -mavx2 -mfma; the
// exact-sum kernels keep their products rounded apart (qvn_rounded), the
// others fuse them as their comments say.
#include "denoise/qvn_correlation_sums_simd.h"
#include "denoise/qvn_nn_kernels_simd.h"
#include "effects/qvn_spectral_accumulate_simd.h"
#include "engine/quorvane_vector_math_simd.h"
#include "engine/qvn_kernels.h"
#include "engine/qvn_scaled_add_simd.h"

namespace {

using lanes = qvn_f32x8;

void complex_mac(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* acc, int n) noexcept {
    vector_math_simd::complex_mac(a, b, acc, n);
}
void complex_multiply(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst, int n) noexcept {
    vector_math_simd::complex_multiply(a, b, dst, n);
}
void real_mac(const float* a, float c, float* acc, int n) noexcept { vector_math_simd::real_mac(a, c, acc, n); }
float dot(const float* a, const float* b, int n) noexcept { return vector_math_simd::dot(a, b, n); }

}  // namespace

const qvn_kernel_table qvn_kernels_avx2 = {
    nn_simd::matvec<lanes>,
    nn_simd::matvec2<lanes>,
    nn_simd::matmul<lanes, qvn_kernels_plain>,
    nn_simd::vecmat<lanes, qvn_kernels_plain>,
    nn_simd::vecmat2<lanes, qvn_kernels_plain>,
    nn_simd::conv3x3<lanes>,
    nn_simd::sigmoid<lanes>,
    nn_simd::tanh<lanes>,
    qvn_plain::split_spectra,
    spectral_simd::accumulate<lanes, qvn_kernels_plain>,
    spectral_simd::accumulate_partitions<lanes, qvn_kernels_plain>,
    scaled_add_simd::scaled_add<lanes>,
    scaled_add_simd::scaled_add_group<lanes>,
    complex_mac,
    complex_multiply,
    real_mac,
    dot,
    vector_math_simd::lagged_correlation<qvn_f64x4>,
    correlation_simd::correlation_sums<lanes>,
};
