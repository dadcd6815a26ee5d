// The plain builds of the inference kernels, and the entry points that check
// their shapes and call the build of the CPU level in use
// (engine/qvn_kernels.h). The vector builds are templates in
// denoise/qvn_nn_kernels_simd.h, instantiated by each level's source file.
#include "denoise/qvn_nn_kernels.h"

#include <cmath>

#include "engine/qvn_kernels.h"

namespace qvn_plain {

// Each row's dot product is added up from column 0 upward; the row offset is taken in long so that
// rows times cols cannot overflow int. With cols 0, every y[r] is 0.
void nn_matvec(const float* W, int rows, int cols, const float* x, float* y) noexcept {
    for (int r = 0; r < rows; ++r) {
        const float* w = W + static_cast<long>(r) * cols;
        float s = 0.0f;
        for (int c = 0; c < cols; ++c) s += w[c] * x[c];
        y[r] = s;
    }
}

// Each output row is cleared and then gets w times row k of X, for k in order, so X is read one
// contiguous row at a time. With K 0, Y is left all zero.
void nn_matmul(const float* W, int O, int K, const float* X, int F, float* Y) noexcept {
    for (int o = 0; o < O; ++o) {
        float* y = Y + static_cast<long>(o) * F;
        for (int f = 0; f < F; ++f) y[f] = 0.0f;
        for (int k = 0; k < K; ++k) {
            const float w = W[static_cast<long>(o) * K + k];
            const float* x = X + static_cast<long>(k) * F;
            for (int f = 0; f < F; ++f) y[f] += w * x[f];
        }
    }
}

// y is cleared first, then each row k of W, scaled by x[k], is added in ascending k. With K 0, y
// stays zero.
void nn_vecmat(const float* x, int K, const float* W, int N, float* y) noexcept {
    for (int n = 0; n < N; ++n) y[n] = 0.0f;
    for (int k = 0; k < K; ++k) {
        const float* w = W + static_cast<long>(k) * N;
        for (int n = 0; n < N; ++n) y[n] += x[k] * w[n];
    }
}

// Each row is added up in the same order as nn_matvec, with one sum per vector, while each weight
// is loaded once for both vectors.
void nn_matvec2(const float* W, int rows, int cols, const float* x0, const float* x1, float* y0,
                float* y1) noexcept {
    for (int r = 0; r < rows; ++r) {
        const float* w = W + static_cast<long>(r) * cols;
        float s0 = 0.0f, s1 = 0.0f;
        for (int c = 0; c < cols; ++c) {
            s0 += w[c] * x0[c];
            s1 += w[c] * x1[c];
        }
        y0[r] = s0;
        y1[r] = s1;
    }
}

// Same order of additions as nn_vecmat for each vector, sharing each load of w[n] between the two.
void nn_vecmat2(const float* x0, const float* x1, int K, const float* W, int N, float* y0, float* y1) noexcept {
    for (int n = 0; n < N; ++n) y0[n] = y1[n] = 0.0f;
    for (int k = 0; k < K; ++k) {
        const float* w = W + static_cast<long>(k) * N;
        for (int n = 0; n < N; ++n) {
            y0[n] += x0[k] * w[n];
            y1[n] += x1[k] * w[n];
        }
    }
}

// Output l reads x_t[l], x_t[l+1] and x_t[l+2], so each input row needs F + 2 values; w holds the
// 3 x 3 taps row by row, w[3t + m].
void nn_conv3x3(const float* w, const float* x0, const float* x1, const float* x2, int F, float* y) noexcept {
    for (int l = 0; l < F; ++l)
        y[l] = w[0] * x0[l] + w[1] * x0[l + 1] + w[2] * x0[l + 2] + w[3] * x1[l] + w[4] * x1[l + 1] +
               w[5] * x1[l + 2] + w[6] * x2[l] + w[7] * x2[l + 1] + w[8] * x2[l + 2];
}

// For very negative x, exp(-x) overflows to infinity and the result is 0. Each x[i] is read before
// y[i] is written, so in-place use works.
void nn_sigmoid(const float* x, float* y, int n) noexcept {
    for (int i = 0; i < n; ++i) y[i] = 1.0f / (std::exp(-x[i]) + 1.0f);
}

void nn_tanh(const float* x, float* y, int n) noexcept {
    for (int i = 0; i < n; ++i) y[i] = std::tanh(x[i]);
}

}  // namespace qvn_plain

// A row count of zero or less returns without touching y or reading W, and so does not reach the
// chosen build.
void qvn_nn_matvec(const float* W, int rows, int cols, const float* x, float* y) noexcept {
    if (rows > 0) qvn_kernels().nn_matvec(W, rows, cols, x, y);
}

void qvn_nn_matvec2(const float* W, int rows, int cols, const float* x0, const float* x1, float* y0,
                    float* y1) noexcept {
    if (rows > 0) qvn_kernels().nn_matvec2(W, rows, cols, x0, x1, y0, y1);
}

void qvn_nn_vecmat2(const float* x0, const float* x1, int K, const float* W, int N, float* y0,
                    float* y1) noexcept {
    if (N > 0) qvn_kernels().nn_vecmat2(x0, x1, K, W, N, y0, y1);
}

// Only O and F are checked: with K 0 the call still runs and writes zeros to Y.
void qvn_nn_matmul(const float* W, int O, int K, const float* X, int F, float* Y) noexcept {
    if (O > 0 && F > 0) qvn_kernels().nn_matmul(W, O, K, X, F, Y);
}

void qvn_nn_vecmat(const float* x, int K, const float* W, int N, float* y) noexcept {
    if (N > 0) qvn_kernels().nn_vecmat(x, K, W, N, y);
}

void qvn_nn_sigmoid(const float* x, float* y, int n) noexcept {
    if (n > 0) qvn_kernels().nn_sigmoid(x, y, n);
}

void qvn_nn_tanh(const float* x, float* y, int n) noexcept {
    if (n > 0) qvn_kernels().nn_tanh(x, y, n);
}

void qvn_nn_conv3x3(const float* w, const float* x0, const float* x1, const float* x2, int F, float* y) noexcept {
    if (F > 0) qvn_kernels().nn_conv3x3(w, x0, x1, x2, F, y);
}
