#include "table_dsp.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace qvt {

namespace {

// exp(-2 pi i k / n) for k < n / 2, computed once per size. Each twiddle is
// computed directly rather than by recurrence so rounding does not accumulate.
const std::vector<cplx>& twiddles(size_t n) {
    static std::map<size_t, std::vector<cplx>> cache;
    std::vector<cplx>& w = cache[n];
    if (w.empty()) {
        w.resize(n / 2);
        for (size_t k = 0; k < n / 2; ++k) {
            const double a = -2.0 * PI * static_cast<double>(k) / static_cast<double>(n);
            w[k] = cplx(std::cos(a), std::sin(a));
        }
    }
    return w;
}

}  // namespace

void fft(std::vector<cplx>& x, bool inverse) {
    const size_t n = x.size();
    if (n == 0 || (n & (n - 1)) != 0) throw std::invalid_argument("FFT size must be a power of two");
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    const std::vector<cplx>& w = twiddles(n);
    const double sign = inverse ? -1.0 : 1.0;
    // Plain real arithmetic in the butterfly: std::complex multiplication
    // goes through a slow library call to handle infinities.
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t half = len / 2;
        const size_t stride = n / len;
        for (size_t start = 0; start < n; start += len) {
            for (size_t k = 0; k < half; ++k) {
                const double wr = w[k * stride].real(), wi = sign * w[k * stride].imag();
                const cplx b = x[start + k + half];
                const double vr = b.real() * wr - b.imag() * wi;
                const double vi = b.real() * wi + b.imag() * wr;
                const cplx u = x[start + k];
                x[start + k] = cplx(u.real() + vr, u.imag() + vi);
                x[start + k + half] = cplx(u.real() - vr, u.imag() - vi);
            }
        }
    }
}

// Real transforms run as complex transforms of half the size: even samples
// in the real part, odd samples in the imaginary part, then one butterfly
// pass separates (or, inverse, combines) the two halves.
std::vector<cplx> real_spectrum(const std::vector<double>& x, int n) {
    const size_t size = static_cast<size_t>(n), half = size / 2;
    std::vector<cplx> z(half);
    const size_t count = std::min(x.size(), size);
    for (size_t i = 0; i < count; ++i) {
        if (i % 2 == 0) z[i / 2].real(x[i]);
        else z[i / 2].imag(x[i]);
    }
    fft(z, false);
    const std::vector<cplx>& w = twiddles(size);
    std::vector<cplx> s(size);
    for (size_t k = 0; k <= half; ++k) {
        const cplx a = z[k % half], b = std::conj(z[(half - k) % half]);
        const cplx even = 0.5 * (a + b);
        const cplx diff = 0.5 * (a - b);
        const cplx odd(diff.imag(), -diff.real());  // diff / i
        const cplx tw = k < half ? w[k] : cplx(-1.0, 0.0);
        const cplx v(even.real() + tw.real() * odd.real() - tw.imag() * odd.imag(),
                     even.imag() + tw.real() * odd.imag() + tw.imag() * odd.real());
        s[k] = v;
        if (k > 0 && k < half) s[size - k] = std::conj(v);
    }
    return s;
}

std::vector<double> real_inverse(std::vector<cplx> spectrum) {
    // Only bins 0..n/2 are read: the spectrum is taken as that of a real signal.
    const size_t size = spectrum.size(), half = size / 2;
    const std::vector<cplx>& w = twiddles(size);
    std::vector<cplx> z(half);
    for (size_t k = 0; k < half; ++k) {
        const cplx a = spectrum[k], b = std::conj(spectrum[half - k]);
        const cplx even = 0.5 * (a + b);
        const cplx diff = 0.5 * (a - b);
        const cplx tw = std::conj(w[k]);
        const cplx odd(diff.real() * tw.real() - diff.imag() * tw.imag(),
                       diff.real() * tw.imag() + diff.imag() * tw.real());
        z[k] = cplx(even.real() - odd.imag(), even.imag() + odd.real());  // even + i odd
    }
    fft(z, true);
    const double scale = 1.0 / static_cast<double>(half);
    std::vector<double> out(size);
    for (size_t m = 0; m < half; ++m) {
        out[2 * m] = z[m].real() * scale;
        out[2 * m + 1] = z[m].imag() * scale;
    }
    return out;
}

std::vector<double> fractional_shift(const std::vector<double>& x, double shift, int n) {
    std::vector<cplx> s = real_spectrum(x, n);
    const int half = n / 2;
    for (int k = 1; k < half; ++k) {
        const double a = -2.0 * PI * k * shift / n;
        const cplx r(std::cos(a), std::sin(a));
        s[static_cast<size_t>(k)] *= r;
        s[static_cast<size_t>(n - k)] *= std::conj(r);
    }
    // The Nyquist bin of a real signal cannot carry a phase; keep its real
    // projection so the result stays real.
    s[static_cast<size_t>(half)] *= std::cos(PI * shift);
    return real_inverse(std::move(s));
}

