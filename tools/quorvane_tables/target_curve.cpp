#include "target_curve.h"

#include <cmath>
#include <sstream>

#include "table_dsp.h"
#include "table_params.h"

namespace qvt {
namespace {

// Speech spectrum level (dB re 20 uPa per Hz) of the standard speech
// spectrum at normal vocal effort, ANSI S3.5-1997 (Speech Intelligibility
// Index), one-third-octave centres 160 Hz .. 8 kHz.
constexpr double LTASS_HZ[] = {160, 200, 250, 315, 400, 500, 630, 800, 1000, 1250,
                               1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000};
constexpr double LTASS_DB[] = {32.41, 34.48, 34.75, 33.98, 34.59, 34.27, 32.06, 28.30, 25.01, 23.00,
                               20.15, 17.32, 13.18, 11.55, 9.33, 5.31, 2.59, 1.13};
constexpr int LTASS_POINTS = sizeof(LTASS_HZ) / sizeof(LTASS_HZ[0]);

// Levels the curve must hold (bin, dB): the DC value, the peak of the voice's
// fundamental region, then the falling speech spectrum.
constexpr int DC_BIN = 0;
constexpr double DC_DB = -42.48;
constexpr int PEAK_BIN = 5;
constexpr double PEAK_DB = -23.84;
constexpr int FIT_BINS[] = {42, 100, 200, 512, 700};
constexpr double FIT_DB[] = {-36.3, -49.2, -55.2, -62.0, -73.6};
constexpr int FIT_POINTS = sizeof(FIT_BINS) / sizeof(FIT_BINS[0]);
// Above the speech band: the recording chain's roll-off into a floor that
// lies between FLOOR_TOP_DB and FLOOR_BOTTOM_DB, lowest at FLOOR_MIN_BIN.
constexpr int FLOOR_START_BIN = 900;
constexpr int FLOOR_MIN_BIN = 1020;
constexpr double FLOOR_TOP_DB = -78.72;
constexpr double FLOOR_BOTTOM_DB = -78.94;

constexpr double BIN_HZ = 48000.0 / 2048.0;

// The literature spectrum at any frequency: linear in log frequency between
// its points, continued above 8 kHz with its top slope.
double ltass_db(double hz) {
    if (hz <= LTASS_HZ[0]) return LTASS_DB[0];
    for (int i = 1; i < LTASS_POINTS; ++i) {
        if (hz <= LTASS_HZ[i]) {
            const double t = std::log(hz / LTASS_HZ[i - 1]) / std::log(LTASS_HZ[i] / LTASS_HZ[i - 1]);
            return LTASS_DB[i - 1] + t * (LTASS_DB[i] - LTASS_DB[i - 1]);
        }
    }
    const int last = LTASS_POINTS - 1;
    const double slope = (LTASS_DB[last] - LTASS_DB[last - 1]) / std::log(LTASS_HZ[last] / LTASS_HZ[last - 1]);
    return LTASS_DB[last] + slope * std::log(hz / LTASS_HZ[last]);
}

}  // namespace

std::vector<double> make_target_curve() {
    std::vector<double> v(TARGET_BINS, 0.0);
    v[DC_BIN] = DC_DB;
    // Rise from DC to the peak and fall to the first fitted bin, both as half
    // cosines (the equaliser redraws these bins from the talker's pitch).
    for (int k = 1; k <= PEAK_BIN; ++k)
        v[static_cast<size_t>(k)] = DC_DB + (PEAK_DB - DC_DB) * 0.5 * (1.0 - std::cos(PI * k / PEAK_BIN));
    for (int k = PEAK_BIN + 1; k < FIT_BINS[0]; ++k) {
        const double t = std::log(static_cast<double>(k) / PEAK_BIN) / std::log(static_cast<double>(FIT_BINS[0]) / PEAK_BIN);
        v[static_cast<size_t>(k)] = PEAK_DB + (FIT_DB[0] - PEAK_DB) * 0.5 * (1.0 - std::cos(PI * t));
    }
    // The speech band: the literature shape plus a correction that is linear
    // in log frequency between the fitted bins and exact on them.
    for (int i = 0; i + 1 < FIT_POINTS; ++i) {
        const int b0 = FIT_BINS[i], b1 = FIT_BINS[i + 1];
        const double r0 = FIT_DB[i] - ltass_db(b0 * BIN_HZ), r1 = FIT_DB[i + 1] - ltass_db(b1 * BIN_HZ);
        for (int k = b0; k <= b1; ++k) {
            const double t = std::log(static_cast<double>(k) / b0) / std::log(static_cast<double>(b1) / b0);
            v[static_cast<size_t>(k)] = ltass_db(k * BIN_HZ) + r0 + t * (r1 - r0);
        }
    }
    const int last_fit = FIT_BINS[FIT_POINTS - 1];
    const double last_db = FIT_DB[FIT_POINTS - 1];
    for (int k = last_fit + 1; k < FLOOR_START_BIN; ++k) {
        const double t = static_cast<double>(k - last_fit) / (FLOOR_START_BIN - last_fit);
        v[static_cast<size_t>(k)] = last_db + (FLOOR_TOP_DB - last_db) * 0.5 * (1.0 - std::cos(PI * t));
    }
    const double span = FLOOR_MIN_BIN - FLOOR_START_BIN;
    for (int k = FLOOR_START_BIN; k < TARGET_BINS; ++k) {
        const double x = (k - FLOOR_MIN_BIN) / span;
        v[static_cast<size_t>(k)] = FLOOR_TOP_DB + (FLOOR_BOTTOM_DB - FLOOR_TOP_DB) * (1.0 - x * x);
    }
    return v;
}

std::string target_curve_description() {
    std::ostringstream s;
    s << "target_values: speech band (bins 42..700) shaped after the standard speech spectrum of\n"
      << "  ANSI S3.5-1997 (normal vocal effort, spectrum levels 160 Hz..8 kHz, linear in log frequency,\n"
      << "  continued above 8 kHz with its 6.3-8 kHz slope), offset by a correction linear in log frequency\n"
      << "  that passes exactly through bin:dB";
    for (int i = 0; i < FIT_POINTS; ++i) s << ' ' << FIT_BINS[i] << ':' << FIT_DB[i];
    s << "\n  bin 0 = " << DC_DB << ", half-cosine rise to the peak bin " << PEAK_BIN << " = " << PEAK_DB
      << ", half-cosine fall (log frequency) to bin " << FIT_BINS[0] << "\n"
      << "  bins " << FIT_BINS[FIT_POINTS - 1] << ".." << FLOOR_START_BIN << ": half-cosine roll-off into the floor;"
      << " bins " << FLOOR_START_BIN << "..1023: parabolic floor between " << FLOOR_TOP_DB << " and " << FLOOR_BOTTOM_DB
      << " dB, lowest at bin " << FLOOR_MIN_BIN << "\n";
    return s.str();
}

}  // namespace qvt
