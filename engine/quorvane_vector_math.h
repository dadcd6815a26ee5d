// The engine's vector-math layer: free functions over arrays of float,
// double, 16-bit integer and complex float (Ipp32fc) values. Every effect,
// mixer and noise suppressor does its block arithmetic through these.
//
// Conventions shared by every function below:
// - Arrays are pointers with an explicit element count n. A count of 0 (or
//   below) does nothing. Pointers are not checked (only qvn_free takes null).
// - Functions ending in _I work in place on their last array argument.
// - Complex products are plain products (no conjugation).
// - A planar block of C channels and n frames holds channel c in elements
//   c*n .. c*n + n - 1; an interleaved block holds frame i of channel c in
//   element i*C + c. The (de)interleaving functions handle two channels.
// - Audio samples in float are full scale at +-1.0; 16-bit samples at
//   -32768..32767.
//
// Threading: every function is re-entrant and keeps no state; any thread may
// call any of them concurrently on distinct output arrays. Only the
// allocation functions touch shared state. Nothing here logs; only the
// allocation functions allocate.
#ifndef QUORVANE_VECTOR_MATH_H
#define QUORVANE_VECTOR_MATH_H

#include <cstddef>
#include <memory>

#include "engine/quorvane_complex.h"

// The hot kernels (complex multiply and multiply-accumulate, dot product,
// scaled accumulate, lagged correlation) have a baseline x86-64 build and an
// AVX2+FMA build; the AVX2 build runs when the CPU level in use allows it
// (engine/qvn_cpu_features.h, whose switch tests and benchmarks narrow).

// ---- Allocation, filling, copying -----------------------------------------

// n elements, 64-byte aligned, contents undefined; null when n < 1 or when
// memory runs out. Release with qvn_free (only). Blocks of 64 KiB or more are
// mapped from the system and go back to it when freed, so memory a leaving
// participant frees does not stay with the process.
float* qvn_malloc_32f(int n);
short* qvn_malloc_16s(int n);
Ipp32fc* qvn_malloc_32fc(int n);
// Releases a block of the three functions above; null is ignored.
void qvn_free(void* p);
// Asks the system to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages (a hint; does nothing where unsupported). For large tables that
// are filled once: far fewer page faults than with 4 KiB pages. Call before
// the memory is first written.
void qvn_advise_huge_pages(void* p, size_t bytes);

// Owning arrays from the allocator above: the one way a processor holds its
// sample memory (released with the holder; moving transfers ownership).
struct qvn_buffer_deleter {
    void operator()(void* p) const noexcept { qvn_free(p); }
};
using qvn_buffer = std::unique_ptr<float[], qvn_buffer_deleter>;
using qvn_complex_buffer = std::unique_ptr<Ipp32fc[], qvn_buffer_deleter>;
// n zeroed, 64-byte aligned elements (n >= 1); throws std::bad_alloc when
// memory runs out. Allocates: never on the audio path.
qvn_buffer make_buffer(int n);
qvn_complex_buffer make_complex_buffer(int n);

void qvn_set(float* dst, float c, int n);
void qvn_set(Ipp32fc* dst, Ipp32fc c, int n);
void qvn_zero(float* dst, int n);
void qvn_zero(double* dst, int n);
void qvn_zero(short* dst, int n);
void qvn_zero(Ipp32fc* dst, int n);
// dst[i] = src[i]; the arrays must not overlap.
void qvn_copy(const float* src, float* dst, int n);
void qvn_copy(const short* src, short* dst, int n);
// dst[i] = src[i]; the arrays may overlap.
void qvn_move(const float* src, float* dst, int n);
void qvn_move(const Ipp32fc* src, Ipp32fc* dst, int n);
// x[0, n-k) = old x[k, n), then x[n-k, n) = 0. k outside 0..n is clamped.
void qvn_shift_and_clear(float* x, int k, int n);
void qvn_shift_and_clear(Ipp32fc* x, int k, int n);
// x[i] *= 0.5 * (1 - cos(2 pi i / (n - 1))), the symmetric Hann window
// (fill x with ones to get the window itself). n = 1 leaves x unchanged.
void qvn_hann_window_I(float* x, int n);
// channels[c] = block + c*n for c < num_channels (pointers only, no copy).
void convert_block_to_pointer(float* block, float** channels, int n, int num_channels);
// block[c*n + i] = channels[c][i] for c < num_channels.
void convert_pointer_to_block(float** channels, float* block, int n, int num_channels);

// ---- Sample formats and layouts -------------------------------------------
// n is the number of frames; two-channel functions read or write 2n values.

