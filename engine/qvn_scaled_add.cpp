// The plain builds of the mixer's sums and the entry points that call the
// build of the CPU level in use (engine/qvn_kernels.h); the vector builds
// are templates in engine/qvn_scaled_add_simd.h.
#include "engine/qvn_scaled_add.h"

#include "engine/qvn_kernels.h"

namespace qvn_plain {

// acc[i] += x[i] * g, the product rounded before the sum (no fused
// multiply-add), so the result equals scaling a copy and adding it.
void scaled_add(const float* x, float g, float* acc, int n) noexcept {
    for (int i = 0; i < n; ++i) acc[i] += x[i] * g;
}

// acc[i] = (((acc[i] + x0[i] g0) + x1[i] g1) + ...) over count sources in
// order.
void scaled_add_group(const float* const* x, const float* g, int count, float* acc, int n) noexcept {
    for (int s = 0; s < count; ++s) scaled_add(x[s], g[s], acc, n);
}

}  // namespace qvn_plain

void qvn_scaled_add_group(const float* const* x, const float* g, int count, float* acc, int n) noexcept {
    qvn_kernels().scaled_add_group(x, g, count, acc, n);
}

void qvn_scaled_add(const float* x, float g, float* acc, int n) noexcept { qvn_kernels().scaled_add(x, g, acc, n); }

void qvn_scaled_add_reference(const float* x, float g, float* acc, int n) noexcept {
    qvn_plain::scaled_add(x, g, acc, n);
}

void qvn_scaled_add_group_reference(const float* const* x, const float* g, int count, float* acc, int n) noexcept {
    qvn_plain::scaled_add_group(x, g, count, acc, n);
}
