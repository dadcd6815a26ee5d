// Signal helpers of the table generator: a double-precision FFT, fractional
// delays, onset detection, minimum-phase design and a seeded noise source.
// Everything here is plain, single-threaded arithmetic so the generator's
// output is the same byte for byte on every run.
#ifndef QUORVANE_TABLES_TABLE_DSP_H
#define QUORVANE_TABLES_TABLE_DSP_H

#include <complex>
#include <cstdint>
#include <vector>

namespace qvt {

using cplx = std::complex<double>;

// In-place radix-2 FFT; size must be a power of two. inverse = true computes
// the unscaled inverse transform (divide by the size yourself).
void fft(std::vector<cplx>& x, bool inverse);

// Spectrum of a real signal zero-padded (or cut) to n points.
std::vector<cplx> real_spectrum(const std::vector<double>& x, int n);

// Inverse transform of the spectrum of a real signal (only bins 0..n/2 are
// read), scaled by 1/n.
std::vector<double> real_inverse(std::vector<cplx> spectrum);

// Delays x by `shift` samples (fractional, either sign) with a band-limited,
// circular shift over n points (n a power of two, at least x.size());
// returns n values.
std::vector<double> fractional_shift(const std::vector<double>& x, double shift, int n);

// Onset in samples (fractional): where the 4x band-limited interpolation of
// the first 512 samples of x first reaches `fraction` of their peak magnitude.
double onset_of(const std::vector<double>& x, double fraction);

// Minimum-phase spectrum (n bins) whose magnitude is `magnitude` (n bins, a
// full conjugate-symmetric set), by the real cepstrum.
std::vector<cplx> minimum_phase(const std::vector<double>& magnitude);

// Power spectrum smoothed over `fraction`-octave windows (bins 0..n/2 of an
// n-point transform; the result has n/2 + 1 values).
std::vector<double> smooth_fractional_octave(const std::vector<double>& power, double fraction);

// Energy of x.
double energy(const std::vector<double>& x);

// Half-cosine fade to zero over the last `length` values of [0, end).
void fade_out(std::vector<double>& x, int end, int length);

// Deterministic Gaussian noise (splitmix64 + Box-Muller): the same seed
// gives the same sequence on every platform.
class noise_source {
public:
    explicit noise_source(uint64_t seed) : state_(seed) {}
    double gaussian();

private:
    double uniform();
    uint64_t state_;
    bool has_spare_ = false;
    double spare_ = 0.0;
};

constexpr double PI = 3.14159265358979323846;

}  // namespace qvt

#endif  // QUORVANE_TABLES_TABLE_DSP_H
