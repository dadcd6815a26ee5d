// Checks on the built-in (generated) tables: shapes, the direction and
// distance conventions the renderer relies on, the cross-talk filters'
// delay window and symmetry, and the equaliser's target values.
#include "data/quorvane_builtin_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "data/quorvane_tables.h"

namespace {

// The head-response tables are laid out as levels of 7 elevation rows by 24 azimuth steps, so one
// step is 360 / 24 = 15 degrees and each level spans 7 * 24 = 168 rows.
constexpr int AZIMUTH_STEPS = 24;
constexpr int ELEVATION_ROWS = 7;
constexpr int ROWS_PER_LEVEL = 168;
// Taps that hold the direct sound; the direction tests measure only this part so that
// reverberation does not blur the ear balance.
constexpr int DIRECT_TAPS = 512;
constexpr double RATE = 48000.0;

// Flattens level, elevation and azimuth into a table row; for example level 1, row 3, step 6 gives
// 168 + 72 + 6 = 246.
int hrir_row(int level, int elevation_row, int azimuth_step) {
    return level * ROWS_PER_LEVEL + elevation_row * AZIMUTH_STEPS + azimuth_step;
}

// Returns the start of one row of a row-major table; the size_t products keep row * columns from
// overflowing int on the long tables.
const float* row_of(quorvane_table_id id, int row) {
    const quorvane_table t = quorvane_builtin_table(id);
    return t.values + static_cast<size_t>(row) * static_cast<size_t>(t.columns);
}

// Sum of squares over taps [begin, end), kept in double so thousands of small taps add up without
// float rounding.
double energy(const float* x, int begin, int end) {
    double e = 0.0;
    for (int i = begin; i < end; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

// Converts a power ratio to decibels: a ratio of 4 gives about 6.02 dB, a ratio of 1 gives 0.
double db(double power_ratio) { return 10.0 * std::log10(power_ratio); }

// Index of the largest magnitude; the strict comparison keeps the earliest tap on ties, and n of 0
// or 1 gives 0.
int largest_tap(const float* x, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
    return best;
}

// First tap whose magnitude reaches `threshold`.
int first_above(const float* x, int n, double threshold) {
    for (int i = 0; i < n; ++i)
        if (std::fabs(x[i]) >= threshold) return i;
    // No tap reaches the threshold; the onset test rejects this through its greater-than-zero
    // assertion.
    return -1;
}

// Both ears' responses for one direction, one row taken from each of the left and right tables.
struct ears {
    const float* left;
    const float* right;
};

ears hrir(int level, int elevation_row, int azimuth_step) {
    const int r = hrir_row(level, elevation_row, azimuth_step);
    return {row_of(quorvane_table_id::j_l_irs, r), row_of(quorvane_table_id::j_r_irs, r)};
}

}  // namespace

TEST(BuiltinTables, HaveTheDeclaredShapesAndFiniteValues) {
    struct shape {
        quorvane_table_id id;
        int rows, columns;
    };
    const shape shapes[] = {
        {quorvane_table_id::j_l_irs, QVN_HRIR_ROWS, QVN_HRIR_TAPS},
        {quorvane_table_id::j_r_irs, QVN_HRIR_ROWS, QVN_HRIR_TAPS},
        {quorvane_table_id::ltol_speaker_irs, QVN_SPEAKER_ROWS, QVN_SPEAKER_TAPS},
        {quorvane_table_id::ltor_speaker_irs, QVN_SPEAKER_ROWS, QVN_SPEAKER_TAPS},
        {quorvane_table_id::rtol_speaker_irs, QVN_SPEAKER_ROWS, QVN_SPEAKER_TAPS},
        {quorvane_table_id::rtor_speaker_irs, QVN_SPEAKER_ROWS, QVN_SPEAKER_TAPS},
        {quorvane_table_id::target_values, 1, QVN_TARGET_VALUES},
    };
    for (const shape& s : shapes) {
        // Tags each failure with the table's numeric id, since the loop checks several tables with
        // the same assertions.
        SCOPED_TRACE(static_cast<int>(s.id));
        const quorvane_table t = quorvane_builtin_table(s.id);
        ASSERT_NE(t.values, nullptr);
        EXPECT_EQ(t.rows, s.rows);
        EXPECT_EQ(t.columns, s.columns);
        const size_t n = static_cast<size_t>(t.rows) * static_cast<size_t>(t.columns);
        EXPECT_TRUE(std::all_of(t.values, t.values + n, [](float v) { return std::isfinite(v); }));
    }
    // The count id is one past the last table and must yield no data.
    EXPECT_EQ(quorvane_builtin_table(quorvane_table_id::count).values, nullptr);
}

TEST(BuiltinTables, AnOverrideReplacesTheEmbeddedTableUntilCleared) {
    const std::vector<float> flat(QVN_TARGET_VALUES, -40.0f);
    // The override is checked by pointer identity, so the lookup must hand back the caller's
    // buffer, not a copy; it is cleared before `flat` is destroyed.
    quorvane_set_table_override(quorvane_table_id::target_values, flat.data(), 1, QVN_TARGET_VALUES);
    EXPECT_EQ(quorvane_get_table(quorvane_table_id::target_values).values, flat.data());
    quorvane_set_table_override(quorvane_table_id::target_values, nullptr, 0, 0);
    EXPECT_EQ(quorvane_get_table(quorvane_table_id::target_values).values,
              quorvane_builtin_table(quorvane_table_id::target_values).values);
}

TEST(HrirTables, LateralSourcesFavourTheNearEarAndMirrorEachOther) {
    // Step 6 is 90 degrees to the right, step 18 to the left.
    const ears right = hrir(1, 3, 6);
    const ears left = hrir(1, 3, 18);
    // Near-ear to far-ear energy ratio; at least 6 dB means the near ear gets about four times the
    // energy.
    const double right_gain = db(energy(right.right, 0, DIRECT_TAPS) / energy(right.left, 0, DIRECT_TAPS));
    const double left_gain = db(energy(left.left, 0, DIRECT_TAPS) / energy(left.right, 0, DIRECT_TAPS));
    EXPECT_GE(right_gain, 6.0);
    // The left source must mirror the right one to within half a decibel.
    EXPECT_NEAR(left_gain, right_gain, 0.5);
}

TEST(HrirTables, FrontalSourceIsBalancedAndHasUnitGainAtOneKilohertz) {
    const ears front = hrir(1, 3, 0);
    // Straight ahead both ears must receive equal energy, within 0.5 dB.
    EXPECT_NEAR(db(energy(front.left, 0, DIRECT_TAPS) / energy(front.right, 0, DIRECT_TAPS)), 0.0, 0.5);
    for (const float* ear : {front.left, front.right}) {
        double re = 0.0, im = 0.0;
        for (int n = 0; n < DIRECT_TAPS; ++n) {
            // Single-bin discrete Fourier transform at 1 kHz; 20 log10 of its magnitude is the
            // amplitude gain, required within 1 dB of unity.
            re += ear[n] * std::cos(2.0 * M_PI * 1000.0 * n / RATE);
            im -= ear[n] * std::sin(2.0 * M_PI * 1000.0 * n / RATE);
        }
        EXPECT_NEAR(20.0 * std::log10(std::hypot(re, im)), 0.0, 1.0);
    }
}

TEST(HrirTables, InterauralDelayAtNinetyDegreesIsHalfToEightTenthsOfAMillisecond) {
    // Lag of the cross-correlation maximum between the two ears.
    const ears right = hrir(1, 3, 6);
    double best = -1e30;
    int best_lag = 0;
    // Searching plus or minus 64 samples covers about 1.33 ms at 48 kHz, beyond the 0.8 ms upper
    // bound.
    for (int lag = -64; lag <= 64; ++lag) {
        double c = 0.0;
        for (int n = 0; n < DIRECT_TAPS; ++n) {
            const int m = n + lag;
            // Correlates the right ear at n with the left ear at n + lag, so a peak at a positive
            // lag means the left ear is a delayed copy.
            if (m >= 0 && m < DIRECT_TAPS) c += static_cast<double>(right.right[n]) * right.left[m];
        }
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    const double ms = best_lag / RATE * 1000.0;  // positive: the left ear hears it later
    // At 48 kHz the accepted window is lags 24 to 38 samples.
    EXPECT_GE(ms, 0.5);
    EXPECT_LE(ms, 0.8);
}

TEST(HrirTables, ZenithAndNadirRowsAreOneResponseWithinEachLevel) {
    for (int level = 0; level < 4; ++level) {
        // Rows 0 and 6 point straight up and down, where azimuth has no meaning, so all 24 steps
        // must be byte-identical.
        for (int elevation_row : {0, ELEVATION_ROWS - 1}) {
            const ears first = hrir(level, elevation_row, 0);
            for (int step = 1; step < AZIMUTH_STEPS; ++step) {
                const ears other = hrir(level, elevation_row, step);
                EXPECT_EQ(std::memcmp(first.left, other.left, QVN_HRIR_TAPS * sizeof(float)), 0)
                    << "level " << level << " elevation row " << elevation_row << " step " << step;
                EXPECT_EQ(std::memcmp(first.right, other.right, QVN_HRIR_TAPS * sizeof(float)), 0)
                    << "level " << level << " elevation row " << elevation_row << " step " << step;
            }
        }
    }
}

TEST(HrirTables, DirectSoundStartsAtTheSameTapInEveryLevel) {
    // Onset: the first tap reaching a fifth of the dry (level 1) peak. The
    // direct sound fits in the first 512 taps and the dry rows end there.
    for (int r = 0; r < ROWS_PER_LEVEL; ++r) {
        for (quorvane_table_id id : {quorvane_table_id::j_l_irs, quorvane_table_id::j_r_irs}) {
            // Level 1 is the dry reference: it must be silent from tap 512 on, and its onset
            // threshold is a fifth of its own peak.
            const float* dry = row_of(id, ROWS_PER_LEVEL + r);
            EXPECT_EQ(energy(dry, DIRECT_TAPS, QVN_HRIR_TAPS), 0.0) << "row " << r;
            const int peak = largest_tap(dry, DIRECT_TAPS);
            const double threshold = 0.2 * std::fabs(dry[peak]);
            const int onset = first_above(dry, DIRECT_TAPS, threshold);
            // Rejects both a missing onset (-1) and an onset at tap 0, which would leave no
            // lead-in before the direct sound.
            ASSERT_GT(onset, 0) << "row " << r;
            for (int level : {0, 2, 3}) {
                const float* x = row_of(id, level * ROWS_PER_LEVEL + r);
                EXPECT_EQ(first_above(x, DIRECT_TAPS, threshold), onset) << "row " << r << " level " << level;
                // Same level too (reflections may add a trace of their own onset).
                EXPECT_NEAR(x[peak], dry[peak], 0.05 * std::fabs(dry[peak])) << "row " << r << " level " << level;
            }
        }
    }
}

TEST(HrirTables, FartherLevelsCarryMoreReverberationThatEndsBeforeTheLastTap) {
    // 0.020 * 48000 = 960 samples; energy after this point is counted as reverberation.
    const int after_20ms = static_cast<int>(0.020 * RATE);
    // Every seventh row samples 24 of the 168 directions.
    for (int r = 0; r < ROWS_PER_LEVEL; r += 7) {
        for (quorvane_table_id id : {quorvane_table_id::j_l_irs, quorvane_table_id::j_r_irs}) {
            double late[4];
            for (int level = 0; level < 4; ++level)
                late[level] = energy(row_of(id, level * ROWS_PER_LEVEL + r), after_20ms, QVN_HRIR_TAPS);
            // Late energy must grow with level from 1 to 2 to 3.
            EXPECT_GT(late[2], late[1]) << "row " << r;
            EXPECT_GT(late[3], late[2]) << "row " << r;
            for (int level : {2, 3})
                EXPECT_EQ(row_of(id, level * ROWS_PER_LEVEL + r)[QVN_HRIR_TAPS - 1], 0.0f) << "row " << r;
        }
    }
}

TEST(HrirTables, ReverberantTailIsPartlyCoherentBetweenTheEars) {
    // A diffuse field at two ears is neither identical nor independent.
    const ears far = hrir(3, 3, 0);
    // Samples 2880 to 6720, the 60 to 140 ms stretch of the farthest level's tail.
    const int begin = static_cast<int>(0.060 * RATE), end = static_cast<int>(0.140 * RATE);
    double lr = 0.0;
    for (int n = begin; n < end; ++n) lr += static_cast<double>(far.left[n]) * far.right[n];
    // Normalised zero-lag correlation, from -1 to 1; its magnitude must lie strictly between 0.01
    // and 0.8.
    const double coherence = lr / std::sqrt(energy(far.left, begin, end) * energy(far.right, begin, end));
    EXPECT_GT(std::fabs(coherence), 0.01);
    EXPECT_LT(std::fabs(coherence), 0.8);
}

TEST(CrossTalkTables, LargestTapsLieInTheDelayWindow) {
    for (quorvane_table_id id : {quorvane_table_id::ltol_speaker_irs, quorvane_table_id::ltor_speaker_irs,
                                 quorvane_table_id::rtol_speaker_irs, quorvane_table_id::rtor_speaker_irs}) {
        for (int angle = 0; angle < QVN_SPEAKER_ROWS; ++angle) {
            const int peak = largest_tap(row_of(id, angle), QVN_SPEAKER_TAPS);
            // The peak must fall in taps 972 to 1016 for every table and every row.
            EXPECT_GE(peak, 972) << "table " << static_cast<int>(id) << " angle " << angle;
            EXPECT_LE(peak, 1016) << "table " << static_cast<int>(id) << " angle " << angle;
        }
    }
}

TEST(CrossTalkTables, AreSymmetricAndRepeatOneDegreeAtZero) {
    const size_t bytes = QVN_SPEAKER_TAPS * sizeof(float);
    for (int angle = 0; angle < QVN_SPEAKER_ROWS; ++angle) {
        // Left-to-left must equal right-to-right and left-to-right must equal right-to-left, byte
        // for byte, in every row.
        EXPECT_EQ(std::memcmp(row_of(quorvane_table_id::ltol_speaker_irs, angle),
                              row_of(quorvane_table_id::rtor_speaker_irs, angle), bytes), 0) << angle;
        EXPECT_EQ(std::memcmp(row_of(quorvane_table_id::ltor_speaker_irs, angle),
                              row_of(quorvane_table_id::rtol_speaker_irs, angle), bytes), 0) << angle;
    }
    for (quorvane_table_id id : {quorvane_table_id::ltol_speaker_irs, quorvane_table_id::ltor_speaker_irs,
                                 quorvane_table_id::rtol_speaker_irs, quorvane_table_id::rtor_speaker_irs})
        EXPECT_EQ(std::memcmp(row_of(id, 0), row_of(id, 1), bytes), 0) << static_cast<int>(id);
    // The filters differ from one span to the next.
    EXPECT_NE(std::memcmp(row_of(quorvane_table_id::ltol_speaker_irs, 10),
                          row_of(quorvane_table_id::ltol_speaker_irs, 30), bytes), 0);
}

TEST(CrossTalkTables, CancelTheCrossedPathsOfTheHeadResponses) {
    // Loudspeakers at -30 and +30 degrees are steps 22 and 2 of the
    // horizontal plane. Left input reaches the left ear through
    // I * ltol + C * ltor and the right ear through C * ltol + I * ltor.
    auto dft = [](const float* x, int n, double hz) {
        std::complex<double> sum = 0.0;
        for (int i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * std::polar(1.0, -2.0 * M_PI * hz * i / RATE);
        return sum;
    };
    // Step 22 is 330 degrees, the left loudspeaker; row 30 of the cross-talk tables matches the
    // plus or minus 30 degree span.
    const ears left_speaker = hrir(1, 3, 22);
    const float* ltol = row_of(quorvane_table_id::ltol_speaker_irs, 30);
    const float* ltor = row_of(quorvane_table_id::ltor_speaker_irs, 30);
    for (double hz : {500.0, 1000.0, 2000.0, 4000.0}) {
        const std::complex<double> ipsi = dft(left_speaker.left, DIRECT_TAPS, hz);
        const std::complex<double> contra = dft(left_speaker.right, DIRECT_TAPS, hz);
        const std::complex<double> xl = dft(ltol, QVN_SPEAKER_TAPS, hz), xr = dft(ltor, QVN_SPEAKER_TAPS, hz);
        // By the left-right symmetry of the tables and the head, wanted is the response at the
        // left ear and leaked is the one at the right ear.
        const double wanted = std::abs(ipsi * xl + contra * xr);
        const double leaked = std::abs(contra * xl + ipsi * xr);
        EXPECT_NEAR(20.0 * std::log10(wanted), 0.0, 1.0) << hz << " Hz";
        // The leak must stay at least 15 dB below the wanted path at each tested frequency.
        EXPECT_LT(20.0 * std::log10(leaked / wanted), -15.0) << hz << " Hz";
    }
}

TEST(TargetCurve, HoldsTheReferenceSpeechLevels) {
    const float* t = quorvane_builtin_table(quorvane_table_id::target_values).values;
    struct point {
        int bin;
        double db;
    };
    const point points[] = {{0, -42.48}, {5, -23.84}, {42, -36.3}, {100, -49.2},
                            {200, -55.2}, {512, -62.0}, {700, -73.6}, {1020, -78.94}};
    // Values are in decibels; each listed bin must match within 0.1 dB.
    for (const point& p : points) EXPECT_NEAR(t[p.bin], p.db, 0.1) << "bin " << p.bin;
    // The curve's maximum must be bin 5, counting all bins.
    EXPECT_EQ(std::max_element(t, t + QVN_TARGET_VALUES) - t, 5);
    // min_element returns the first minimum, so an equal value before bin 1020 would fail this
    // check.
    EXPECT_EQ(std::min_element(t + 900, t + QVN_TARGET_VALUES) - t, 1020);
    // From bin 900 on, the curve must stay within a band about 0.22 dB wide.
    for (int k = 900; k < QVN_TARGET_VALUES; ++k) {
        EXPECT_GE(t[k], -78.94 - 0.01) << "bin " << k;
        EXPECT_LE(t[k], -78.72 + 0.01) << "bin " << k;
    }
}
