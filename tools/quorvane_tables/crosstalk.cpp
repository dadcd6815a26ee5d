#include "crosstalk.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "hrir_set.h"
#include "table_dsp.h"
#include "table_params.h"

namespace qvt {
namespace {

int peak_tap(const std::vector<double>& x) {
    size_t best = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
    return static_cast<int>(best);
}

// Regularisation at frequency f: `beta` up to XTC_FULL_BAND_HZ, then rising
// (linearly in log frequency) to the value that allows no boost at all at
// XTC_NO_BOOST_HZ: above a few kilohertz cancellation does not survive the
// smallest head movement, and the head responses' narrow high-frequency
// notches would otherwise make the filters ring.
double beta_at(double beta, double f) {
    if (f <= XTC_FULL_BAND_HZ) return beta;
    const double unity = 0.25;  // 1 / (2 sqrt(beta)) = 1
    if (f >= XTC_NO_BOOST_HZ) return std::max(beta, unity);
    const double t = std::log(f / XTC_FULL_BAND_HZ) / std::log(XTC_NO_BOOST_HZ / XTC_FULL_BAND_HZ);
    return std::max(beta, std::exp(std::log(beta) + t * (std::log(unity) - std::log(beta))));
}

}  // namespace

crosstalk_tables make_crosstalk_tables(const hrir_set& set) {
    crosstalk_tables t;
    const size_t size = static_cast<size_t>(SPEAKER_ROWS) * SPEAKER_TAPS;
    t.span_boost_db.assign(SPEAKER_ROWS, 0.0);
    t.ltol.assign(size, 0.0);
    t.ltor.assign(size, 0.0);
    t.rtol.assign(size, 0.0);
    t.rtor.assign(size, 0.0);
    // |X| of conj(z) / (|z|^2 + beta) peaks at 1 / (2 sqrt(beta)): this beta
    // bounds every path's boost to XTC_MAX_BOOST_DB over the unit frontal gain.
    const double max_gain = std::pow(10.0, XTC_MAX_BOOST_DB / 20.0);
    const double beta = 1.0 / (4.0 * max_gain * max_gain);
    t.regularisation = beta;
    const int n = XTC_FFT;

    for (int angle = 1; angle < SPEAKER_ROWS; ++angle) {
        // Left loudspeaker at -angle (clockwise azimuth 360 - angle), right at +angle.
        std::vector<double> left_speaker[2], right_speaker[2];
        set.place(set.horizontal(360.0 - angle), left_speaker);
        set.place(set.horizontal(static_cast<double>(angle)), right_speaker);
        // Ipsilateral and contralateral paths, each the mean of its two mirror
        // images, so the filters are exactly symmetric.
        std::vector<double> ipsi(DIRECT_TAPS), contra(DIRECT_TAPS);
        for (int i = 0; i < DIRECT_TAPS; ++i) {
            ipsi[static_cast<size_t>(i)] = 0.5 * (left_speaker[0][static_cast<size_t>(i)] + right_speaker[1][static_cast<size_t>(i)]);
            contra[static_cast<size_t>(i)] = 0.5 * (left_speaker[1][static_cast<size_t>(i)] + right_speaker[0][static_cast<size_t>(i)]);
        }
        const std::vector<cplx> si = real_spectrum(ipsi, n), sc = real_spectrum(contra, n);
        auto centred = [&](int p) { return p >= n / 2 ? p - n : p; };
        // A symmetric matrix [[I, C], [C, I]] diagonalises into sum and
        // difference: invert each eigenvalue with Tikhonov regularisation.
        // Where a narrow dip would make the crossed filter ring so long that
        // its largest tap leaves the direct filter's neighbourhood, raise the
        // regularisation (lower the boost) step by step for that span.
        std::vector<double> d, c;
        double beta_span = beta;
        for (int attempt = 0;; ++attempt) {
            std::vector<cplx> direct(static_cast<size_t>(n)), crossed(static_cast<size_t>(n));
            for (int k = 0; k < n; ++k) {
                const double f = std::min(k, n - k) * static_cast<double>(OUTPUT_RATE) / n;
                const double b = beta_at(beta_span, f);
                const cplx sum = si[static_cast<size_t>(k)] + sc[static_cast<size_t>(k)];
                const cplx diff = si[static_cast<size_t>(k)] - sc[static_cast<size_t>(k)];
                const cplx inv_sum = std::conj(sum) / (std::norm(sum) + b);
                const cplx inv_diff = std::conj(diff) / (std::norm(diff) + b);
                direct[static_cast<size_t>(k)] = 0.5 * (inv_sum + inv_diff);
                crossed[static_cast<size_t>(k)] = 0.5 * (inv_sum - inv_diff);
            }
            d = real_inverse(std::move(direct));
            c = real_inverse(std::move(crossed));
            const int spread = std::abs(centred(peak_tap(d)) - centred(peak_tap(c)));
            if (spread <= XTC_MAX_PEAK_SPREAD || attempt == XTC_MAX_ATTEMPTS) break;
            beta_span *= XTC_BETA_STEP;
        }
        t.span_boost_db[static_cast<size_t>(angle)] = 20.0 * std::log10(1.0 / (2.0 * std::sqrt(beta_span)));
        // Modelling delay: rotate the (circular) responses so that the midpoint
        // of the two filters' largest taps sits at XTC_PEAK_TAP.
        const double mid = 0.5 * (centred(peak_tap(d)) + centred(peak_tap(c)));
        const int shift = static_cast<int>(std::lround(XTC_PEAK_TAP - mid));
        std::vector<double> dd(SPEAKER_TAPS), cc(SPEAKER_TAPS);
        for (int i = 0; i < SPEAKER_TAPS; ++i) {
            const int src = ((i - shift) % n + n) % n;
            dd[static_cast<size_t>(i)] = d[static_cast<size_t>(src)];
            cc[static_cast<size_t>(i)] = c[static_cast<size_t>(src)];
        }
        for (int i = 0; i < XTC_FADE_IN; ++i) {
            const double g = 0.5 * (1.0 - std::cos(PI * i / XTC_FADE_IN));
            dd[static_cast<size_t>(i)] *= g;
            cc[static_cast<size_t>(i)] *= g;
        }
        fade_out(dd, SPEAKER_TAPS, XTC_FADE_OUT);
        fade_out(cc, SPEAKER_TAPS, XTC_FADE_OUT);
        const size_t base = static_cast<size_t>(angle) * SPEAKER_TAPS;
        std::copy(dd.begin(), dd.end(), t.ltol.begin() + static_cast<std::ptrdiff_t>(base));
        std::copy(dd.begin(), dd.end(), t.rtor.begin() + static_cast<std::ptrdiff_t>(base));
        std::copy(cc.begin(), cc.end(), t.ltor.begin() + static_cast<std::ptrdiff_t>(base));
        std::copy(cc.begin(), cc.end(), t.rtol.begin() + static_cast<std::ptrdiff_t>(base));
    }
    // A half-span of 0 would put both loudspeakers in one place: it uses the
    // filters of 1 degree.
    for (std::vector<double>* table : {&t.ltol, &t.ltor, &t.rtol, &t.rtor})
        std::copy(table->begin() + SPEAKER_TAPS, table->begin() + 2 * SPEAKER_TAPS, table->begin());
    return t;
}

}  // namespace qvt
