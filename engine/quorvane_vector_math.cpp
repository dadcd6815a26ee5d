#include "engine/quorvane_vector_math.h"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#endif

// Under AddressSanitizer large blocks stay on the heap, where it checks their
// bounds.
#if defined(__SANITIZE_ADDRESS__)
#define QVN_ASAN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVN_ASAN_HEAP 1
#endif
#endif
#ifndef QVN_ASAN_HEAP
#define QVN_ASAN_HEAP 0
#endif

// Large blocks are mapped directly where the system can.
#if (defined(__unix__) || defined(__APPLE__)) && !QVN_ASAN_HEAP
#define QVN_HAVE_MMAP 1
#else
#define QVN_HAVE_MMAP 0
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/quorvane_vector_math_simd.h"
#include "engine/qvn_kernels.h"

// The loops below are written so that GCC vectorises them at -O2/-O3 with the
// baseline x86-64 instruction set. The few kernels that carry most of the
// engine's per-sample cost (complex multiply-accumulate, dot product, complex
// multiply, lagged correlation) come from engine/quorvane_vector_math_simd.h
// and are also built for AVX2 with FMA (engine/qvn_kernels_avx2.cpp); the
// table of the CPU level in use picks the build (engine/qvn_kernels.h), so
// the binary stays portable to any x86-64 machine.

namespace {

constexpr std::size_t kAlignment = 64;

// Every block starts with a header of one alignment unit, so the caller's
// pointer keeps the alignment and qvn_free knows where the block came from.
struct block_header {
    std::size_t mapped_bytes;  // length of the system mapping; 0 when from the C heap
};
static_assert(sizeof(block_header) <= kAlignment, "the header fits in front of the block");

// Blocks of at least this many bytes (a participant's larger buffers, the
// shared spectra) are mapped from the system and unmapped when freed. From the
// C heap they fragment it: glibc raises its mmap threshold each time a large
// mapped block is freed, so after the first leave every later join's large
// buffers land in the heap between longer-lived small blocks, and the holes a
// leave leaves there stay resident. 64 KiB: a few pages of mapping overhead
// are small against the block, and small blocks keep the fast heap path.
constexpr std::size_t kMappedFromBytes = std::size_t{64} * 1024;

// Mapped blocks alive at most at once; more go to the heap. Well under the
// kernel's default limit of 65530 mappings per process (with long responses
// or long blocks each talker's spatial state in each listener's mix is
// mapped, n * (n - 1) of them in a room of n).
#if QVN_HAVE_MMAP
constexpr long kMaxMappedBlocks = 16384;
std::atomic<long> g_mapped_blocks{0};
#endif

void* aligned_block(int n, std::size_t element_size) {
    if (n < 1) return nullptr;
    std::size_t bytes = static_cast<std::size_t>(n) * element_size;
    // A multiple of the alignment (as aligned_alloc wants), plus the header.
    bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment + kAlignment;
    char* base = nullptr;
    std::size_t mapped = 0;
#if QVN_HAVE_MMAP
    if (bytes >= kMappedFromBytes &&
        g_mapped_blocks.fetch_add(1, std::memory_order_relaxed) < kMaxMappedBlocks) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        mapped = (bytes + page - 1) / page * page;
        void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            g_mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
            return nullptr;
        }
        base = static_cast<char*>(m);
    } else if (bytes >= kMappedFromBytes) {
        g_mapped_blocks.fetch_sub(1, std::memory_order_relaxed);  // over the cap: the heap takes it
    }
#endif
    if (base == nullptr) {
        base = static_cast<char*>(std::aligned_alloc(kAlignment, bytes));
        if (base == nullptr) return nullptr;
        mapped = 0;
    }
    reinterpret_cast<block_header*>(base)->mapped_bytes = mapped;
    return base + kAlignment;
}

// v * 32768 limited to the 16-bit range in float, so that out-of-range values
// and NaN never reach the float-to-int conversion (which would wrap them).
inline float to_short_range(float v) {
    float t = v * 32768.0f;
    t = (t == t) ? t : 0.0f;
    t = t < -32768.0f ? -32768.0f : t;
    t = t > 32767.0f ? 32767.0f : t;
    return t;
}

constexpr float kShortToFloatInterleaved = 3.0518e-5f;

inline void complex_multiply(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst, int n) {
    qvn_kernels().complex_multiply(a, b, dst, n);
}

inline Ipp32fc complex_divide(Ipp32fc a, Ipp32fc b) {
    // Textbook quotient in float; the engine divides by spectra whose zeros
    // were replaced (qvn_remove_zeroes), so no scaling against overflow.
    const float d = b.re * b.re + b.im * b.im;
    return {(a.re * b.re + a.im * b.im) / d, (a.im * b.re - a.re * b.im) / d};
}

}  // namespace

