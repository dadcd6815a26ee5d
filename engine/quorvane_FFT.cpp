#include "engine/quorvane_FFT.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <mutex>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {

constexpr int kMaxSize = 1 << 20;
// Plans are estimated: for the power-of-two sizes the engine uses, FFTW's
// estimated plans transform as fast as measured ones, while measuring costs
// most of the library's start-up. Benchmarks may switch measuring on to
// compare; above this size the measurement would take seconds.
constexpr int kMaxMeasuredSize = 1 << 14;
std::atomic<bool> measure_plans{false};

// FFTW's planner (plan creation and destruction) is not thread-safe, while
// executing a plan is. Objects are built on any thread, so every planner call
// goes through this one lock.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::once_flag planner_once;

fftwf_complex* as_fftw(Ipp32fc* p) { return reinterpret_cast<fftwf_complex*>(p); }
// FFTW does not write the input of an out-of-place plan made with
// FFTW_PRESERVE_INPUT, but its execute functions take non-const pointers.
fftwf_complex* as_fftw(const Ipp32fc* p) {
    return reinterpret_cast<fftwf_complex*>(const_cast<Ipp32fc*>(p));
}

// A plan may be executed on other arrays only if they have the alignment of
// the arrays it was planned on (which come from fftwf_malloc).
bool plan_aligned(const void* p) {
    return fftwf_alignment_of(reinterpret_cast<float*>(const_cast<void*>(p))) == 0;
}

// dst[i] = src[n - 1 - i] with the bits of flip toggled, each complex value
// moved as one 64-bit word: the compiler vectorises a reversed copy of single
// words but not of (re, im) pairs. flip = kConjugate negates the imaginary
// part (the upper half of the word on little-endian x86-64).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the imaginary part is the high word");
constexpr uint64_t kConjugate = uint64_t{1} << 63;
void reverse_complex(const Ipp32fc* __restrict__ src, Ipp32fc* __restrict__ dst, int n,
                     uint64_t flip) {
    for (int i = 0; i < n; ++i) {
        uint64_t v;
        std::memcpy(&v, &src[n - 1 - i], sizeof v);
        v ^= flip;
        std::memcpy(&dst[i], &v, sizeof v);
    }
}

}  // namespace

void quorvane_FFT::initialize_planner() {
    std::call_once(planner_once, [] {
        std::lock_guard<std::mutex> lock(planner_mutex());
        // A first tiny plan sets up FFTW's process-wide planner state here,
        // under the lock, rather than inside the first engine component.
        fftwf_complex* buffer = fftwf_alloc_complex(2);
        fftwf_plan plan = fftwf_plan_dft_1d(2, buffer, buffer, FFTW_FORWARD, FFTW_ESTIMATE);
        fftwf_destroy_plan(plan);
        fftwf_free(buffer);
        // Plans measured once for this machine (FFTW's system wisdom file,
        // when one was made) are taken as they are instead of estimated.
        fftwf_import_system_wisdom();
    });
}

void qvn_dsp_initialize() { quorvane_FFT::initialize_planner(); }

void quorvane_FFT::set_plan_measurement(bool measure) {
    measure_plans.store(measure, std::memory_order_relaxed);
}

bool quorvane_FFT::import_plans(const char* path) {
    initialize_planner();
    std::lock_guard<std::mutex> lock(planner_mutex());
    return path != nullptr && fftwf_import_wisdom_from_filename(path) != 0;
}

bool quorvane_FFT::export_plans(const char* path) {
    initialize_planner();
    std::lock_guard<std::mutex> lock(planner_mutex());
    return path != nullptr && fftwf_export_wisdom_to_filename(path) != 0;
}

void quorvane_FFT::forget_plans() {
    initialize_planner();
    std::lock_guard<std::mutex> lock(planner_mutex());
    fftwf_forget_wisdom();
}

quorvane_FFT::quorvane_FFT(int n, bool real) : is_real(real), size(n) {
    if (n < 1 || n > kMaxSize || !check_power_of_2(n)) {
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_LENGTH,
                                 "FFT size %d is not a power of two from 1 to %d", n, kMaxSize);
    }
    initialize_planner();
    inverse_scale = 1.0f / static_cast<float>(n);

    pad_buffer = fftwf_alloc_real(static_cast<size_t>(n));
    complex_in = reinterpret_cast<Ipp32fc*>(fftwf_alloc_complex(static_cast<size_t>(n)));
    complex_scratch = reinterpret_cast<Ipp32fc*>(fftwf_alloc_complex(static_cast<size_t>(n)));
    if (!pad_buffer || !complex_in || !complex_scratch) {
        release();
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_NULL,
                                 "Out of memory for an FFT of size %d", n);
    }

    // Planning with FFTW_MEASURE overwrites the arrays, so they are cleared
    // only afterwards.
    const bool measure = measure_plans.load(std::memory_order_relaxed) && n <= kMaxMeasuredSize;
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        auto make = [&](unsigned flags) {
            flags |= FFTW_PRESERVE_INPUT;
            forward_plan = fftwf_plan_dft_1d(n, as_fftw(complex_in), as_fftw(complex_scratch), FFTW_FORWARD, flags);
            inverse_plan = fftwf_plan_dft_1d(n, as_fftw(complex_in), as_fftw(complex_scratch), FFTW_BACKWARD, flags);
            real_plan = fftwf_plan_dft_r2c_1d(n, pad_buffer, as_fftw(complex_scratch), flags);
            return forward_plan && inverse_plan && real_plan;
        };
        // Measured plans known from imported wisdom cost nothing to make;
        // otherwise the estimate.
        if (measure) {
            make(FFTW_MEASURE);
        } else if (!make(FFTW_MEASURE | FFTW_WISDOM_ONLY)) {
            destroy_plans();
            make(FFTW_ESTIMATE);
        }
    }
    if (!forward_plan || !inverse_plan || !real_plan) {
        release();
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_LENGTH,
                                 "No FFT plan for size %d", n);
    }
    std::memset(pad_buffer, 0, sizeof(float) * static_cast<size_t>(n));
    qvn_zero(complex_in, n);
    qvn_zero(complex_scratch, n);
}

