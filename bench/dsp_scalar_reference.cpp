/*
 * Plain loops for complex multiply-accumulate and a real dot product, the scalar baselines timed
 * against the tuned kernels.
 */
#include "bench/dsp_scalar_reference.h"

void scalar_complex_multiply_add(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* acc, int n) {
    for (int i = 0; i < n; ++i) {
        acc[i].re += a[i].re * b[i].re - a[i].im * b[i].im;
        acc[i].im += a[i].re * b[i].im + a[i].im * b[i].re;
    }
}

float scalar_dot_product(const float* a, const float* b, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}