namespace qvn_plain {

void complex_mac(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* acc, int n) noexcept {
    vector_math_simd::complex_mac(a, b, acc, n);
}
void complex_multiply(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst, int n) noexcept {
    vector_math_simd::complex_multiply(a, b, dst, n);
}
void real_mac(const float* a, float c, float* acc, int n) noexcept { vector_math_simd::real_mac(a, c, acc, n); }
float dot(const float* a, const float* b, int n) noexcept { return vector_math_simd::dot(a, b, n); }

// One lag at a time, each sum in order of i: the reference every build of
// qvn_lagged_correlation matches bit for bit.
void lagged_correlation(const double* x, int n, int first, int count, double* xy, double* yy) noexcept {
    for (int j = 0; j < count; ++j) {
        const double* y = x - (first + j);
        double sxy = 0.0, syy = 0.0;
        for (int i = 0; i < n; ++i) {
            sxy += x[i] * y[i];
            syy += y[i] * y[i];
        }
        xy[j] = sxy;
        yy[j] = syy;
    }
}

}  // namespace qvn_plain

// ---- Allocation, filling, copying ----

float* qvn_malloc_32f(int n) { return static_cast<float*>(aligned_block(n, sizeof(float))); }
short* qvn_malloc_16s(int n) { return static_cast<short*>(aligned_block(n, sizeof(short))); }
Ipp32fc* qvn_malloc_32fc(int n) {
    return static_cast<Ipp32fc*>(aligned_block(n, sizeof(Ipp32fc)));
}
void qvn_free(void* p) {
    if (p == nullptr) return;
    char* base = static_cast<char*>(p) - kAlignment;
#if QVN_HAVE_MMAP
    const std::size_t mapped = reinterpret_cast<const block_header*>(base)->mapped_bytes;
    if (mapped != 0) {
        munmap(base, mapped);
        g_mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
#endif
    std::free(base);
}

void qvn_advise_huge_pages(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t huge = uintptr_t{1} << 21;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(huge - 1);
    if (p != nullptr && end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

qvn_buffer make_buffer(int n) {
    qvn_buffer buffer(qvn_malloc_32f(n));
    if (!buffer) throw std::bad_alloc();
    qvn_zero(buffer.get(), n);
    return buffer;
}

qvn_complex_buffer make_complex_buffer(int n) {
    qvn_complex_buffer buffer(qvn_malloc_32fc(n));
    if (!buffer) throw std::bad_alloc();
    qvn_zero(buffer.get(), n);
    return buffer;
}

void qvn_set(float* dst, float c, int n) {
    for (int i = 0; i < n; ++i) dst[i] = c;
}
void qvn_set(Ipp32fc* dst, Ipp32fc c, int n) {
    for (int i = 0; i < n; ++i) dst[i] = c;
}
void qvn_zero(float* dst, int n) {
    if (n > 0) std::memset(dst, 0, sizeof(float) * static_cast<std::size_t>(n));
}
void qvn_zero(double* dst, int n) {
    if (n > 0) std::memset(dst, 0, sizeof(double) * static_cast<std::size_t>(n));
}
void qvn_zero(short* dst, int n) {
    if (n > 0) std::memset(dst, 0, sizeof(short) * static_cast<std::size_t>(n));
}
void qvn_zero(Ipp32fc* dst, int n) {
    if (n > 0) std::memset(dst, 0, sizeof(Ipp32fc) * static_cast<std::size_t>(n));
}
void qvn_copy(const float* src, float* dst, int n) {
    if (n > 0) std::memcpy(dst, src, sizeof(float) * static_cast<std::size_t>(n));
}
void qvn_copy(const short* src, short* dst, int n) {
    if (n > 0) std::memcpy(dst, src, sizeof(short) * static_cast<std::size_t>(n));
}
void qvn_move(const float* src, float* dst, int n) {
    if (n > 0) std::memmove(dst, src, sizeof(float) * static_cast<std::size_t>(n));
}
void qvn_move(const Ipp32fc* src, Ipp32fc* dst, int n) {
    if (n > 0) std::memmove(dst, src, sizeof(Ipp32fc) * static_cast<std::size_t>(n));
}

void qvn_shift_and_clear(float* x, int k, int n) {
    if (n < 1) return;
    k = std::clamp(k, 0, n);
    qvn_move(x + k, x, n - k);
    qvn_zero(x + (n - k), k);
}
void qvn_shift_and_clear(Ipp32fc* x, int k, int n) {
    if (n < 1) return;
    k = std::clamp(k, 0, n);
    qvn_move(x + k, x, n - k);
    qvn_zero(x + (n - k), k);
}

void qvn_hann_window_I(float* x, int n) {
    if (n < 2) return;  // a one-point window is 1
    // Double precision so that long windows stay symmetric to the last bit.
    const double step = 2.0 * M_PI / static_cast<double>(n - 1);
    for (int i = 0; i < n; ++i) {
        x[i] = static_cast<float>(x[i] * (0.5 * (1.0 - std::cos(step * i))));
    }
}

void convert_block_to_pointer(float* block, float** channels, int n, int num_channels) {
    for (int c = 0; c < num_channels; ++c) channels[c] = block + static_cast<std::ptrdiff_t>(c) * n;
}
void convert_pointer_to_block(float** channels, float* block, int n, int num_channels) {
    for (int c = 0; c < num_channels; ++c) {
        qvn_copy(channels[c], block + static_cast<std::ptrdiff_t>(c) * n, n);
    }
}

// ---- Sample formats and layouts ----

void qvn_deinterleave(const short* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = src[2 * i] * kShortToFloatInterleaved;
        dst[n + i] = src[2 * i + 1] * kShortToFloatInterleaved;
    }
}
void qvn_deinterleave(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = src[2 * i];
        dst[n + i] = src[2 * i + 1];
    }
}
void qvn_deinterleave(const double* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = static_cast<float>(src[2 * i]);
        dst[n + i] = static_cast<float>(src[2 * i + 1]);
    }
}
void qvn_interleave(const float* src, short* dst, int n) {
    for (int i = 0; i < n; ++i) {
        // The conversion truncates toward zero.
        dst[2 * i] = static_cast<short>(static_cast<int>(to_short_range(src[i])));
        dst[2 * i + 1] = static_cast<short>(static_cast<int>(to_short_range(src[n + i])));
    }
}
void qvn_interleave(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[2 * i] = src[i];
        dst[2 * i + 1] = src[n + i];
    }
}
void qvn_interleave(const float* src, double* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[2 * i] = src[i];
        dst[2 * i + 1] = src[n + i];
    }
}
void qvn_convert(const short* src, float* dst, int n) {
    // 1/32768 is a power of two: the product is the exact quotient.
    for (int i = 0; i < n; ++i) dst[i] = src[i] * (1.0f / 32768.0f);
}
void qvn_convert(const float* src, short* dst, int n) {
    // nearbyint rounds in the current mode, round-to-nearest-even by default.
    for (int i = 0; i < n; ++i) {
        dst[i] = static_cast<short>(static_cast<int>(std::nearbyint(to_short_range(src[i]))));
    }
}
void qvn_convert(const float* src, double* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = src[i];
}
void qvn_convert(const double* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}
void expand_float_to_short_values(float* x, int n) { qvn_multiplyC_I(x, 32768.0f, n); }
void compress_float_to_short_values(float* x, int n) {
    qvn_multiplyC_I(x, kShortToFloatInterleaved, n);
}
void convert_stereo_to_mono(float* x, float g, int n) {
    for (int i = 0; i < n; ++i) x[i] = (x[i] + x[n + i]) * g;
}
void convert_mono_to_stereo(float* x, float g, int n) {
    if (n < 1) return;
    qvn_copy(x, x + n, n);
    qvn_multiplyC_I(x, g, 2 * n);
}