// Interleaved stereo to planar float: dst[i] = src[2i] * 3.0518e-5f,
// dst[n+i] = src[2i+1] * 3.0518e-5f (so -32768 gives about -1.0000138).
void qvn_deinterleave(const short* src, float* dst, int n);
void qvn_deinterleave(const float* src, float* dst, int n);
// Each value rounded to the nearest float.
void qvn_deinterleave(const double* src, float* dst, int n);
// Planar float to interleaved stereo 16-bit: v * 32768 clipped to
// -32768..32767, then truncated toward zero; NaN gives 0.
void qvn_interleave(const float* src, short* dst, int n);
void qvn_interleave(const float* src, float* dst, int n);
void qvn_interleave(const float* src, double* dst, int n);
// dst[i] = src[i] / 32768 (exact).
void qvn_convert(const short* src, float* dst, int n);
// dst[i] = src[i] * 32768 clipped to -32768..32767, rounded to nearest with
// halves to even (1.5/32768 and 2.5/32768 both give 2); NaN gives 0.
void qvn_convert(const float* src, short* dst, int n);
void qvn_convert(const float* src, double* dst, int n);
void qvn_convert(const double* src, float* dst, int n);
// x[i] *= 32768.0f.
void expand_float_to_short_values(float* x, int n);
// x[i] *= 3.0518e-5f.
void compress_float_to_short_values(float* x, int n);
// x[i] = (x[i] + x[n+i]) * g for i < n; x[n, 2n) is left as it was.
void convert_stereo_to_mono(float* x, float g, int n);
// x[n+i] = x[i], then x[i] *= g for i < 2n. x holds 2n floats.
void convert_mono_to_stereo(float* x, float g, int n);

// ---- Element-wise arithmetic ----------------------------------------------
// Output arrays may be the same array as an input (exact aliasing); partial
// overlap is not allowed.

void qvn_add(const float* a, const float* b, float* dst, int n);  // a + b
void qvn_add(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst, int n);
void qvn_add_I(const float* a, float* x, int n);  // x += a
void qvn_add_I(const Ipp32fc* a, Ipp32fc* x, int n);
void qvn_addC_I(float* x, float c, int n);  // x += c

// Operand order: the SECOND operand minus the first, dst = b - a.
void qvn_subtract(const float* a, const float* b, float* dst, int n);
void qvn_subtract(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst, int n);
void qvn_subtractC(const float* x, float* dst, float c, int n);  // x - c
void qvn_subtract_I(const float* a, float* x, int n);  // x -= a
void qvn_subtract_I(const Ipp32fc* a, Ipp32fc* x, int n);
void qvn_subtractC_I(float* x, float c, int n);  // x -= c

void qvn_multiply(const float* a, const float* b, float* dst, int n);  // a * b
void qvn_multiply(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst, int n);
void qvn_multiply_I(const float* a, float* x, int n);  // x *= a
void qvn_multiply_I(const Ipp32fc* a, Ipp32fc* x, int n);
void qvn_multiplyC(const float* x, float* dst, float c, int n);  // x * c
void qvn_multiplyC(const Ipp32fc* x, Ipp32fc* dst, Ipp32fc c, int n);
void qvn_multiplyC_I(float* x, float c, int n);  // x *= c
void qvn_multiplyC_I(Ipp32fc* x, Ipp32fc c, int n);

// Operand order: dst = a / b (first over second).
void qvn_divide(const float* a, const float* b, float* dst, int n);
void qvn_divide(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst, int n);
void qvn_divide_I(const Ipp32fc* a, Ipp32fc* x, int n);  // x /= a
void qvn_divideC(const float* x, float* dst, float c, int n);  // x / c
void qvn_divideC(const Ipp32fc* x, Ipp32fc* dst, Ipp32fc c, int n);
void qvn_divideC_I(float* x, float c, int n);  // x /= c
void qvn_divideC_I(Ipp32fc* x, Ipp32fc c, int n);
void qvn_divideReverseC(const float* x, float* dst, float c, int n);  // c / x

// acc[i] += a[i] * c. The fourth argument is not used (may be null).
void qvn_fused_multiply_C_add(const float* a, float c, float* acc, float* ignored, int n);
// acc[i] += a[i] * b[i], complex. The fourth argument is not used (may be
// null). The hot kernel of every partitioned convolution.
void qvn_fused_multiply_add(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* acc, Ipp32fc* ignored,
                            int n);
