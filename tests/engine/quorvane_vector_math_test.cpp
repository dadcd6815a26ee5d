/*
 * Unit tests that fix the conventions of the vector math layer. They cover the argument order of
 * subtract and divide, unconjugated complex products, float-to-short clamping (truncating when
 * interleaving, rounding when converting), decibel conversions, spectrum helpers, and 64-byte
 * aligned allocation whose large blocks are unmapped when freed. A parameterised fixture forces
 * dispatch to AVX2 or to the plain level. It checks the tuned kernels against double-precision
 * loops over odd lengths and unaligned starts, some of them bit for bit. Its TearDown restores the
 * detected level, so later tests run under the start-up choice.
 */
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_cpu_features.h"
#include "tests/support/allocation_counter.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Compares real and imaginary parts separately against an absolute tolerance. A tolerance of 0
// demands exact equality, which is used where a value must be set exactly.
bool near_complex(Ipp32fc a, Ipp32fc b, float tol = 1e-6f) {
    return std::fabs(a.re - b.re) <= tol && std::fabs(a.im - b.im) <= tol;
}

// One-element calls fix the operand order. subtract(a, b) gives b - a (3 - 1 = 2), divide(a, b)
// gives a / b (6 / 3 = 2) and divideReverseC(x, dst, c) gives c / x (6 / 3 = 2). The in-place
// forms write into their second argument.
TEST(VectorMath, SubtractTakesSecondMinusFirstAndDivideTakesFirstOverSecond) {
    float a = 1.0f, b = 3.0f, dst = 0.0f;
    qvn_subtract(&a, &b, &dst, 1);
    EXPECT_EQ(dst, 2.0f);
    float x = 3.0f;
    qvn_subtract_I(&a, &x, 1);
    EXPECT_EQ(x, 2.0f);

    float six = 6.0f, three = 3.0f;
    qvn_divide(&six, &three, &dst, 1);
    EXPECT_EQ(dst, 2.0f);
    qvn_divideReverseC(&three, &dst, 6.0f, 1);
    EXPECT_EQ(dst, 2.0f);

    const Ipp32fc ca{1.0f, 1.0f}, cb{3.0f, 5.0f};
    Ipp32fc cd{};
    // Complex subtraction keeps the same order: (3+5j) - (1+1j) = 2+4j, in both the out-of-place
    // and in-place forms.
    qvn_subtract(&ca, &cb, &cd, 1);
    EXPECT_TRUE(near_complex(cd, {2.0f, 4.0f}));
    Ipp32fc cx = cb;
    qvn_subtract_I(&ca, &cx, 1);
    EXPECT_TRUE(near_complex(cx, {2.0f, 4.0f}));

    // (1+2j)(3+4j) = -5+10j, so (-5+10j)/(3+4j) = 1+2j.
    const Ipp32fc p{-5.0f, 10.0f}, q{3.0f, 4.0f};
    // divide, divide_I and divideC all divide the first or in-place operand by q, so each must
    // recover the factor 1+2j from the product above.
    qvn_divide(&p, &q, &cd, 1);
    EXPECT_TRUE(near_complex(cd, {1.0f, 2.0f}));
    cx = p;
    qvn_divide_I(&q, &cx, 1);
    EXPECT_TRUE(near_complex(cx, {1.0f, 2.0f}));
    qvn_divideC(&p, &cd, q, 1);
    EXPECT_TRUE(near_complex(cd, {1.0f, 2.0f}));
}

TEST(VectorMath, ComplexProductsAreNotConjugated) {
    const Ipp32fc a{1.0f, 2.0f}, b{3.0f, 4.0f};
    Ipp32fc dst{};
    // (1+2j)(3+4j) = (3 - 8) + (4 + 6)j = -5+10j. A conjugated first operand would give 11-2j
    // instead, so this value tells the two apart.
    qvn_multiply(&a, &b, &dst, 1);
    EXPECT_TRUE(near_complex(dst, {-5.0f, 10.0f}));
    qvn_multiplyC(&a, &dst, b, 1);
    EXPECT_TRUE(near_complex(dst, {-5.0f, 10.0f}));
    Ipp32fc acc{1.0f, 1.0f};
    // The fourth argument is null here. The accumulator gains the plain product: (1+1j) + (-5+10j)
    // = -4+11j.
    qvn_fused_multiply_add(&a, &b, &acc, nullptr, 1);
    EXPECT_TRUE(near_complex(acc, {-4.0f, 11.0f}));
}