// ---- Element-wise arithmetic ----

void qvn_add(const float* a, const float* b, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = a[i] + b[i];
}
void qvn_add(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = {a[i].re + b[i].re, a[i].im + b[i].im};
}
void qvn_add_I(const float* a, float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] += a[i];
}
void qvn_add_I(const Ipp32fc* a, Ipp32fc* x, int n) {
    for (int i = 0; i < n; ++i) {
        x[i].re += a[i].re;
        x[i].im += a[i].im;
    }
}
void qvn_addC_I(float* x, float c, int n) {
    for (int i = 0; i < n; ++i) x[i] += c;
}

void qvn_subtract(const float* a, const float* b, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = b[i] - a[i];
}
void qvn_subtract(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = {b[i].re - a[i].re, b[i].im - a[i].im};
}
void qvn_subtractC(const float* x, float* dst, float c, int n) {
    for (int i = 0; i < n; ++i) dst[i] = x[i] - c;
}
void qvn_subtract_I(const float* a, float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] -= a[i];
}
void qvn_subtract_I(const Ipp32fc* a, Ipp32fc* x, int n) {
    for (int i = 0; i < n; ++i) {
        x[i].re -= a[i].re;
        x[i].im -= a[i].im;
    }
}
void qvn_subtractC_I(float* x, float c, int n) {
    for (int i = 0; i < n; ++i) x[i] -= c;
}

