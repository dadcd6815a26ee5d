/*
 * Checks the biquad designer against fixed coefficients, against its magnitude at DC, centre and
 * Nyquist for each filter type, against a hand-swapped filter when edited mid-stream, and against
 * parameters it must refuse. response_dB reads only the stored coefficients, so these checks test
 * the design rather than the processing.
 */
#include "effects/quorvane_biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "engine/quorvane_exception.h"

namespace {

constexpr float RATE = 48000.0f;

// Magnitude response in dB of the stored design at freq Hz, evaluated
// directly from the coefficients in double precision.
double response_dB(const quorvane_filter& f, double freq) {
    // This is z^-1 on the unit circle: at 0 Hz it is 1, and at RATE/2 it is -1, so the sums become
    // plain or alternating sums of the coefficients.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * freq / RATE);
    std::complex<double> num = 0.0, den = 0.0, zk = 1.0;
    for (int k = 0; k < f.get_number_coefficients(); ++k) {
        num += static_cast<double>(f.get_b_coefficients()[k]) * zk;
        // a[0] is taken as 1 whatever is stored, so the response assumes a normalised design.
        den += (k == 0 ? 1.0 : static_cast<double>(f.get_a_coefficients()[k])) * zk;
        zk *= z1;
    }
    // An exact zero in the numerator gives log10(0) = -infinity, which still passes the below -60
    // dB check.
    return 20.0 * std::log10(std::abs(num / den));
}

}  // namespace

TEST(quorvane_biquad, low_pass_at_a_quarter_of_the_rate_has_the_textbook_coefficients) {
    // 12000 Hz is half of Nyquist with Q near 1/sqrt(2), the second-order Butterworth case. At DC
    // the coefficient sums are both 1.17157, so the gain is 0 dB.
    quorvane_biquad f(quorvane_biquad::LOW_PASS, 0.0f, RATE / 4.0f, RATE, 0.7071f);
    const float* a = f.get_a_coefficients();
    const float* b = f.get_b_coefficients();
    // Expected values from python3 -c "import scipy.signal as s; print(s.butter(2, 0.5))"
    // (Debian's python3-scipy): b = 0.29289322 0.58578644 0.29289322, a = 1 0 0.17157288.
    EXPECT_NEAR(b[0], 0.2929f, 1e-4f);
    EXPECT_NEAR(b[1], 0.5858f, 1e-4f);
    EXPECT_NEAR(b[2], 0.2929f, 1e-4f);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_NEAR(a[1], 0.0f, 1e-6f);
    EXPECT_NEAR(a[2], 0.1716f, 1e-4f);
}

TEST(quorvane_biquad, every_design_has_its_gain_at_dc_centre_and_nyquist) {
    // NONE is only ever copied from the table, so the exact == comparison below cannot miss it.
    constexpr double NONE = -1000.0;  // a zero of the response: below -60 dB
    struct design_case {
        int type;
        float gain_dB, Q;
        double at_dc, at_centre, at_nyquist;
    };
    const design_case cases[] = {
        {quorvane_biquad::LOW_PASS, 0.0f, 0.7071f, 0.0, -3.0103, NONE},
        {quorvane_biquad::HIGH_PASS, 0.0f, 0.7071f, NONE, -3.0103, 0.0},
        {quorvane_biquad::BAND_PASS, 0.0f, 2.0f, NONE, 0.0, NONE},
        {quorvane_biquad::NOTCH, 0.0f, 2.0f, 0.0, NONE, 0.0},
        {quorvane_biquad::PEAKING, 6.0f, 1.0f, 0.0, 6.0, 0.0},
        {quorvane_biquad::PEAKING, -9.0f, 1.0f, 0.0, -9.0, 0.0},
        {quorvane_biquad::LOW_SHELF, 6.0f, 0.7071f, 6.0, 3.0, 0.0},
        {quorvane_biquad::LOW_SHELF, -6.0f, 0.7071f, -6.0, -3.0, 0.0},
        {quorvane_biquad::HIGH_SHELF, 6.0f, 0.7071f, 0.0, 3.0, 6.0},
    };
    constexpr float CENTRE = 1000.0f;
    for (const design_case& c : cases) {
        quorvane_biquad f(c.type, c.gain_dB, CENTRE, RATE, c.Q);
        // The three points are DC, the design frequency, and Nyquist.
        const double measured[3] = {response_dB(f, 0.0), response_dB(f, CENTRE), response_dB(f, RATE / 2.0)};
        const double expected[3] = {c.at_dc, c.at_centre, c.at_nyquist};
        for (int k = 0; k < 3; ++k) {
            if (expected[k] == NONE)
                EXPECT_LT(measured[k], -60.0) << "type " << c.type << " point " << k;
            else
                EXPECT_NEAR(measured[k], expected[k], 0.01) << "type " << c.type << " point " << k;
        }
    }
}