TEST(VectorMath, FloatToShortClampsBeforeConverting) {
    struct Case {
        float in;
        short truncated;  // qvn_interleave
        short rounded;    // qvn_convert
    };
    // Each value is scaled by 32768 and clamped to [-32768, 32767]. interleave truncates toward
    // zero, while convert rounds half to even. For example, 1.5 steps gives 1 and 2, 2.5 steps
    // gives 2 and 2, and -0.655 steps gives 0 and -1. Infinities saturate, and NaN becomes 0 on
    // both paths.
    const Case cases[] = {
        {1.0f, 32767, 32767},
        {-1.0f, -32768, -32768},
        {0.99999f, 32767, 32767},
        {-0.00002f, 0, -1},  // -0.655 steps
        {0.5f / 32768, 0, 0},
        {1.5f / 32768, 1, 2},
        {2.5f / 32768, 2, 2},
        {-1.5f / 32768, -1, -2},
        {70000.0f, 32767, 32767},
        {-70000.0f, -32768, -32768},
        {kInf, 32767, 32767},
        {-kInf, -32768, -32768},
        {kNaN, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // Both planar channels carry the same value, so both interleaved slots must match. The 123
        // fill exposes any slot left unwritten.
        const float planar[2] = {c.in, c.in};
        short interleaved[2] = {123, 123};
        qvn_interleave(planar, interleaved, 1);
        EXPECT_EQ(interleaved[0], c.truncated);
        EXPECT_EQ(interleaved[1], c.truncated);
        short converted = 123;
        qvn_convert(&c.in, &converted, 1);
        EXPECT_EQ(converted, c.rounded);
    }
}

// convert divides by exactly 32768, so -32768 maps to -1 and 1 maps to 2^-15. deinterleave instead
// multiplies by the rounded constant 3.0518e-5, so -32768 comes out as about -1.0000138 rather
// than -1.
TEST(VectorMath, ShortToFloatScalesDifferByPath) {
    const short planar[3] = {-32768, 32767, 1};
    float out[3];
    qvn_convert(planar, out, 3);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 32767.0f / 32768.0f);
    EXPECT_EQ(out[2], 1.0f / 32768.0f);

    const short interleaved[2] = {-32768, 16384};
    float deinterleaved[2];
    qvn_deinterleave(interleaved, deinterleaved, 1);
    EXPECT_NEAR(deinterleaved[0], -1.0000138f, 1e-7f);
    EXPECT_EQ(deinterleaved[1], 16384 * 3.0518e-5f);
}

TEST(VectorMath, InterleavingPlacesFramesOfBothChannelsInAllFormats) {
    constexpr int n = 3;
    // Planar: left 0.1 0.2 0.3, right -0.1 -0.2 -0.3.
    const float planar[2 * n] = {0.1f, 0.2f, 0.3f, -0.1f, -0.2f, -0.3f};
    // Interleaved output alternates frames: left sample, then right sample, for each frame in
    // turn.
    const float expected[2 * n] = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};

    float f[2 * n];
    qvn_interleave(planar, f, n);
    double d[2 * n];
    qvn_interleave(planar, d, n);
    short s[2 * n];
    qvn_interleave(planar, s, n);
    for (int i = 0; i < 2 * n; ++i) {
        EXPECT_EQ(f[i], expected[i]) << i;
        EXPECT_EQ(d[i], static_cast<double>(expected[i])) << i;
        // Short output is the truncated product with 32768, as in the clamping test: 0.1 * 32768 =
        // 3276.8 becomes 3276.
        EXPECT_EQ(s[i], static_cast<short>(expected[i] * 32768.0f)) << i;
    }

    float back[2 * n];
    qvn_deinterleave(f, back, n);
    for (int i = 0; i < 2 * n; ++i) EXPECT_EQ(back[i], planar[i]) << i;
    qvn_deinterleave(d, back, n);
    for (int i = 0; i < 2 * n; ++i) EXPECT_EQ(back[i], planar[i]) << i;
    qvn_deinterleave(s, back, n);
    // The short round trip loses up to one 1/32768 step plus the deinterleave scale error, hence
    // the looser tolerance.
    for (int i = 0; i < 2 * n; ++i) EXPECT_NEAR(back[i], planar[i], 1e-4f) << i;
}