// *result = sum of a[i] * b[i] (0 for n < 1). Summed in several partial
// sums, so the rounding differs slightly from a sequential loop.
void qvn_dot_product(const float* a, const float* b, float* result, int n);
// Correlation of x[0, n) with itself lag samples earlier, for count lags
// from first: xy[j] = sum of x[i] x[i - lag] and yy[j] = sum of
// x[i - lag]^2 over i < n, lag = first + j; x[-(first + count - 1)] must be
// readable. Each sum is added up in order of i with a separately rounded
// multiply and add, so every build gives the bits of a plain double loop;
// the AVX2 build works on several lags at once. Nothing for count < 1.
void qvn_lagged_correlation(const double* x, int n, int first, int count, double* xy, double* yy);
void qvn_max_every(const float* a, const float* b, float* dst, int n);  // max(a, b)
void qvn_abs(const float* x, float* dst, int n);
void qvn_sqr(const float* x, float* dst, int n);
void qvn_sqr_I(float* x, int n);
void qvn_sqrt_I(float* x, int n);

// ---- Decibels, logarithms, powers -----------------------------------------
// A zero gives minus infinity (no floor); negative inputs give NaN.

void qvn_log10(const float* x, float* dst, int n);
void qvn_log10_I(float* x, int n);
void qvn_linear_to_dB(const float* x, float* dst, int n);  // 20 log10(x)
void qvn_linear_to_power_dB_I(float* x, int n);            // 10 log10(x)
void qvn_mag_dB(const float* x, float* dst, int n);        // 20 log10|x|
void qvn_mag_dB(const Ipp32fc* X, float* dst, int n);      // 20 log10|X|
// dst[i] = 10 log10((re^2 + im^2) / (n*n)): power normalised to the length.
void qvn_power_spectrum_dB(const Ipp32fc* X, float* dst, int n);
void qvn_dB_to_linear(const float* x, float* dst, int n);  // 10^(x/20)
void qvn_dB_to_linear_I(float* x, int n);
void qvn_power_dB_to_linear_I(float* x, int n);  // 10^(x/10)
void qvn_constant_to_power(const float* x, float* dst, float base, int n);  // base^x
void qvn_constant_to_power_I(float* x, float base, int n);
void qvn_pow(const float* a, const float* b, float* dst, int n);  // a^b

// ---- Statistics and transcendental functions ------------------------------
// The three statistics return 0 for n < 1.

float qvn_mean(const float* x, int n);
float qvn_max(const float* x, int n);
float qvn_min(const float* x, int n);
// True when no value is an infinity or a NaN (true for n < 1).
bool qvn_all_finite(const float* x, int n);
// Radians.
void qvn_sin_cos(const float* x, float* s, float* c, int n);
void qvn_tanh(const float* x, float* dst, int n);

// ---- Complex and polar conversions ----------------------------------------

void qvn_real_to_complex(const float* re, const float* im, Ipp32fc* dst, int n);
void qvn_complex_to_real(const Ipp32fc* x, float* re, float* im, int n);
void qvn_get_real_part(const Ipp32fc* x, float* re, int n);
void qvn_get_imag_part(const Ipp32fc* x, float* im, int n);
void qvn_magnitude(const Ipp32fc* x, float* dst, int n);
void qvn_magnitude(const float* re, const float* im, float* dst, int n);
// atan2(im, re), radians in -pi..pi.
void qvn_phase(const Ipp32fc* x, float* dst, int n);
void qvn_polar_to_cart(const float* mag, const float* phase, Ipp32fc* dst, int n);
// Every value with both parts equal to zero (either sign) becomes 1e-7 + j0,
// so that it can be divided by.
void qvn_remove_zeroes(Ipp32fc* x, int n);
// Completes a conjugate-symmetric spectrum of N = 2(n - 1) bins from its first
// n = N/2 + 1 bins: X[n + k] = conj(X[n - 2 - k]) for k = 0 .. n - 3. X holds
// N values. Nothing for n < 3.
void qvn_copy_reverse_spectra(Ipp32fc* X, int n);

// ---- Scalar helpers -------------------------------------------------------

// 20 log10(x) (minus infinity for 0).
float lin2dB(float x);
// 10^(x / 20).
float dB2lin(float x);
// True when a block of output_frames at output_rate is a whole number of
// samples at input_rate: (input_rate * output_frames) % output_rate == 0.
// False for a non-positive output_rate.
bool check_valid_sampling_rate(int input_rate, int output_rate, int output_frames);
// True for 1, 2, 4, 8, ...; false for 0 and negative numbers.
bool check_power_of_2(int n);
// Smallest power of two >= n: 1 for 1, 512 for 480, n itself for a power of
// two; 0 for n < 1 and for n above 2^30 (not representable in int).
int next_power_of_2(int n);

#endif  // QUORVANE_VECTOR_MATH_H
