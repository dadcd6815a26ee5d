#include "hrir_set.h"

#include <mysofa.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "table_dsp.h"
#include "table_params.h"

namespace qvt {
namespace {

std::string attribute(MYSOFA_ATTRIBUTE* list, const char* name) {
    for (MYSOFA_ATTRIBUTE* a = list; a; a = a->next)
        if (a->name && a->value && std::string(a->name) == name) return a->value;
    return "";
}

// Resamples `count` responses of `taps` samples each (one after another) in
// one call: the resampler's filter is designed once and every response is a
// channel of its own.
std::vector<std::vector<double>> resample_all(const float* data, int count, int taps, double input_rate) {
    const size_t frames = static_cast<size_t>(taps + 2 * RESAMPLE_PAD);
    const size_t channels = static_cast<size_t>(count);
    std::vector<double> in(frames * channels, 0.0);
    for (size_t c = 0; c < channels; ++c)
        for (int i = 0; i < taps; ++i)
            in[(static_cast<size_t>(RESAMPLE_PAD + i)) * channels + c] = data[c * static_cast<size_t>(taps) + static_cast<size_t>(i)];
    const size_t out_frames = static_cast<size_t>(std::ceil(static_cast<double>(frames) * OUTPUT_RATE / input_rate));
    std::vector<double> out(out_frames * channels, 0.0);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    size_t done = 0;
    soxr_error_t error = soxr_oneshot(input_rate, OUTPUT_RATE, static_cast<unsigned>(channels), in.data(), frames,
                                      nullptr, out.data(), out_frames, &done, &io, &quality, nullptr);
    if (error) throw std::runtime_error(std::string("resampling failed: ") + error);
    std::vector<std::vector<double>> result(channels, std::vector<double>(out_frames));
    for (size_t c = 0; c < channels; ++c)
        for (size_t i = 0; i < out_frames; ++i) result[c][i] = out[i * channels + c];
    return result;
}

double wrap360(double a) {
    a = std::fmod(a, 360.0);
    return a < 0.0 ? a + 360.0 : a;
}

// Rings of a measurement grid: the distinct elevations (to 0.1 degree), in
// ascending order, with how many directions each holds.
struct ring_list {
    std::vector<double> elevation;
    std::vector<int> count;