TEST(VectorMath, StereoMonoFolding) {
    float x[4] = {1.0f, 1.0f, 3.0f, 3.0f};
    // The buffer is read as two planar halves. Output i is 0.5 * (x[i] + x[n + i]) = 0.5 * (1 + 3)
    // = 2, and only the first half is written.
    convert_stereo_to_mono(x, 0.5f, 2);
    EXPECT_EQ(x[0], 2.0f);
    EXPECT_EQ(x[1], 2.0f);
    EXPECT_EQ(x[2], 3.0f);  // second half untouched
    EXPECT_EQ(x[3], 3.0f);

    float y[4] = {1.0f, 2.0f, 9.0f, 9.0f};
    // The first half is scaled by 0.5 and copied into the second half, overwriting the 9s: {1, 2}
    // becomes {0.5, 1, 0.5, 1}.
    convert_mono_to_stereo(y, 0.5f, 2);
    EXPECT_EQ(y[0], 0.5f);
    EXPECT_EQ(y[1], 1.0f);
    EXPECT_EQ(y[2], 0.5f);
    EXPECT_EQ(y[3], 1.0f);
}

TEST(VectorMath, DecibelAndPowerConversions) {
    const float lin[4] = {0.0f, 1.0f, 10.0f, 0.5f};
    float db[4];
    // Amplitude decibels are 20 * log10: 0 gives -infinity, 10 gives 20 and 0.5 gives about
    // -6.0206.
    qvn_linear_to_dB(lin, db, 4);
    EXPECT_EQ(db[0], -kInf);
    EXPECT_EQ(db[1], 0.0f);
    EXPECT_NEAR(db[2], 20.0f, 1e-5f);
    EXPECT_NEAR(db[3], -6.0206f, 1e-4f);

    float p[2] = {100.0f, 0.0f};
    // The power form uses 10 * log10 in place, so 100 gives 20 and 0 gives -infinity.
    qvn_linear_to_power_dB_I(p, 2);
    EXPECT_NEAR(p[0], 20.0f, 1e-5f);
    EXPECT_EQ(p[1], -kInf);

    const float signed_values[2] = {-10.0f, 0.1f};
    // Real inputs are taken by magnitude first, so -10 gives +20 dB and 0.1 gives -20 dB.
    qvn_mag_dB(signed_values, db, 2);
    EXPECT_NEAR(db[0], 20.0f, 1e-5f);
    EXPECT_NEAR(db[1], -20.0f, 1e-5f);

    const Ipp32fc spectrum[2] = {{3.0f, 4.0f}, {0.0f, 0.0f}};
    // Complex bins use their modulus, |3+4j| = 5. The power spectrum instead divides |X|^2 by n*n
    // before taking 10 * log10.
    qvn_mag_dB(spectrum, db, 2);
    EXPECT_NEAR(db[0], 20.0f * std::log10(5.0f), 1e-5f);
    EXPECT_EQ(db[1], -kInf);
    // Power normalised by n*n = 4: 25 / 4.
    qvn_power_spectrum_dB(spectrum, db, 2);
    EXPECT_NEAR(db[0], 10.0f * std::log10(25.0f / 4.0f), 1e-5f);

    const float gains[3] = {-6.0f, 0.0f, 20.0f};
    float g[3];
    // dB_to_linear inverts 20 * log10 (-6 dB gives about 0.501187), and power_dB_to_linear inverts
    // 10 * log10 (10 dB gives 10).
    qvn_dB_to_linear(gains, g, 3);
    EXPECT_NEAR(g[0], 0.501187f, 1e-5f);
    EXPECT_NEAR(g[1], 1.0f, 1e-6f);
    EXPECT_NEAR(g[2], 10.0f, 1e-5f);
    float gi[1] = {-20.0f};
    qvn_dB_to_linear_I(gi, 1);
    EXPECT_NEAR(gi[0], 0.1f, 1e-6f);
    float pw[1] = {10.0f};
    qvn_power_dB_to_linear_I(pw, 1);
    EXPECT_NEAR(pw[0], 10.0f, 1e-5f);

    // The scalar helpers are the same 20 * log10 pair, so converting 0.3 there and back must
    // return 0.3 within 1e-5.
    EXPECT_EQ(lin2dB(1.0f), 0.0f);
    EXPECT_NEAR(lin2dB(10.0f), 20.0f, 1e-4f);
    EXPECT_NEAR(dB2lin(-6.0f), 0.501187f, 1e-4f);
    EXPECT_NEAR(dB2lin(lin2dB(0.3f)), 0.3f, 1e-5f);

    const float exps[2] = {2.0f, -1.0f};
    float pows[2];
    // constant_to_power raises the constant to each element (3^2 = 9, 3^-1 = 1/3). qvn_pow raises
    // each base to the matching exponent.
    qvn_constant_to_power(exps, pows, 3.0f, 2);
    EXPECT_NEAR(pows[0], 9.0f, 1e-5f);
    EXPECT_NEAR(pows[1], 1.0f / 3.0f, 1e-6f);
    const float bases[2] = {4.0f, 2.0f}, powers[2] = {0.5f, 3.0f};
    qvn_pow(bases, powers, pows, 2);
    EXPECT_NEAR(pows[0], 2.0f, 1e-6f);
    EXPECT_NEAR(pows[1], 8.0f, 1e-6f);
}

