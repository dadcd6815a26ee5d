// quorvane_FFT: one fixed-size discrete Fourier transform (single precision).
//
// Conventions, for N = the object's size:
//   forward  X[k] = sum_{i<N} x[i] e^(-j 2 pi i k / N)          (unscaled)
//   inverse  y[i] = (1/N) sum_{k<N} X[k] e^(+j 2 pi i k / N)    (scaled by 1/N)
// Every spectrum is N Ipp32fc values (the full spectrum, also for real input:
// the upper half is the conjugate mirror of the lower half).
//
// Zero padding: a real input of n < N samples goes through a padding buffer.
// Only its first n values are overwritten, so the rest keeps the tail of an
// earlier, longer input until flush() zeroes it. A caller that always passes
// the same length, or N, never needs flush().
//
// `real` at construction states the caller's use (real-input RFFT or the
// complex transforms); every object supports every operation.
//
// Threading: construction and destruction may happen on any thread (planner
// calls are serialised inside); they allocate and are not for the audio path.
// Plans are estimated, not timed, so construction takes microseconds, unless
// measured plans for the size were imported (import_plans, or FFTW's system
// wisdom file): those are taken as they are, also at no planning cost.
// The transform calls allocate nothing, never lock, never log and are safe
// on the audio thread; one object is used by one thread at a time, distinct
// objects run in parallel. Input and output arrays may have any alignment
// (64-byte aligned arrays from qvn_malloc_32fc take the fastest path).
#ifndef QUORVANE_FFT_H
#define QUORVANE_FFT_H

#include "engine/quorvane_complex.h"

class quorvane_FFT {
public:
    // size: the transform length N, a power of two from 1 to 2^20. Any other
    // size throws quorvane_exception (QVN_ERROR_DATA_LENGTH).
    quorvane_FFT(int size, bool real);
    ~quorvane_FFT();
    quorvane_FFT(const quorvane_FFT&) = delete;
    quorvane_FFT& operator=(const quorvane_FFT&) = delete;

    // Forward transform of the real signal x[0, n) extended to N samples
    // through the padding buffer (see above); X receives N values. n above N
    // uses the first N samples. size is ignored (the object's N is used).
    void FFT(const float* x, int n, Ipp32fc* X, int size) noexcept;
    // Forward complex transform of N values from x into X (x == X allowed).
    // n and size are ignored.
    void FFT(Ipp32fc* x, int n, Ipp32fc* X, int size) noexcept;
    // Same as the real FFT above (full conjugate-symmetric spectrum).
    void RFFT(const float* x, int n, Ipp32fc* X, int size) noexcept;

    // Inverse transform of N values of X (scaled by 1/N), then
    // y[i] += Re(result[i]) for i < n: adds onto y (overlap-add).
    void IFFT(const Ipp32fc* X, float* y, int n) noexcept;
    // Inverse transform, then Y[i] += result[i] for i < n.
    void IFFT(const Ipp32fc* X, Ipp32fc* Y, int n) noexcept;
    // Inverse transform, then y[i] = Re(result[i]) for i < n: writes y.
    void IFFT_no_save(const Ipp32fc* X, float* y, int n) noexcept;
    // Does nothing: real inverse transforms use IFFT or IFFT_no_save.
    void IRFFT(const Ipp32fc* X, int n, float* y, int size) noexcept;

    // Zeroes the padding buffer, so shorter inputs are again padded with zeros.
    void flush() noexcept;

    int get_size() const noexcept { return size; }
    bool is_real_input() const noexcept { return is_real; }

    // Process-wide planner set-up; idempotent, thread-safe. Called by
    // qvn_dsp_initialize and by every constructor.
    static void initialize_planner();

    // For benchmarks: objects built afterwards time candidate plans
    // (FFTW_MEASURE) instead of estimating them, and forget_plans drops what
    // earlier timings taught the planner. Thread-safe; not for the audio path.
    static void set_plan_measurement(bool measure);
    static void forget_plans();
    // Plans measured earlier on this machine: export_plans writes what the
    // planner has measured in this process (FFTW wisdom) to a file,
    // import_plans reads such a file; objects built afterwards take measured
    // plans from it when it has them (as from FFTW's system wisdom file,
    // read at the first construction), at no planning cost. False when the
    // file cannot be written or read. Not for the audio path.
    static bool export_plans(const char* path);
    static bool import_plans(const char* path);

private:
    void release() noexcept;
    void destroy_plans() noexcept;  // caller holds the planner lock
    void forward_real(const float* x, int n, Ipp32fc* X) noexcept;
    // Inverse of X into complex_scratch, unscaled.
    void inverse(const Ipp32fc* X) noexcept;

    void* forward_plan = nullptr;       // complex, out of place
    void* inverse_plan = nullptr;       // complex, out of place
    void* real_plan = nullptr;          // real to half spectrum, out of place
    float* pad_buffer = nullptr;        // N floats: zero-padded real input
    Ipp32fc* complex_in = nullptr;      // N values: aligned copy of an input
    Ipp32fc* complex_scratch = nullptr; // N values: transform output
    bool is_real = false;
    int size = 0;
    float inverse_scale = 1.0f;         // 1/N
};

// Prepares the FFT planner and its lock for use by the whole process.
// Idempotent; safe to call from several threads at once. Calling it is
// optional for correctness: quorvane_FFT serialises its planner calls anyway.
void qvn_dsp_initialize();

#endif  // QUORVANE_FFT_H
