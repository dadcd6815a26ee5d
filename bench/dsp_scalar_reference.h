// Plain scalar loops of the DSP base's hot kernels, compiled without
// auto-vectorisation: the baseline the tuned kernels are measured against.
#ifndef DSP_SCALAR_REFERENCE_H
#define DSP_SCALAR_REFERENCE_H

#include "engine/quorvane_complex.h"

// acc[i] += a[i] * b[i] (complex).
void scalar_complex_multiply_add(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* acc, int n);
// Sum of a[i] * b[i].
float scalar_dot_product(const float* a, const float* b, int n);

#endif  // DSP_SCALAR_REFERENCE_H