TEST(VectorMath, CopyReverseSpectraMirrorsConjugates) {
    std::vector<Ipp32fc> X(8, Ipp32fc{-99.0f, -99.0f});
    for (int k = 0; k < 5; ++k) X[k] = {static_cast<float>(k), static_cast<float>(10 + k)};
    // Given bins 0..4 of an 8-point spectrum, the upper bins are filled as X[8 - k] = conj(X[k]):
    // X[5] = conj(X[3]) = 3-13j, down to X[7] = conj(X[1]). Bins 0..4 are left as they were.
    qvn_copy_reverse_spectra(X.data(), 5);
    EXPECT_TRUE(near_complex(X[5], {3.0f, -13.0f}));
    EXPECT_TRUE(near_complex(X[6], {2.0f, -12.0f}));
    EXPECT_TRUE(near_complex(X[7], {1.0f, -11.0f}));
    for (int k = 0; k < 5; ++k) EXPECT_EQ(X[k].re, static_cast<float>(k));

    // The third element is a sentinel outside the two given bins, so any write to it shows.
    Ipp32fc small[3] = {{1, 1}, {2, 2}, {-9, -9}};
    qvn_copy_reverse_spectra(small, 2);  // below 3: nothing
    EXPECT_EQ(small[2].re, -9.0f);
}

// A bin is replaced by 1e-7+0j only when both parts compare equal to zero, which includes -0.0. A
// tiny nonzero imaginary part keeps the bin as it is.
TEST(VectorMath, RemoveZeroesReplacesOnlyExactZeros) {
    Ipp32fc x[4] = {{0.0f, 0.0f}, {-0.0f, 0.0f}, {0.0f, 1e-9f}, {2.0f, 0.0f}};
    qvn_remove_zeroes(x, 4);
    EXPECT_TRUE(near_complex(x[0], {1e-7f, 0.0f}, 0.0f));
    EXPECT_TRUE(near_complex(x[1], {1e-7f, 0.0f}, 0.0f));
    EXPECT_EQ(x[2].re, 0.0f);
    EXPECT_EQ(x[2].im, 1e-9f);
    EXPECT_EQ(x[3].re, 2.0f);
}