quorvane_FFT::~quorvane_FFT() { release(); }

void quorvane_FFT::destroy_plans() noexcept {
    if (forward_plan) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan));
    if (inverse_plan) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan));
    if (real_plan) fftwf_destroy_plan(static_cast<fftwf_plan>(real_plan));
    forward_plan = inverse_plan = real_plan = nullptr;
}

void quorvane_FFT::release() noexcept {
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        destroy_plans();
    }
    fftwf_free(pad_buffer);
    fftwf_free(complex_in);
    fftwf_free(complex_scratch);
    pad_buffer = nullptr;
    complex_in = complex_scratch = nullptr;
}

void quorvane_FFT::forward_real(const float* x, int n, Ipp32fc* X) noexcept {
    n = std::clamp(n, 0, size);
    if (n > 0) std::memcpy(pad_buffer, x, sizeof(float) * static_cast<size_t>(n));
    // The half spectrum X[0 .. N/2] goes straight into X when FFTW can use it
    // there; the upper half is its conjugate mirror, X[N - k] = conj X[k].
    const int half = size / 2;
    Ipp32fc* lower = plan_aligned(X) ? X : complex_scratch;
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(real_plan), pad_buffer, as_fftw(lower));
    if (lower != X) std::memcpy(X, lower, sizeof(Ipp32fc) * static_cast<size_t>(half + 1));
    if (half > 1) reverse_complex(X + 1, X + half + 1, half - 1, kConjugate);
}

void quorvane_FFT::FFT(const float* x, int n, Ipp32fc* X, int /*size*/) noexcept {
    // A real transform plus its mirror costs less than a complex transform
    // with zero imaginary parts.
    forward_real(x, n, X);
}

void quorvane_FFT::RFFT(const float* x, int n, Ipp32fc* X, int /*size*/) noexcept {
    forward_real(x, n, X);
}

void quorvane_FFT::FFT(Ipp32fc* x, int /*n*/, Ipp32fc* X, int /*size*/) noexcept {
    // The plan is out of place: an in-place call or an input FFTW cannot use
    // directly goes through an aligned copy.
    const Ipp32fc* in = x;
    if (x == X || !plan_aligned(x)) {
        std::memcpy(complex_in, x, sizeof(Ipp32fc) * static_cast<size_t>(size));
        in = complex_in;
    }
    Ipp32fc* out = plan_aligned(X) ? X : complex_scratch;
    fftwf_execute_dft(static_cast<fftwf_plan>(forward_plan), as_fftw(in), as_fftw(out));
    if (out != X) std::memcpy(X, out, sizeof(Ipp32fc) * static_cast<size_t>(size));
}

void quorvane_FFT::inverse(const Ipp32fc* X) noexcept {
    const Ipp32fc* in = X;
    if (!plan_aligned(X)) {
        std::memcpy(complex_in, X, sizeof(Ipp32fc) * static_cast<size_t>(size));
        in = complex_in;
    }
    fftwf_execute_dft(static_cast<fftwf_plan>(inverse_plan), as_fftw(in),
                      as_fftw(complex_scratch));
}

void quorvane_FFT::IFFT(const Ipp32fc* X, float* y, int n) noexcept {
    inverse(X);
    n = std::min(n, size);
    const float scale = inverse_scale;
    for (int i = 0; i < n; ++i) y[i] += complex_scratch[i].re * scale;
}

void quorvane_FFT::IFFT(const Ipp32fc* X, Ipp32fc* Y, int n) noexcept {
    inverse(X);
    n = std::min(n, size);
    const float scale = inverse_scale;
    for (int i = 0; i < n; ++i) {
        Y[i].re += complex_scratch[i].re * scale;
        Y[i].im += complex_scratch[i].im * scale;
    }
}

void quorvane_FFT::IFFT_no_save(const Ipp32fc* X, float* y, int n) noexcept {
    inverse(X);
    n = std::min(n, size);
    const float scale = inverse_scale;
    for (int i = 0; i < n; ++i) y[i] = complex_scratch[i].re * scale;
}

void quorvane_FFT::IRFFT(const Ipp32fc* /*X*/, int /*n*/, float* /*y*/, int /*size*/) noexcept {}

void quorvane_FFT::flush() noexcept {
    std::memset(pad_buffer, 0, sizeof(float) * static_cast<size_t>(size));
}