void qvn_multiply(const float* a, const float* b, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = a[i] * b[i];
}
void qvn_multiply(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst, int n) {
    complex_multiply(a, b, dst, n);
}
void qvn_multiply_I(const float* a, float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] *= a[i];
}
void qvn_multiply_I(const Ipp32fc* a, Ipp32fc* x, int n) { complex_multiply(a, x, x, n); }
void qvn_multiplyC(const float* x, float* dst, float c, int n) {
    for (int i = 0; i < n; ++i) dst[i] = x[i] * c;
}
void qvn_multiplyC(const Ipp32fc* x, Ipp32fc* dst, Ipp32fc c, int n) {
    for (int i = 0; i < n; ++i) {
        const float xr = x[i].re, xi = x[i].im;
        dst[i] = {xr * c.re - xi * c.im, xr * c.im + xi * c.re};
    }
}
void qvn_multiplyC_I(float* x, float c, int n) {
    for (int i = 0; i < n; ++i) x[i] *= c;
}
void qvn_multiplyC_I(Ipp32fc* x, Ipp32fc c, int n) { qvn_multiplyC(x, x, c, n); }

void qvn_divide(const float* a, const float* b, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = a[i] / b[i];
}
void qvn_divide(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = complex_divide(a[i], b[i]);
}
void qvn_divide_I(const Ipp32fc* a, Ipp32fc* x, int n) {
    for (int i = 0; i < n; ++i) x[i] = complex_divide(x[i], a[i]);
}
void qvn_divideC(const float* x, float* dst, float c, int n) {
    for (int i = 0; i < n; ++i) dst[i] = x[i] / c;
}
void qvn_divideC(const Ipp32fc* x, Ipp32fc* dst, Ipp32fc c, int n) {
    for (int i = 0; i < n; ++i) dst[i] = complex_divide(x[i], c);
}
void qvn_divideC_I(float* x, float c, int n) { qvn_divideC(x, x, c, n); }
void qvn_divideC_I(Ipp32fc* x, Ipp32fc c, int n) { qvn_divideC(x, x, c, n); }
void qvn_divideReverseC(const float* x, float* dst, float c, int n) {
    for (int i = 0; i < n; ++i) dst[i] = c / x[i];
}

void qvn_fused_multiply_C_add(const float* a, float c, float* acc, float* /*ignored*/, int n) {
    if (n < 1) return;
    qvn_kernels().real_mac(a, c, acc, n);
}

void qvn_fused_multiply_add(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* acc,
                            Ipp32fc* /*ignored*/, int n) {
    if (n < 1) return;
    qvn_kernels().complex_mac(a, b, acc, n);
}

void qvn_lagged_correlation(const double* x, int n, int first, int count, double* xy, double* yy) {
    if (count < 1) return;
    qvn_kernels().lagged_correlation(x, n, first, count, xy, yy);
}

void qvn_dot_product(const float* a, const float* b, float* result, int n) {
    if (n < 1) {
        *result = 0.0f;
        return;
    }
    *result = qvn_kernels().dot(a, b, n);
}

void qvn_max_every(const float* a, const float* b, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = a[i] > b[i] ? a[i] : b[i];
}
void qvn_abs(const float* x, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::fabs(x[i]);
}
void qvn_sqr(const float* x, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = x[i] * x[i];
}
void qvn_sqr_I(float* x, int n) { qvn_sqr(x, x, n); }
void qvn_sqrt_I(float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] = std::sqrt(x[i]);
}

// ---- Decibels, logarithms, powers ----

void qvn_log10(const float* x, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::log10(x[i]);
}
void qvn_log10_I(float* x, int n) { qvn_log10(x, x, n); }
void qvn_linear_to_dB(const float* x, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = 20.0f * std::log10(x[i]);
}
void qvn_linear_to_power_dB_I(float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] = 10.0f * std::log10(x[i]);
}
void qvn_mag_dB(const float* x, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = 20.0f * std::log10(std::fabs(x[i]));
}
void qvn_mag_dB(const Ipp32fc* X, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = 20.0f * std::log10(std::hypot(X[i].re, X[i].im));
}
void qvn_power_spectrum_dB(const Ipp32fc* X, float* dst, int n) {
    if (n < 1) return;
    const float f = 1.0f / static_cast<float>(static_cast<int64_t>(n) * n);
    for (int i = 0; i < n; ++i) {
        const float power = X[i].re * X[i].re + X[i].im * X[i].im;
        dst[i] = 10.0f * std::log10(power * f);
    }
}
void qvn_dB_to_linear(const float* x, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::pow(10.0f, x[i] / 20.0f);
}
void qvn_dB_to_linear_I(float* x, int n) { qvn_dB_to_linear(x, x, n); }
void qvn_power_dB_to_linear_I(float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] = std::pow(10.0f, x[i] / 10.0f);
}
void qvn_constant_to_power(const float* x, float* dst, float base, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::pow(base, x[i]);
}
void qvn_constant_to_power_I(float* x, float base, int n) { qvn_constant_to_power(x, x, base, n); }
void qvn_pow(const float* a, const float* b, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::pow(a[i], b[i]);
}