TEST(VectorMath, ScalarHelpers) {
    EXPECT_TRUE(check_valid_sampling_rate(16000, 48000, 480));
    EXPECT_TRUE(check_valid_sampling_rate(44100, 48000, 480));
    EXPECT_FALSE(check_valid_sampling_rate(44100, 48000, 512));
    // A zero second argument is refused whatever the other values are.
    EXPECT_FALSE(check_valid_sampling_rate(48000, 0, 480));

    // 0, negative values and INT_MIN are all refused, although INT_MIN has a single set bit.
    EXPECT_FALSE(check_power_of_2(0));
    EXPECT_TRUE(check_power_of_2(1));
    EXPECT_TRUE(check_power_of_2(1 << 30));
    EXPECT_FALSE(check_power_of_2(480));
    EXPECT_FALSE(check_power_of_2(-4));
    EXPECT_FALSE(check_power_of_2(std::numeric_limits<int>::min()));

    // next_power_of_2 rounds up and maps non-positive input to 0. It also returns 0 once the
    // result would exceed 1 << 30, the largest power an int holds, so (1 << 30) + 1 gives 0.
    const std::pair<int, int> pow2[] = {{0, 0},         {-5, 0},        {1, 1},
                                        {2, 2},         {3, 4},         {480, 512},
                                        {960, 1024},    {1024, 1024},   {1 << 29, 1 << 29},
                                        {(1 << 29) + 1, 1 << 30},       {1 << 30, 1 << 30},
                                        {(1 << 30) + 1, 0}};
    for (const auto& [in, out] : pow2) EXPECT_EQ(next_power_of_2(in), out) << in;
}

TEST(VectorMath, AllocationShiftAndWindow) {
    // Each allocator returns a 64-byte aligned block whatever the element type or count. A request
    // for 0 elements returns null, and qvn_free accepts null.
    float* f = qvn_malloc_32f(37);
    Ipp32fc* c = qvn_malloc_32fc(5);
    short* s = qvn_malloc_16s(3);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s) % 64, 0u);
    EXPECT_EQ(qvn_malloc_32f(0), nullptr);
    qvn_free(f);
    qvn_free(c);
    qvn_free(s);
    qvn_free(nullptr);

    float x[5] = {1, 2, 3, 4, 5};
    // shift_and_clear(x, 2, 5) moves elements 2..4 to the front and zeroes the last 2, giving {3,
    // 4, 5, 0, 0}. The complex form moves whole elements the same way.
    qvn_shift_and_clear(x, 2, 5);
    const float shifted[5] = {3, 4, 5, 0, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(x[i], shifted[i]);
    Ipp32fc cx[3] = {{1, 1}, {2, 2}, {3, 3}};
    qvn_shift_and_clear(cx, 1, 3);
    EXPECT_EQ(cx[0].re, 2.0f);
    EXPECT_EQ(cx[1].im, 3.0f);
    EXPECT_EQ(cx[2].re, 0.0f);

    float w[5];
    qvn_set(w, 1.0f, 5);
    // A 5-point Hann window is w[i] = 0.5 - 0.5 cos(2 pi i / 4), giving 0, 0.5, 1, 0.5, 0.
    // Applying it in place to ones yields the window itself.
    qvn_hann_window_I(w, 5);
    const float hann[5] = {0.0f, 0.5f, 1.0f, 0.5f, 0.0f};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(w[i], hann[i], 1e-7f) << i;
}