TEST(quorvane_biquad, editing_a_running_filter_changes_the_design_and_keeps_the_histories) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> in(200);
    for (float& v : in) v = u(rng);

    quorvane_biquad edited(quorvane_biquad::PEAKING, 4.0f, 500.0f, RATE, 1.0f);
    // target is never run; it only supplies the 2000 Hz coefficients.
    quorvane_biquad target(quorvane_biquad::PEAKING, 4.0f, 2000.0f, RATE, 1.0f);
    // The same filter with the coefficients swapped by hand mid-stream.
    quorvane_filter reference(3, edited.get_a_coefficients(), edited.get_b_coefficients());

    std::vector<float> out(200), expected(200);
    edited.process(in.data(), out.data(), 100);
    reference.process(in.data(), expected.data(), 100);
    ASSERT_TRUE(edited.edit_freq(2000.0f));
    ASSERT_TRUE(reference.set_coefficients(3, target.get_a_coefficients(), target.get_b_coefficients()));
    edited.process(in.data() + 100, out.data() + 100, 100);
    reference.process(in.data() + 100, expected.data() + 100, 100);
    // Exact equality across the edit means edit_freq swapped the coefficients without clearing or
    // altering the filter's past samples.
    EXPECT_EQ(out, expected);

    EXPECT_EQ(edited.get_freq(), 2000.0f);
    EXPECT_EQ(edited.get_type(), quorvane_biquad::PEAKING);
    EXPECT_EQ(edited.get_dbGain(), 4.0f);
    EXPECT_EQ(edited.get_Q(), 1.0f);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(edited.get_b_coefficients()[k], target.get_b_coefficients()[k]);

    // Each edit redesigns from all stored parameters.
    ASSERT_TRUE(edited.edit_type(quorvane_biquad::HIGH_SHELF));
    // Each edit must reuse the other stored parameters, or the result would differ from `same`
    // built in one step.
    ASSERT_TRUE(edited.edit_dbGain(-5.0f));
    ASSERT_TRUE(edited.edit_Q(0.5f));
    quorvane_biquad same(quorvane_biquad::HIGH_SHELF, -5.0f, 2000.0f, RATE, 0.5f);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(edited.get_a_coefficients()[k], same.get_a_coefficients()[k]);
        EXPECT_EQ(edited.get_b_coefficients()[k], same.get_b_coefficients()[k]);
    }
}

TEST(quorvane_biquad, a_design_that_cannot_be_made_is_refused) {
    // Type codes outside the enum, a zero Q and a zero sample rate are all refused at
    // construction.
    EXPECT_THROW(quorvane_biquad(7, 0.0f, 1000.0f, RATE, 0.7f), quorvane_exception);
    EXPECT_THROW(quorvane_biquad(-1, 0.0f, 1000.0f, RATE, 0.7f), quorvane_exception);
    EXPECT_THROW(quorvane_biquad(quorvane_biquad::LOW_PASS, 0.0f, 1000.0f, RATE, 0.0f), quorvane_exception);
    EXPECT_THROW(quorvane_biquad(quorvane_biquad::LOW_PASS, 0.0f, 1000.0f, 0.0f, 0.7f), quorvane_exception);

    quorvane_biquad f(quorvane_biquad::LOW_PASS, 0.0f, 1000.0f, RATE, 0.7f);
    const float b0 = f.get_b_coefficients()[0];
    const float a1 = f.get_a_coefficients()[1];
    // Failed edits return false instead of throwing. The checks that follow show that they leave
    // the parameters and coefficients exactly as they were.
    EXPECT_FALSE(f.edit_type(7));
    EXPECT_FALSE(f.edit_Q(0.0f));
    // A bad type makes the whole combined edit fail, even though the other arguments are valid.
    EXPECT_FALSE(f.edit_BiQuad(9, 0.0f, 1000.0f, RATE, 0.7f));
    EXPECT_EQ(f.get_type(), quorvane_biquad::LOW_PASS);
    EXPECT_EQ(f.get_Q(), 0.7f);
    EXPECT_EQ(f.get_b_coefficients()[0], b0);
    EXPECT_EQ(f.get_a_coefficients()[1], a1);
}