// ---- Statistics and transcendental functions ----

float qvn_mean(const float* x, int n) {
    if (n < 1) return 0.0f;
    // Double accumulation keeps long blocks of similar values exact enough.
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += x[i];
    return static_cast<float>(sum / n);
}
float qvn_max(const float* x, int n) {
    if (n < 1) return 0.0f;
    float m = x[0];
    for (int i = 1; i < n; ++i) m = x[i] > m ? x[i] : m;
    return m;
}
bool qvn_all_finite(const float* x, int n) {
    // On the bit patterns, so the loop vectorises: an all-ones exponent is
    // an infinity or a NaN.
    unsigned bad = 0;
    for (int i = 0; i < n; ++i) {
        unsigned bits;
        std::memcpy(&bits, x + i, sizeof bits);
        bad |= static_cast<unsigned>((bits & 0x7f800000u) == 0x7f800000u);
    }
    return bad == 0;
}
float qvn_min(const float* x, int n) {
    if (n < 1) return 0.0f;
    float m = x[0];
    for (int i = 1; i < n; ++i) m = x[i] < m ? x[i] : m;
    return m;
}
void qvn_sin_cos(const float* x, float* s, float* c, int n) {
    for (int i = 0; i < n; ++i) {
        s[i] = std::sin(x[i]);
        c[i] = std::cos(x[i]);
    }
}
void qvn_tanh(const float* x, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::tanh(x[i]);
}

// ---- Complex and polar conversions ----

void qvn_real_to_complex(const float* re, const float* im, Ipp32fc* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = {re[i], im[i]};
}
void qvn_complex_to_real(const Ipp32fc* x, float* re, float* im, int n) {
    for (int i = 0; i < n; ++i) {
        re[i] = x[i].re;
        im[i] = x[i].im;
    }
}
void qvn_get_real_part(const Ipp32fc* x, float* re, int n) {
    for (int i = 0; i < n; ++i) re[i] = x[i].re;
}
void qvn_get_imag_part(const Ipp32fc* x, float* im, int n) {
    for (int i = 0; i < n; ++i) im[i] = x[i].im;
}
void qvn_magnitude(const Ipp32fc* x, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::sqrt(x[i].re * x[i].re + x[i].im * x[i].im);
}
void qvn_magnitude(const float* re, const float* im, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::sqrt(re[i] * re[i] + im[i] * im[i]);
}
void qvn_phase(const Ipp32fc* x, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::atan2(x[i].im, x[i].re);
}
void qvn_polar_to_cart(const float* mag, const float* phase, Ipp32fc* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = {mag[i] * std::cos(phase[i]), mag[i] * std::sin(phase[i])};
    }
}
void qvn_remove_zeroes(Ipp32fc* x, int n) {
    for (int i = 0; i < n; ++i) {
        if (x[i].re == 0.0f && x[i].im == 0.0f) x[i] = {1e-7f, 0.0f};
    }
}
void qvn_copy_reverse_spectra(Ipp32fc* X, int n) {
    for (int k = 0; k + 3 <= n; ++k) X[n + k] = {X[n - 2 - k].re, -X[n - 2 - k].im};
}

// ---- Scalar helpers ----

float lin2dB(float x) { return std::log(x) * 8.685889f; }
float dB2lin(float x) { return std::exp(x * 0.115129255f); }

bool check_valid_sampling_rate(int input_rate, int output_rate, int output_frames) {
    if (output_rate <= 0) return false;
    // 64-bit product: 48000 Hz times a few thousand frames is near int's range.
    return (static_cast<int64_t>(input_rate) * output_frames) % output_rate == 0;
}

bool check_power_of_2(int n) { return n > 0 && (n & (n - 1)) == 0; }

int next_power_of_2(int n) {
    if (n < 1 || n > (1 << 30)) return 0;
    unsigned v = static_cast<unsigned>(n) - 1u;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    return static_cast<int>(v + 1u);
}