namespace {
#if defined(__SANITIZE_ADDRESS__)
// GCC signals AddressSanitizer through __SANITIZE_ADDRESS__ and Clang through __has_feature.
// Either way, the unmap check below is skipped in sanitized builds.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// True while the page holding p is mapped into the process.
bool page_is_mapped(const void* p) {
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    errno = 0;
    // mincore needs a page-aligned start, so p is rounded down to its page. Only ENOMEM means the
    // range is unmapped; success or any other error counts as mapped.
    const int rc = mincore(reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) / page * page), 1, &resident);
    return rc == 0 || errno != ENOMEM;
}
}  // namespace

TEST(VectorMath, LargeBlocksAreAlignedWritableAndGoBackToTheSystemWhenFreed) {
    // Sizes in floats around the 64 KiB from which blocks are mapped.
    struct size_case {
        int floats;
        bool unmapped_when_freed;
    };
    // 1000 floats is 4000 bytes and is not expected to unmap. 16368 floats is 65472 bytes, 64
    // bytes short of 64 KiB, and is still expected to be unmapped once freed. So are the larger
    // sizes, including an odd 3 Mi + 7 floats.
    const size_case cases[] = {{1000, false}, {16368, true}, {16384, true}, {1 << 20, true}, {3 * (1 << 20) + 7, true}};
    for (const size_case& sc : cases) {
        SCOPED_TRACE(sc.floats);
        float* f = qvn_malloc_32f(sc.floats);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f) % 64, 0u);
        // Writing both ends shows the whole requested range is usable. The last element's page is
        // the one checked after the free.
        f[0] = 1.0f;
        f[sc.floats - 1] = 2.0f;
        EXPECT_EQ(f[0] + f[sc.floats - 1], 3.0f);
        float* last = f + sc.floats - 1;
        EXPECT_TRUE(page_is_mapped(last));
        qvn_free(f);
        // AddressSanitizer builds keep large blocks on its checked heap.
        if (sc.unmapped_when_freed && !kAddressSanitizer) {
            EXPECT_FALSE(page_is_mapped(last));
        }
    }
    Ipp32fc* c = qvn_malloc_32fc(1 << 16);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c) % 64, 0u);
    qvn_free(c);

    // Out of memory: a large block is refused like a small one.
    if (!QVN_TEST_COUNT_MALLOC || !qvn_test::counting_works()) GTEST_SKIP() << "allocation hooks not in effect";
    {
        qvn_test::allocation_refusal refusal(1, 65536);
        // While the refusal is in scope, a 4 MiB float request must come back null and made() must
        // report 1. The same refusal must make make_buffer throw std::bad_alloc instead.
        EXPECT_EQ(qvn_malloc_32f(1 << 20), nullptr);
        EXPECT_EQ(refusal.made(), 1);
    }
    {
        qvn_test::allocation_refusal refusal(1, 65536);
        EXPECT_THROW(make_buffer(1 << 20), std::bad_alloc);
        EXPECT_EQ(refusal.made(), 1);
    }
}

TEST(VectorMath, AllFiniteRefusesEveryInfinityAndNaNAnywhere) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    struct Case {
        float bad;
        bool finite;
    } cases[] = {{inf, false}, {-inf, false}, {nan, false}, {-nan, false}, {big, true}, {-big, true}, {tiny, true}};
    for (const Case& c : cases) {
        // Index 0 is met first, 6 falls inside a vector and 16 lands in the scalar rest of 17
        // elements. Max float and the smallest denormal must still count as finite.
        for (int at : {0, 6, 16}) {  // first, inside a vector, the scalar tail
            std::vector<float> x(17, 0.5f);
            x[at] = c.bad;
            EXPECT_EQ(qvn_all_finite(x.data(), 17), c.finite) << c.bad << " at " << at;
        }
    }
    // An empty range counts as all finite, even with a null pointer.
    EXPECT_TRUE(qvn_all_finite(nullptr, 0));
}

