// The plain mixer's sums: scaled blocks added into an accumulator.
//
// Builds: plain, AVX2 (products rounded before their sums, no fused
// multiply-add: bit for bit the plain sums) and AVX-512 (whole groups of
// four sources as fused multiply-adds, the rest as in AVX2), chosen at each
// call from the CPU level in use (engine/qvn_cpu_features.h).
//
// Threading: pure functions over the caller's arrays; re-entrant. Nothing
// here allocates, logs or locks.
#ifndef QVN_SCALED_ADD_H
#define QVN_SCALED_ADD_H

// acc[i] += x[i] * g for i < n, the product rounded before the sum: every
// build gives the bits of the plain loop.
void qvn_scaled_add(const float* x, float g, float* acc, int n) noexcept;
void qvn_scaled_add_reference(const float* x, float g, float* acc, int n) noexcept;

// acc[i] = (((acc[i] + x[0][i] g[0]) + x[1][i] g[1]) + ...) over count
// sources in order, acc loaded and stored once per group of sources. The
// AVX-512 build fuses the products of whole groups of four sources with
// their sums (so it agrees with the reference to float rounding); the others
// give the reference's bits.
void qvn_scaled_add_group(const float* const* x, const float* g, int count, float* acc, int n) noexcept;
void qvn_scaled_add_group_reference(const float* const* x, const float* g, int count, float* acc, int n) noexcept;

#endif  // QVN_SCALED_ADD_H
