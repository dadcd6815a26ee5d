// Matrix kernels of the inference layers: the three shapes that carry almost
// all of the deep-filtering network's multiply-adds (GRU gates, pointwise
// convolutions, grouped linear layers).
//
// Each has a plain build and builds for AVX2 with FMA and for AVX-512,
// chosen at each call from the CPU level in use (engine/qvn_cpu_features.h,
// whose switch narrows the choice for tests and benchmarks). Results agree with a plain
// sum to float rounding; the order of additions differs between builds.
//
// Threading: no state of their own; re-entrant. Nothing here
// allocates, logs or locks. Arrays must not overlap the output.
#ifndef QVN_NN_KERNELS_H
#define QVN_NN_KERNELS_H

// y[r] = sum_c W[r*cols + c] x[c] for r < rows (W row-major [rows][cols]).
void qvn_nn_matvec(const float* W, int rows, int cols, const float* x, float* y) noexcept;

// The same product for two vectors with one pass over W: y0 = W x0 and y1
// = W x1, each bit for bit what qvn_nn_matvec gives (same order of
// additions), reading the matrix once for both.
void qvn_nn_matvec2(const float* W, int rows, int cols, const float* x0, const float* x1, float* y0,
                    float* y1) noexcept;

// Y[o][f] = sum_k W[o*K + k] X[k*F + f] for o < O, f < F (Y written, not
// added to).
void qvn_nn_matmul(const float* W, int O, int K, const float* X, int F, float* Y) noexcept;

// y[n] = sum_k x[k] W[k*N + n] for n < N (y written, not added to).
void qvn_nn_vecmat(const float* x, int K, const float* W, int N, float* y) noexcept;

// Two vectors through one pass over W, each bit for bit what qvn_nn_vecmat
// gives.
void qvn_nn_vecmat2(const float* x0, const float* x1, int K, const float* W, int N, float* y0,
                    float* y1) noexcept;

// y[l] = sum over t, m < 3 of w[3t + m] x_t[l + m] for l < F: one output
// channel of a 3 x 3 convolution over three padded input rows (F + 2 values
// each).
void qvn_nn_conv3x3(const float* w, const float* x0, const float* x1, const float* x2, int F, float* y) noexcept;

// y[i] = 1 / (1 + exp(-x[i])) and y[i] = tanh(x[i]) for i < n. The vector
// builds evaluate exp by range reduction to [-ln2/2, ln2/2] and a degree-7
// polynomial: within a few units in the last place of the result's scale
// (absolute error below 3e-7), NaN in gives NaN out, +-Inf give the limits.
// x and y may be the same array.
void qvn_nn_sigmoid(const float* x, float* y, int n) noexcept;
void qvn_nn_tanh(const float* x, float* y, int n) noexcept;

#endif  // QVN_NN_KERNELS_H