TEST(VectorMath, StatisticsAndPolar) {
    const float x[5] = {1.0f, -2.0f, 3.0f, 4.0f, -1.0f};
    // The mean of {1, -2, 3, 4, -1} is 5 / 5 = 1.
    EXPECT_FLOAT_EQ(qvn_mean(x, 5), 1.0f);
    EXPECT_EQ(qvn_max(x, 5), 4.0f);
    EXPECT_EQ(qvn_min(x, 5), -2.0f);

    const float mag[2] = {2.0f, 1.0f};
    const float phase[2] = {static_cast<float>(M_PI / 2), static_cast<float>(-M_PI / 4)};
    Ipp32fc z[2];
    // 2 at angle pi/2 becomes 0+2j. magnitude and phase must invert the conversion, so -pi/4 must
    // come back as -pi/4 rather than 7pi/4.
    qvn_polar_to_cart(mag, phase, z, 2);
    EXPECT_TRUE(near_complex(z[0], {0.0f, 2.0f}));
    float back_mag[2], back_phase[2];
    qvn_magnitude(z, back_mag, 2);
    qvn_phase(z, back_phase, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(back_mag[i], mag[i], 1e-6f);
        EXPECT_NEAR(back_phase[i], phase[i], 1e-6f);
    }
}

// The tuned kernels, in both the AVX2 and the baseline build, against plain
// double-precision references over odd lengths and start offsets that are not
// vector aligned.
class TunedKernels : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The parameter true asks for AVX2 and false for the plain level. qvn_cpu_limit returns
        // the level actually set, so a different answer means the CPU lacks AVX2 and the case is
        // skipped.
        const qvn_cpu_level want = GetParam() ? qvn_cpu_level::avx2 : qvn_cpu_level::plain;
        if (qvn_cpu_limit(want) != want) GTEST_SKIP() << "no AVX2 on this CPU";
    }
    // Back to the start-up choice.
    void TearDown() override { qvn_cpu_limit(qvn_cpu_detected()); }
};

INSTANTIATE_TEST_SUITE_P(VectorMath, TunedKernels, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             // Gives the two instances readable names instead of 0 and 1.
                             return info.param ? "Avx2" : "Baseline";
                         });

TEST_P(TunedKernels, MatchPlainLoopsOnOddLengthsAndOffsets) {
    // A fixed seed keeps the inputs reproducible. Each buffer has 4 spare elements, so offsets up
    // to 3 stay in bounds, and the spare elements outside [off, off + n) check that nothing is
    // written past the range.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int lengths[] = {1, 3, 7, 15, 16, 17, 31, 33, 255, 1023, 1027};
    const int offsets[] = {0, 1, 3};
    for (int n : lengths) {
        for (int off : offsets) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " offset=" << off);
            std::vector<float> a(n + 4), b(n + 4), acc(n + 4);
            std::vector<Ipp32fc> ca(n + 4), cb(n + 4), cacc(n + 4), cprod(n + 4);
            for (int i = 0; i < n + 4; ++i) {
                a[i] = u(rng);
                b[i] = u(rng);
                acc[i] = u(rng);
                ca[i] = {u(rng), u(rng)};
                cb[i] = {u(rng), u(rng)};
                cacc[i] = {u(rng), u(rng)};
            }
            const std::vector<float> acc0 = acc;
            const std::vector<Ipp32fc> cacc0 = cacc;

            float dot = 0.0f;
            qvn_dot_product(a.data() + off, b.data() + off, &dot, n);
            double dot_ref = 0.0;
            for (int i = 0; i < n; ++i) dot_ref += double(a[off + i]) * b[off + i];
            // The float dot product may sum in a different order from the double reference, so the
            // tolerance grows with n.
            EXPECT_NEAR(dot, dot_ref, 1e-6 * n);

            qvn_fused_multiply_C_add(a.data() + off, 0.75f, acc.data() + off, nullptr, n);
            qvn_fused_multiply_add(ca.data() + off, cb.data() + off, cacc.data() + off, nullptr,
                                   n);
            qvn_multiply(ca.data() + off, cb.data() + off, cprod.data() + off, n);
            for (int i = 0; i < n + 4; ++i) {
                const bool inside = i >= off && i < off + n;
                const std::complex<double> p =
                    std::complex<double>(ca[i].re, ca[i].im) * std::complex<double>(cb[i].re, cb[i].im);
                // The reference adds 0.75 * a only inside the range. Outside it, every element
                // must equal its saved copy.
                const double ref_acc = acc0[i] + (inside ? 0.75 * a[i] : 0.0);
                EXPECT_NEAR(acc[i], ref_acc, 1e-6) << i;
                const Ipp32fc ref_cacc =
                    inside ? Ipp32fc{float(cacc0[i].re + p.real()), float(cacc0[i].im + p.imag())}
                           : cacc0[i];
                EXPECT_TRUE(near_complex(cacc[i], ref_cacc, 2e-6f)) << i;
                if (inside) {
                    EXPECT_TRUE(near_complex(cprod[i], {float(p.real()), float(p.imag())}, 2e-6f))
                        << i;
                }
            }
        }
    }
}

