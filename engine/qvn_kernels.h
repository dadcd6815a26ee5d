// The tuned loops of every kernel family, one table of function pointers per
// instruction-set level, and the lookup that picks the table of the level in
// use (engine/qvn_cpu_features.h).
//
// Each level's table is defined by that level's source file:
//   plain   engine/qvn_kernels.cpp (the builds in each family's own source)
//   avx2    engine/qvn_kernels_avx2.cpp    (compiled with -mavx2 -mfma)
//   avx512  engine/qvn_kernels_avx512.cpp  (compiled with -mavx512f)
// A vector build is written once, as a template over a lane type
// (engine/qvn_simd.h), in its family's *_simd.h header, and each level's
// source file instantiates it with its own lanes. Adding an instruction set
// is one more source file holding one more table, its flags in
// CMakeLists.txt and its row in qvn_kernel_tables.
//
// An entry takes every shape its family's public function takes: where its
// lanes do not suit a shape, it hands the call to the next narrower table.
// The family functions (denoise/qvn_nn_kernels.h,
// effects/qvn_spectral_accumulate.h, engine/qvn_scaled_add.h,
// engine/quorvane_vector_math.h, the low-level suppressor's correlations)
// check their arguments and call qvn_kernels().
//
// Threading: the tables are constants, initialised before any code runs, so
// every thread may read them at any time (a static initialiser that calls a
// kernel gets the plain table). Nothing here allocates, logs or locks.
#ifndef QVN_KERNELS_H
#define QVN_KERNELS_H

#include "engine/quorvane_complex.h"
#include "engine/qvn_cpu_features.h"

struct qvn_spectral_source;

struct qvn_kernel_table {
    // denoise/qvn_nn_kernels.h
    void (*nn_matvec)(const float* W, int rows, int cols, const float* x, float* y) noexcept;
    void (*nn_matvec2)(const float* W, int rows, int cols, const float* x0, const float* x1, float* y0,
                       float* y1) noexcept;
    void (*nn_matmul)(const float* W, int O, int K, const float* X, int F, float* Y) noexcept;
    void (*nn_vecmat)(const float* x, int K, const float* W, int N, float* y) noexcept;
    void (*nn_vecmat2)(const float* x0, const float* x1, int K, const float* W, int N, float* y0,
                       float* y1) noexcept;
    void (*nn_conv3x3)(const float* w, const float* x0, const float* x1, const float* x2, int F,
                       float* y) noexcept;
    void (*nn_sigmoid)(const float* x, float* y, int n) noexcept;
    void (*nn_tanh)(const float* x, float* y, int n) noexcept;
    // effects/qvn_spectral_accumulate.h (bins 1 .. f/2 - 1 of the split)
    void (*split_spectra)(const Ipp32fc* z, int f, float* a_re, float* a_im, float* b_re,
                          float* b_im) noexcept;
    void (*spectral_accumulate)(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[4],
                                int first_slot, int num_partitions, int bins) noexcept;
    void (*spectral_accumulate_partitions)(const qvn_spectral_source* sources, int count,
                                           Ipp32fc* const acc[2], int first_slot, int num_partitions,
                                           int bins, int from, int to) noexcept;
    // engine/qvn_scaled_add.h
    void (*scaled_add)(const float* x, float g, float* acc, int n) noexcept;
    void (*scaled_add_group)(const float* const* x, const float* g, int count, float* acc, int n) noexcept;
    // engine/quorvane_vector_math.h: acc += a b, dst = a b (complex), acc +=
    // a c, the dot product, the lagged correlations
    void (*complex_mac)(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* acc, int n) noexcept;
    void (*complex_multiply)(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst, int n) noexcept;
    void (*real_mac)(const float* a, float c, float* acc, int n) noexcept;
    float (*dot)(const float* a, const float* b, int n) noexcept;
    void (*lagged_correlation)(const double* x, int n, int first, int count, double* xy, double* yy) noexcept;
    // The low-level suppressor's correlation sums (float): xy[j], yy[j] for
    // lag first + j over i < n, each summed in order of i.
    void (*correlation_sums)(const float* x, int n, int first, int count, float* xy, float* yy) noexcept;
};

extern const qvn_kernel_table qvn_kernels_plain;
extern const qvn_kernel_table qvn_kernels_avx2;
extern const qvn_kernel_table qvn_kernels_avx512;

// The plain builds (each family's reference), defined in the family's source.
namespace qvn_plain {
void nn_matvec(const float* W, int rows, int cols, const float* x, float* y) noexcept;
void nn_matvec2(const float* W, int rows, int cols, const float* x0, const float* x1, float* y0,
                float* y1) noexcept;
void nn_matmul(const float* W, int O, int K, const float* X, int F, float* Y) noexcept;
void nn_vecmat(const float* x, int K, const float* W, int N, float* y) noexcept;
void nn_vecmat2(const float* x0, const float* x1, int K, const float* W, int N, float* y0, float* y1) noexcept;
void nn_conv3x3(const float* w, const float* x0, const float* x1, const float* x2, int F, float* y) noexcept;
void nn_sigmoid(const float* x, float* y, int n) noexcept;
void nn_tanh(const float* x, float* y, int n) noexcept;
void split_spectra(const Ipp32fc* z, int f, float* a_re, float* a_im, float* b_re, float* b_im) noexcept;
// Bins from .. to - 1 of the split.
void split_spectra_bins(const Ipp32fc* z, int f, int from, int to, float* a_re, float* a_im, float* b_re,
                        float* b_im) noexcept;
void scaled_add(const float* x, float g, float* acc, int n) noexcept;
void scaled_add_group(const float* const* x, const float* g, int count, float* acc, int n) noexcept;
void complex_mac(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* acc, int n) noexcept;
void complex_multiply(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst, int n) noexcept;
void real_mac(const float* a, float c, float* acc, int n) noexcept;
float dot(const float* a, const float* b, int n) noexcept;
void lagged_correlation(const double* x, int n, int first, int count, double* xy, double* yy) noexcept;
void correlation_sums(const float* x, int n, int first, int count, float* xy, float* yy) noexcept;
}  // namespace qvn_plain

namespace qvn_kernels_detail {
// One table per qvn_cpu_level, in order.
extern const qvn_kernel_table* const tables[3];
}  // namespace qvn_kernels_detail

// The table of the level in use (one relaxed load and one indexed read).
inline const qvn_kernel_table& qvn_kernels() noexcept {
    return *qvn_kernels_detail::tables[static_cast<int>(qvn_cpu_level_in_use())];
}

#endif  // QVN_KERNELS_H