    int index_of(double e) const {
        for (size_t i = 0; i < elevation.size(); ++i)
            if (std::fabs(elevation[i] - e) < 0.05) return static_cast<int>(i);
        return -1;
    }
    // Solid angle one direction of ring i stands for: the band between the
    // midpoints to the neighbouring rings; the outer rings reach as far
    // beyond themselves as toward their neighbour (an unmeasured cap is left
    // out rather than stood for by one ring).
    double weight(double e) const {
        const size_t i = static_cast<size_t>(index_of(e));
        const size_t n = elevation.size();
        double lo, hi;
        if (n == 1) {
            lo = -90.0;
            hi = 90.0;
        } else {
            lo = i == 0 ? elevation[0] - 0.5 * (elevation[1] - elevation[0]) : 0.5 * (elevation[i - 1] + elevation[i]);
            hi = i + 1 == n ? elevation[n - 1] + 0.5 * (elevation[n - 1] - elevation[n - 2])
                            : 0.5 * (elevation[i] + elevation[i + 1]);
        }
        lo = std::max(lo, -90.0);
        hi = std::min(hi, 90.0);
        return (std::sin(hi * PI / 180.0) - std::sin(lo * PI / 180.0)) / count[i];
    }
};

double rounded_elevation(double e) { return std::round(e * 10.0) / 10.0; }

double magnitude_at(const std::vector<double>& x, double hz) {
    double re = 0.0, im = 0.0;
    const double w = 2.0 * PI * hz / OUTPUT_RATE;
    for (size_t n = 0; n < x.size(); ++n) {
        re += x[n] * std::cos(w * static_cast<double>(n));
        im -= x[n] * std::sin(w * static_cast<double>(n));
    }
    return std::hypot(re, im);
}

using sofa_handle = std::unique_ptr<MYSOFA_HRTF, void (*)(MYSOFA_HRTF*)>;

// Loads and checks a SOFA file of two receivers with spherical source
// positions, and describes it in `summary`.
sofa_handle load_sofa(const std::string& sofa_path, sofa_summary& summary) {
    int err = 0;
    sofa_handle sofa(mysofa_load(sofa_path.c_str(), &err), mysofa_free);
    if (!sofa || err != MYSOFA_OK) throw std::runtime_error("cannot read SOFA file " + sofa_path);
    if (mysofa_check(sofa.get()) != MYSOFA_OK) throw std::runtime_error("not a valid SOFA HRIR file: " + sofa_path);
    MYSOFA_HRTF* h = sofa.get();
    if (h->R != 2 || h->C != 3 || h->M == 0 || h->N == 0)
        throw std::runtime_error("expected two receivers and spherical source positions");
    if (attribute(h->SourcePosition.attributes, "Type") != "spherical")
        throw std::runtime_error("expected source positions in spherical coordinates");
    summary.database = attribute(h->attributes, "DatabaseName");
    summary.listener = attribute(h->attributes, "ListenerShortName");
    summary.measurements = static_cast<int>(h->M);
    summary.taps = static_cast<int>(h->N);
    summary.sample_rate = h->DataSamplingRate.values[0];
    summary.distance = h->SourcePosition.values[2];
    return sofa;
}

// One measured direction, resampled: its spectrum at each ear.
struct raw {
    double azimuth, elevation;
    std::vector<cplx> spectrum[2];  // WORK_FFT points of the resampled response
};

// Resamples every response to the output rate and takes its spectrum.
std::vector<raw> resampled_spectra(const MYSOFA_HRTF* h, double sample_rate) {
    std::vector<raw> raws(h->M);
    const std::vector<std::vector<double>> resampled =
        resample_all(h->DataIR.values, static_cast<int>(h->M * h->R), static_cast<int>(h->N), sample_rate);
    for (unsigned m = 0; m < h->M; ++m) {
        const float* pos = h->SourcePosition.values + 3 * m;
        raws[m].azimuth = wrap360(-pos[0]);  // SOFA azimuths grow counter-clockwise
        raws[m].elevation = rounded_elevation(pos[1]);
        for (int ear = 0; ear < 2; ++ear)
            raws[m].spectrum[ear] = real_spectrum(resampled[static_cast<size_t>(m) * 2 + static_cast<size_t>(ear)], WORK_FFT);
    }
    return raws;
}

ring_list rings_of(const std::vector<raw>& raws) {
    ring_list rings;
    for (const raw& r : raws) {
        if (rings.index_of(r.elevation) < 0)
            rings.elevation.insert(std::upper_bound(rings.elevation.begin(), rings.elevation.end(), r.elevation),
                                   r.elevation);
    }
    rings.count.assign(rings.elevation.size(), 0);
    for (const raw& r : raws) ++rings.count[static_cast<size_t>(rings.index_of(r.elevation))];
    return rings;
}

// The diffuse-field power spectrum: the mean over directions and ears, each
// direction weighted by the solid angle its point stands for, smoothed.
std::vector<double> diffuse_field_power(const std::vector<raw>& raws, const std::vector<double>& weights) {
    const int half = WORK_FFT / 2;
    std::vector<double> diffuse(static_cast<size_t>(half) + 1, 0.0);
    double weight_sum = 0.0;
    for (size_t m = 0; m < raws.size(); ++m) {
        const double w = weights[m];
        for (int ear = 0; ear < 2; ++ear)
            for (int k = 0; k <= half; ++k)
                diffuse[static_cast<size_t>(k)] += 0.5 * w * std::norm(raws[m].spectrum[ear][static_cast<size_t>(k)]);
        weight_sum += w;
    }
    for (double& v : diffuse) v /= weight_sum;
    return smooth_fractional_octave(diffuse, DFE_SMOOTHING_OCTAVES);
}

// Correction: the inverse of the smoothed diffuse-field magnitude relative
// to its 500 Hz - 2 kHz level, bounded, and held flat outside the range
// the measurement loudspeaker covers reliably. dB per bin 0..WORK_FFT/2.
std::vector<double> correction_curve_db(const std::vector<double>& smoothed) {
    const int half = WORK_FFT / 2;
    const double bin_hz = static_cast<double>(OUTPUT_RATE) / WORK_FFT;
    double reference = 0.0;
    int reference_bins = 0;
    for (int k = 0; k <= half; ++k) {
        const double f = k * bin_hz;
        if (f >= DFE_REFERENCE_LOW_HZ && f <= DFE_REFERENCE_HIGH_HZ) {
            reference += smoothed[static_cast<size_t>(k)];
            ++reference_bins;
        }
    }
    reference /= reference_bins;
    std::vector<double> correction(static_cast<size_t>(half) + 1, 0.0);
    const int low_bin = static_cast<int>(std::ceil(DFE_LOW_HOLD_HZ / bin_hz));
    const int high_bin = static_cast<int>(std::floor(DFE_HIGH_HOLD_HZ / bin_hz));
    for (int k = 0; k <= half; ++k) {
        const int kk = std::clamp(k, low_bin, high_bin);
        const double db = 10.0 * std::log10(reference / std::max(smoothed[static_cast<size_t>(kk)], 1e-30));
        correction[static_cast<size_t>(k)] = std::clamp(db, -DFE_MAX_CUT_DB, DFE_MAX_BOOST_DB);
    }
    return correction;
}

// The correction as the spectrum of a short minimum-phase filter.
std::vector<cplx> correction_filter(const std::vector<double>& correction_db) {
    const int half = WORK_FFT / 2;
    std::vector<double> magnitude(WORK_FFT);
    for (int k = 0; k <= half; ++k) {
        const double g = std::pow(10.0, correction_db[static_cast<size_t>(k)] / 20.0);
        magnitude[static_cast<size_t>(k)] = g;
        if (k > 0 && k < half) magnitude[static_cast<size_t>(WORK_FFT - k)] = g;
    }
    std::vector<double> eq = real_inverse(minimum_phase(magnitude));
    fade_out(eq, DFE_FILTER_TAPS, DFE_FILTER_TAPS / 4);
    return real_spectrum(eq, WORK_FFT);
}

// Equalises both ears of one direction, finds each ear's onset and aligns
// the response on ALIGN_TAP. Consumes the spectra.
aligned_response equalise_and_align(std::vector<cplx> spectrum[2], const std::vector<cplx>& eq_spectrum) {
    aligned_response response;
    for (int ear = 0; ear < 2; ++ear) {
        std::vector<cplx>& s = spectrum[ear];
        for (int k = 0; k < WORK_FFT; ++k) s[static_cast<size_t>(k)] *= eq_spectrum[static_cast<size_t>(k)];
        std::vector<double> x = real_inverse(std::move(s));
        x.resize(ALIGN_LENGTH);
        const double onset = onset_of(x, ONSET_FRACTION);
        std::vector<double> a = fractional_shift(x, ALIGN_TAP - onset, ALIGN_LENGTH);
        a.resize(ALIGN_LENGTH);
        response.delay[ear] = onset;
        response.aligned[ear] = std::move(a);
    }
    return response;
}

}  // namespace

aligned_response blend(const std::vector<std::pair<const aligned_response*, double>>& parts) {
    aligned_response r;
    for (int ear = 0; ear < 2; ++ear) r.aligned[ear].assign(ALIGN_LENGTH, 0.0);
    for (const auto& p : parts) {
        for (int ear = 0; ear < 2; ++ear) {
            r.delay[ear] += p.second * p.first->delay[ear];
            for (int i = 0; i < ALIGN_LENGTH; ++i)
                r.aligned[ear][static_cast<size_t>(i)] += p.second * p.first->aligned[ear][static_cast<size_t>(i)];
        }
    }
    return r;
}

hrir_set::hrir_set(const std::string& sofa_path) {
    const sofa_handle sofa = load_sofa(sofa_path, summary_);
    std::vector<raw> raws = resampled_spectra(sofa.get(), summary_.sample_rate);
    const ring_list rings = rings_of(raws);
    ring_elevations_ = rings.elevation;
    // The solid angle each direction stands for, in measurement order.
    std::vector<double> weights(raws.size());
    for (size_t m = 0; m < raws.size(); ++m) weights[m] = rings.weight(raws[m].elevation);

    correction_db_ = correction_curve_db(diffuse_field_power(raws, weights));
    const std::vector<cplx> eq_spectrum = correction_filter(correction_db_);
    measurements_.resize(raws.size());
    for (size_t m = 0; m < raws.size(); ++m) {
        measurements_[m].azimuth = raws[m].azimuth;
        measurements_[m].elevation = raws[m].elevation;
        measurements_[m].response = equalise_and_align(raws[m].spectrum, eq_spectrum);
    }

    bottom_ = pole(ring_elevations_.front());
    top_ = pole(ring_elevations_.back());
    normalise();
    diffuse_energy_ = placed_diffuse_energy(weights);
}

void hrir_set::normalise() {
    // Remove the common bulk delay, then scale so that a frontal source has
    // unit gain at 1 kHz at each ear (power mean of the two ears).
    double earliest = 1e9;
    for (const measurement& m : measurements_)
        earliest = std::min({earliest, m.response.delay[0], m.response.delay[1]});
    advance_ = earliest - FIRST_ONSET_TAP;
    gain_ = 1.0;
    std::vector<double> front[2];
    place(grid(3, 0), front);
    const double l = magnitude_at(front[0], NORMALISE_HZ), r = magnitude_at(front[1], NORMALISE_HZ);
    gain_ = 1.0 / std::sqrt(0.5 * (l * l + r * r));
}

double hrir_set::placed_diffuse_energy(const std::vector<double>& weights) const {
    double e = 0.0;
    double weight_sum = 0.0;
    for (size_t i = 0; i < measurements_.size(); ++i) {
        const measurement& m = measurements_[i];
        const double w = weights[i];
        // A delay does not change a response's energy: the aligned shapes
        // stand for the placed ones (up to the short fade at their end).
        e += w * 0.5 * gain_ * gain_ * (energy(m.response.aligned[0]) + energy(m.response.aligned[1]));
        weight_sum += w;
    }
    return e / weight_sum;
}

double hrir_set::correction_db(double hz) const {
    const int k = std::clamp(static_cast<int>(std::lround(hz * WORK_FFT / OUTPUT_RATE)), 0, WORK_FFT / 2);
    return correction_db_[static_cast<size_t>(k)];
}

aligned_response hrir_set::ring(double elevation, double azimuth) const {
    std::vector<const measurement*> members;
    for (const measurement& m : measurements_)
        if (std::fabs(m.elevation - elevation) < 0.05) members.push_back(&m);
    if (members.empty())
        throw std::runtime_error("the SOFA file has no ring at elevation " + std::to_string(elevation));
    if (members.size() == 1) return members[0]->response;
    azimuth = wrap360(azimuth);
    // Nearest measured azimuth on either side, going round the ring.
    const measurement* below = nullptr;
    const measurement* above = nullptr;
    double gap_below = 1e9, gap_above = 1e9;
    for (const measurement* m : members) {
        const double up = wrap360(m->azimuth - azimuth);
        const double down = wrap360(azimuth - m->azimuth);
        if (down < gap_below) { gap_below = down; below = m; }
        if (up < gap_above) { gap_above = up; above = m; }
    }
    if (gap_below < 1e-6) return below->response;
    const double w_below = gap_above / (gap_below + gap_above);
    return blend({{&below->response, w_below}, {&above->response, 1.0 - w_below}});
}

aligned_response hrir_set::pole(double ring_elevation) const {
    std::vector<const measurement*> members;
    for (const measurement& m : measurements_)
        if (std::fabs(m.elevation - ring_elevation) < 0.05) members.push_back(&m);
    // A single measurement straight above or below is the pole itself.
    if (members.size() == 1 && std::fabs(std::fabs(ring_elevation) - 90.0) < 0.05) return members[0]->response;
    // Otherwise the ring's power spectra averaged over all its directions and
    // both ears, as a minimum-phase response at the ring's mean delay: the
    // same for both ears and every azimuth, as a pole must be.
    std::vector<double> power(WORK_FFT, 0.0);
    double delay_sum = 0.0;
    for (const measurement* m : members) {
        for (int ear = 0; ear < 2; ++ear) {
            const std::vector<cplx> s = real_spectrum(m->response.aligned[ear], WORK_FFT);
            for (int k = 0; k < WORK_FFT; ++k) power[static_cast<size_t>(k)] += std::norm(s[static_cast<size_t>(k)]);
            delay_sum += m->response.delay[ear];
        }
    }
    const double count = 2.0 * static_cast<double>(members.size());
    for (double& p : power) p = std::sqrt(p / count);
    std::vector<double> x = real_inverse(minimum_phase(power));
    x.resize(ALIGN_LENGTH);
    x = fractional_shift(x, ALIGN_TAP - onset_of(x, ONSET_FRACTION), ALIGN_LENGTH);
    aligned_response r;
    for (int ear = 0; ear < 2; ++ear) {
        r.delay[ear] = delay_sum / count;
        r.aligned[ear] = x;
    }
    return r;
}

aligned_response hrir_set::direction(double elevation, double azimuth) const {
    if (elevation <= -89.95) return bottom_;
    if (elevation >= 89.95) return top_;
    const double lowest = ring_elevations_.front(), highest = ring_elevations_.back();
    // Below the lowest or above the highest ring: blend toward the pole,
    // linearly in elevation, onset-aligned.
    if (elevation < lowest - 0.05) {
        const aligned_response r = ring(lowest, azimuth);
        const double w = (elevation + 90.0) / (lowest + 90.0);
        return blend({{&r, w}, {&bottom_, 1.0 - w}});
    }
    if (elevation > highest + 0.05) {
        const aligned_response r = ring(highest, azimuth);
        const double w = (90.0 - elevation) / (90.0 - highest);
        return blend({{&r, w}, {&top_, 1.0 - w}});
    }
    // Between two rings: each interpolated in azimuth, then in elevation.
    size_t above = 0;
    while (ring_elevations_[above] < elevation - 0.05) ++above;
    if (std::fabs(ring_elevations_[above] - elevation) < 0.05) return ring(ring_elevations_[above], azimuth);
    const double e0 = ring_elevations_[above - 1], e1 = ring_elevations_[above];
    const aligned_response r0 = ring(e0, azimuth), r1 = ring(e1, azimuth);
    const double w0 = (e1 - elevation) / (e1 - e0);
    return blend({{&r0, w0}, {&r1, 1.0 - w0}});
}

std::string hrir_set::describe(double elevation) const {
    std::ostringstream s;
    const double lowest = ring_elevations_.front(), highest = ring_elevations_.back();
    auto pole_text = [&](double ring_elevation) {
        std::ostringstream t;
        if (std::fabs(std::fabs(ring_elevation) - 90.0) < 0.05)
            t << "the measurement at " << ring_elevation;
        else
            t << "synthesised: power spectra of the " << ring_elevation
              << " ring averaged over all its directions and both ears, minimum phase at the ring's mean onset delay,"
              << " identical for both ears";
        return t.str();
    };
    if (elevation <= -89.95) s << pole_text(lowest) << ", the same for all 24 steps";
    else if (elevation >= 89.95) s << pole_text(highest) << ", the same for all 24 steps";
    else if (elevation < lowest - 0.05)
        s << "synthesised: onset-aligned blend " << (elevation + 90.0) / (lowest + 90.0) << " x ring " << lowest
          << " (same azimuth) + " << 1.0 - (elevation + 90.0) / (lowest + 90.0) << " x elevation -90";
    else if (elevation > highest + 0.05)
        s << "synthesised: onset-aligned blend " << (90.0 - elevation) / (90.0 - highest) << " x ring " << highest
          << " (same azimuth) + " << 1.0 - (90.0 - elevation) / (90.0 - highest) << " x elevation 90";
    else {
        size_t above = 0;
        while (ring_elevations_[above] < elevation - 0.05) ++above;
        if (std::fabs(ring_elevations_[above] - elevation) < 0.05) s << "measured ring";
        else s << "onset-aligned blend of rings " << ring_elevations_[above - 1] << " and " << ring_elevations_[above];
    }
    return s.str();
}

aligned_response hrir_set::grid(int elevation_row, int azimuth_step) const {
    return direction(-90.0 + 30.0 * elevation_row, 15.0 * azimuth_step);
}

aligned_response hrir_set::horizontal(double azimuth) const { return ring(0.0, azimuth); }

void hrir_set::place(const aligned_response& r, std::vector<double> out[2]) const {
    for (int ear = 0; ear < 2; ++ear) {
        std::vector<double> x = fractional_shift(r.aligned[ear], r.delay[ear] - advance_ - ALIGN_TAP, ALIGN_LENGTH);
        x.resize(DIRECT_TAPS);
        fade_out(x, DIRECT_TAPS, DIRECT_FADE);
        for (double& v : x) v *= gain_;
        out[ear] = std::move(x);
    }
}

}  // namespace qvt