// Both builds give exactly the sums of a plain double loop, for lag counts
// around the vector widths (the last lags are done by an overlapping group)
// and for a correlation shorter than the vector.
TEST_P(TunedKernels, LaggedCorrelationMatchesThePlainLoopBitForBit) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const struct {
        int n, first, count;
    } cases[] = {{240, 15, 178}, {240, 15, 1}, {240, 15, 3}, {240, 0, 4}, {37, 2, 17}, {3, 5, 21}, {0, 1, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " first=" << c.first << " count=" << c.count);
        // The signal starts first + count - 1 values before x, so the furthest lag reads
        // signal[0]. For lag first + j, xy[j] sums x[i] * x[i - first - j] and yy[j] sums the
        // square of the lagged value.
        const int before = c.first + c.count - 1;
        std::vector<double> signal(before + c.n + 1);
        // Values up to 1e4 make rounding differences visible, so exact equality proves the kernel
        // adds in the same order as the loop.
        for (double& v : signal) v = u(rng) * 1e4;
        const double* x = signal.data() + before;
        // The extra slot, filled with -7, catches a write past count. The case with n = 0 must
        // leave every sum at 0.
        std::vector<double> xy(c.count + 1, -7.0), yy(c.count + 1, -7.0);
        qvn_lagged_correlation(x, c.n, c.first, c.count, xy.data(), yy.data());
        for (int j = 0; j < c.count; ++j) {
            double sxy = 0.0, syy = 0.0;
            for (int i = 0; i < c.n; ++i) {
                const double y = x[i - c.first - j];
                // volatile keeps the reference from being contracted or reordered.
                volatile double p = x[i] * y, q = y * y;
                sxy += p;
                syy += q;
            }
            // Equality on doubles requires each product to be rounded on its own and added in
            // index order, just as the volatile reference does.
            EXPECT_EQ(xy[j], sxy) << "lag " << c.first + j;
            EXPECT_EQ(yy[j], syy) << "lag " << c.first + j;
        }
        EXPECT_EQ(xy[c.count], -7.0);  // nothing written past the last lag
        EXPECT_EQ(yy[c.count], -7.0);
    }
}

TEST_P(TunedKernels, InPlaceComplexMultiplyEqualsOutOfPlace) {
    // Nineteen elements cover whole vector groups plus a scalar rest. multiply_I(a, x) writes a*x
    // into x, and must be bit identical to the out-of-place result.
    std::vector<Ipp32fc> a(19), x(19), expected(19);
    for (int i = 0; i < 19; ++i) {
        a[i] = {0.1f * i, 1.0f - 0.05f * i};
        x[i] = {0.3f - 0.02f * i, 0.07f * i};
    }
    qvn_multiply(a.data(), x.data(), expected.data(), 19);
    qvn_multiply_I(a.data(), x.data(), 19);
    for (int i = 0; i < 19; ++i) {
        EXPECT_EQ(x[i].re, expected[i].re);
        EXPECT_EQ(x[i].im, expected[i].im);
    }
}

}  // namespace