double onset_of(const std::vector<double>& x, double fraction) {
    constexpr int UP = 4;
    // The onset lies near the start: interpolate only the first ONSET_WINDOW
    // samples (zero-padded to twice that, so the interpolation does not wrap).
    constexpr int ONSET_WINDOW = 512;
    const int n = 2 * ONSET_WINDOW;
    std::vector<double> head(x.begin(), x.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(x.size()), ONSET_WINDOW));
    std::vector<cplx> s = real_spectrum(head, n);
    std::vector<cplx> u(static_cast<size_t>(n) * UP);
    const int half = n / 2;
    for (int k = 0; k < half; ++k) u[static_cast<size_t>(k)] = s[static_cast<size_t>(k)];
    for (int k = 1; k < half; ++k) u[u.size() - static_cast<size_t>(k)] = s[static_cast<size_t>(n - k)];
    u[static_cast<size_t>(half)] = 0.5 * s[static_cast<size_t>(half)];
    u[u.size() - static_cast<size_t>(half)] = 0.5 * s[static_cast<size_t>(half)];
    std::vector<double> v = real_inverse(std::move(u));
    double peak = 0.0;
    for (double a : v) peak = std::max(peak, std::fabs(a));
    const double threshold = fraction * peak;
    for (size_t i = 0; i < v.size(); ++i) {
        const double a = std::fabs(v[i]);
        if (a >= threshold) {
            if (i == 0) return 0.0;
            const double b = std::fabs(v[i - 1]);
            const double t = (threshold - b) / (a - b);
            return (static_cast<double>(i - 1) + t) * static_cast<double>(n) / static_cast<double>(v.size());
        }
    }
    return 0.0;
}

std::vector<cplx> minimum_phase(const std::vector<double>& magnitude) {
    const size_t n = magnitude.size();
    std::vector<cplx> c(n);
    for (size_t k = 0; k < n; ++k) c[k] = std::log(std::max(magnitude[k], 1e-12));
    fft(c, true);
    for (auto& v : c) v /= static_cast<double>(n);
    // Fold the cepstrum onto its causal half: that is the log spectrum of the
    // minimum-phase response with the same magnitude.
    for (size_t i = 1; i < n / 2; ++i) {
        c[i] = 2.0 * c[i].real();
        c[n - i] = 0.0;
    }
    c[0] = c[0].real();
    c[n / 2] = c[n / 2].real();
    fft(c, false);
    for (auto& v : c) v = std::exp(v);
    return c;
}

std::vector<double> smooth_fractional_octave(const std::vector<double>& power, double fraction) {
    const int bins = static_cast<int>(power.size());
    std::vector<double> prefix(static_cast<size_t>(bins) + 1, 0.0);
    for (int k = 0; k < bins; ++k) prefix[static_cast<size_t>(k) + 1] = prefix[static_cast<size_t>(k)] + power[static_cast<size_t>(k)];
    const double ratio = std::pow(2.0, fraction / 2.0);
    std::vector<double> out(static_cast<size_t>(bins));
    for (int k = 0; k < bins; ++k) {
        int lo = static_cast<int>(std::floor(k / ratio));
        int hi = static_cast<int>(std::ceil(k * ratio));
        lo = std::max(lo, 0);
        hi = std::min(std::max(hi, k), bins - 1);
        out[static_cast<size_t>(k)] = (prefix[static_cast<size_t>(hi) + 1] - prefix[static_cast<size_t>(lo)]) / (hi - lo + 1);
    }
    return out;
}

double energy(const std::vector<double>& x) {
    double e = 0.0;
    for (double v : x) e += v * v;
    return e;
}

void fade_out(std::vector<double>& x, int end, int length) {
    for (int i = 0; i < length; ++i) {
        const double g = 0.5 * (1.0 + std::cos(PI * (i + 1) / length));
        x[static_cast<size_t>(end - length + i)] *= g;
    }
    for (size_t i = static_cast<size_t>(end); i < x.size(); ++i) x[i] = 0.0;
}

double noise_source::uniform() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // 53 random bits in (0, 1): never 0, so the logarithm below is finite.
    return (static_cast<double>(z >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

double noise_source::gaussian() {
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    const double r = std::sqrt(-2.0 * std::log(uniform()));
    const double a = 2.0 * PI * uniform();
    spare_ = r * std::sin(a);
    has_spare_ = true;
    return r * std::cos(a);
}

}  // namespace qvt
