/*
 * Runs each tuned kernel family at each instruction-set level the CPU supports and compares the
 * output with the same workload at the plain level, or with a separate reference function. Each
 * workload returns a flat float vector of everything the kernel wrote. The table pairs each
 * workload with its reference and a tolerance, where 0 means bit for bit. The test first limits
 * dispatch to plain to compute the expectation, then raises it to the target level to run;
 * TearDown restores the detected level. A separate test checks that the limit switch clamps
 * out-of-range requests.
 */
#include "engine/qvn_cpu_features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "denoise/quorvane_denoise_state.h"
#include "denoise/qvn_nn_kernels.h"
#include "effects/qvn_spectral_accumulate.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_scaled_add.h"
#include "tests/support/suppressor_choice.h"

namespace {

// Every tuned kernel family at every instruction-set level the CPU runs,
// against the family's plain reference on the same inputs: odd lengths,
// starts off the vector alignment, shapes that take a narrower build than
// the level allows. A tolerance of 0 means bit for bit.

std::vector<float> random_floats(size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    // Each seed gives a fixed sequence, so the run and its reference see identical inputs even
    // though they are called at different levels.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

std::vector<Ipp32fc> random_complex(size_t n, unsigned seed) {
    // Pairs 2n floats into n complex values, taking each real part followed by its imaginary part.
    const std::vector<float> f = random_floats(2 * n, seed);
    std::vector<Ipp32fc> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = {f[2 * i], f[2 * i + 1]};
    return v;
}

std::vector<float> as_floats(const std::vector<Ipp32fc>& v) {
    std::vector<float> f(2 * v.size());
    // The copy assumes the IPP layout of Ipp32fc, two floats with the real part first, so the
    // result lists re, im per element.
    std::memcpy(f.data(), v.data(), sizeof(float) * f.size());
    return f;
}

// ---- Workloads: each returns what the family computed ----------------------

// 1003 values from the second element: odd length, unaligned start.
constexpr int ODD = 1003;

// Workloads allocate ODD + 1 elements and start at index 1. Element 0 is returned too, so a stray
// write before the range would show up as a difference.
std::vector<float> complex_multiply_add() {
    const std::vector<Ipp32fc> a = random_complex(ODD + 1, 1), b = random_complex(ODD + 1, 2);
    std::vector<Ipp32fc> acc = random_complex(ODD + 1, 3);
    qvn_fused_multiply_add(a.data() + 1, b.data() + 1, acc.data() + 1, nullptr, ODD);
    return as_floats(acc);
}

std::vector<float> complex_multiply() {
    const std::vector<Ipp32fc> a = random_complex(ODD + 1, 4), b = random_complex(ODD + 1, 5);
    // The 7+7j fill stays in element 0, which the kernel must not touch.
    std::vector<Ipp32fc> dst(ODD + 1, Ipp32fc{7.0f, 7.0f});
    qvn_multiply(a.data() + 1, b.data() + 1, dst.data() + 1, ODD);
    return as_floats(dst);
}

std::vector<float> real_multiply_add() {
    const std::vector<float> a = random_floats(ODD + 1, 6);
    std::vector<float> acc = random_floats(ODD + 1, 7);
    qvn_fused_multiply_C_add(a.data() + 1, 0.37f, acc.data() + 1, nullptr, ODD);
    return acc;
}

std::vector<float> dot_product() {
    const std::vector<float> a = random_floats(ODD + 1, 8), b = random_floats(ODD + 1, 9);
    std::vector<float> out;
    // The lengths cover a single element, less than one vector, a whole multiple and an odd rest,
    // all from the same unaligned start.
    for (int n : {1, 7, 64, 255, ODD}) {
        float r = 0.0f;
        qvn_dot_product(a.data() + 1, b.data() + 1, &r, n);
        out.push_back(r);
    }
    return out;
}

std::vector<float> lagged_correlation() {
    const std::vector<float> f = random_floats(900, 10);
    const std::vector<double> x(f.begin(), f.end());
    const int first = 20, count = 37;  // lags 20 .. 56: vector groups and a rest
    std::vector<double> xy(count), yy(count);
    // Starting 100 values into the signal leaves room for the largest lag of 56 before x, and 100
    // + 601 = 701 stays within the 900 values.
    qvn_lagged_correlation(x.data() + 100, 601, first, count, xy.data(), yy.data());
    std::vector<float> out;
    for (int j = 0; j < count; ++j) {
        // Compared as floats of the high and low halves: bit for bit.
        std::uint64_t a, b;
        std::memcpy(&a, &xy[j], sizeof a);
        std::memcpy(&b, &yy[j], sizeof b);
        for (std::uint64_t v : {a, b}) {
            out.push_back(static_cast<float>(v >> 32));
            out.push_back(static_cast<float>(v & 0xFFFFFFFFu));
        }
    }
    return out;
}

std::vector<float> scaled_add() {
    const std::vector<float> x = random_floats(ODD + 1, 11);
    std::vector<float> acc = random_floats(ODD + 1, 12);
    // With tolerance 0 in the table, the tuned scaled add must equal the plain level bit for bit.
    qvn_scaled_add(x.data() + 1, 0.61f, acc.data() + 1, ODD);
    return acc;
}

// Groups of every size the builds tell apart: 1..3 (rounded products), 4
// and 8 (fused under AVX-512), 13 = 8 + 4 + 1.
std::vector<float> scaled_add_group(bool reference) {
    // For each group size, the whole accumulator is appended, element 0 included, giving 5 * 1004
    // values.
    std::vector<float> out;
    for (int count : {1, 3, 4, 8, 13}) {
        std::vector<std::vector<float>> blocks;
        std::vector<const float*> x;
        std::vector<float> g;
        // Seeds 100 + s give each input block its own data, identical between the fast and
        // reference runs.
        for (int s = 0; s < count; ++s) blocks.push_back(random_floats(ODD + 1, 100 + s));
        for (int s = 0; s < count; ++s) {
            x.push_back(blocks[s].data() + 1);
            // Scale factors are 0.1, 0.2 and so on, one per block.
            g.push_back(0.1f * static_cast<float>(s + 1));
        }
        std::vector<float> acc = random_floats(ODD + 1, 13);
        if (reference) {
            qvn_scaled_add_group_reference(x.data(), g.data(), count, acc.data() + 1, ODD);
        } else {
            qvn_scaled_add_group(x.data(), g.data(), count, acc.data() + 1, ODD);
        }
        out.insert(out.end(), acc.begin(), acc.end());
    }
    return out;
}
std::vector<float> scaled_add_group_fast() { return scaled_add_group(false); }

// Stream A's and B's spectra of `bins` bins as the renderer stores them
// (qvn_spectral_source): real parts in both lanes of a bin, imaginary parts
// as (-im, im); bin 0 holds (DC, Nyquist) and no imaginary part.
std::vector<float> layout_spectra(int bins, unsigned seed) {
    // Builds four arrays of 2 * bins floats each; odd-numbered arrays hold imaginary parts. For an
    // input of 0.3, a real array stores (0.3, 0.3) and an imaginary array stores (-0.3, 0.3).
    const std::vector<float> v = random_floats(8 * static_cast<size_t>(bins), seed);
    std::vector<float> x(8 * static_cast<size_t>(bins));
    for (int a = 0; a < 4; ++a) {
        float* out = x.data() + static_cast<size_t>(a) * 2 * bins;
        const float* in = v.data() + static_cast<size_t>(a) * 2 * bins;
        const bool imaginary = a & 1;
        for (int k = 0; k < bins; ++k) {
            out[2 * k] = imaginary ? -in[2 * k] : in[2 * k];
            out[2 * k + 1] = in[2 * k];
        }
        // Bin 0 is overridden: real arrays keep two independent values, and imaginary arrays are
        // zeroed.
        out[0] = imaginary ? 0.0f : in[0];
        out[1] = imaginary ? 0.0f : in[1];
    }
    return x;
}

// The renderer's accumulation over shapes that take each build: 512 bins
// (AVX-512), 36 (AVX2 only), 6 (plain only); partition counts that end in a
// pair, a group of three or a lone partition.
struct spectral_shape {
    int count, partitions, bins, first_slot;
};
// Each shape gives the source count, partitions, bins per partition and first_slot, in that order.
const spectral_shape spectral_shapes[] = {{3, 5, 512, 2}, {9, 2, 36, 1}, {2, 7, 64, 3}, {4, 3, 6, 2}};

std::vector<float> spectral_accumulate(int which) {
    std::vector<float> out;
    unsigned seed = 20;
    for (const spectral_shape& c : spectral_shapes) {
        // Each accumulator holds partitions * bins complex values. Each source's h has twice that,
        // split into two halves passed as separate pointers.
        const size_t line = static_cast<size_t>(c.partitions) * c.bins;
        std::vector<std::vector<float>> x;
        std::vector<std::vector<Ipp32fc>> h;
        std::vector<qvn_spectral_source> src(c.count);
        for (int s = 0; s < c.count; ++s) {
            x.push_back(layout_spectra(c.bins, seed++));
            h.push_back(random_complex(2 * line, seed++));
        }
        for (int s = 0; s < c.count; ++s) {
            float* f = x[s].data();
            const int b = 2 * c.bins;
            // The four laid-out arrays follow each other at a stride of 2 * bins floats. The last
            // field, 0.5 + 0.1 * s, differs per source.
            src[s] = {f, f + b, f + 2 * b, f + 3 * b, h[s].data(), h[s].data() + line, 0.5f + 0.1f * s};
        }
        std::vector<std::vector<Ipp32fc>> acc;
        for (int a = 0; a < 4; ++a) acc.push_back(random_complex(line, seed++));
        Ipp32fc* const y[4] = {acc[0].data(), acc[1].data(), acc[2].data(), acc[3].data()};
        // 0 runs the tuned accumulation and 1 its reference. 2 and 3 run the partition-range
        // variant and its reference with the same bounds.
        switch (which) {
            case 0: qvn_spectral_accumulate(src.data(), c.count, y, c.first_slot, c.partitions, c.bins); break;
            case 1:
                qvn_spectral_accumulate_reference(src.data(), c.count, y, c.first_slot, c.partitions, c.bins);
                break;
            case 2:
                qvn_spectral_accumulate_partitions(src.data(), c.count, y, c.first_slot, c.partitions, c.bins, 1,
                                                   c.partitions);
                break;
            default:
                qvn_spectral_accumulate_partitions_reference(src.data(), c.count, y, c.first_slot, c.partitions,
                                                             c.bins, 1, c.partitions);
                break;
        }
        // All four accumulators are returned, so writes meant for one output that land in another
        // also show.
        for (const auto& a : acc) {
            const std::vector<float> f = as_floats(a);
            out.insert(out.end(), f.begin(), f.end());
        }
    }
    return out;
}
std::vector<float> spectral_both() { return spectral_accumulate(0); }
std::vector<float> spectral_both_reference() { return spectral_accumulate(1); }
std::vector<float> spectral_later_partitions() { return spectral_accumulate(2); }
std::vector<float> spectral_later_partitions_reference() { return spectral_accumulate(3); }

std::vector<float> split_spectra() {
    std::vector<float> out;
    // Lengths 16, 64 and 1024; the four split outputs of each length are appended in turn.
    for (int f : {16, 64, 1024}) {
        const std::vector<Ipp32fc> z = random_complex(f, 30 + f);
        std::vector<float> a_re(f), a_im(f), b_re(f), b_im(f);
        qvn_split_spectra(z.data(), f, a_re.data(), a_im.data(), b_re.data(), b_im.data());
        for (const auto* v : {&a_re, &a_im, &b_re, &b_im}) out.insert(out.end(), v->begin(), v->end());
    }
    return out;
}

// The inference kernels, with sizes that leave rests after the vector steps
// and that take the narrower build (vector dimensions of 40: AVX2 only).
std::vector<float> network_kernels() {
    std::vector<float> out;
    auto keep = [&](const std::vector<float>& v) { out.insert(out.end(), v.begin(), v.end()); };
    // W holds 64 * 101 floats, which covers every shape below. The matrix–vector products use 37
    // rows of 101, so both dimensions leave a rest after the vector steps.
    const std::vector<float> W = random_floats(64 * 101, 40), x0 = random_floats(101, 41), x1 = random_floats(101, 42);
    std::vector<float> y0(37), y1(37);
    qvn_nn_matvec(W.data(), 37, 101, x0.data(), y0.data());
    keep(y0);
    qvn_nn_matvec2(W.data(), 37, 101, x0.data(), x1.data(), y0.data(), y1.data());
    keep(y0);
    keep(y1);
    // 48 is taken as a vector dimension here alongside 40, the AVX2-only width.
    for (int n : {48, 40}) {
        std::vector<float> v0(n), v1(n);
        qvn_nn_vecmat(x0.data(), 23, W.data(), n, v0.data());
        keep(v0);
        qvn_nn_vecmat2(x0.data(), x1.data(), 23, W.data(), n, v0.data(), v1.data());
        keep(v0);
        keep(v1);
        // The product has 5 rows of n values each.
        std::vector<float> Y(static_cast<size_t>(5) * n);
        qvn_nn_matmul(x1.data(), 5, 9, W.data(), n, Y.data());
        keep(Y);
    }
    std::vector<float> c(45);
    qvn_nn_conv3x3(W.data(), x0.data(), x1.data(), W.data() + 200, 45, c.data());
    keep(c);
    // Activations over a range that reaches their limits, NaN-free.
    const std::vector<float> a = random_floats(101, 43, -30.0f, 30.0f);
    std::vector<float> s(101), t(101);
    // Inputs reach plus or minus 30, where sigmoid and tanh sit close to their limits.
    qvn_nn_sigmoid(a.data(), s.data(), 101);
    qvn_nn_tanh(a.data(), t.data(), 101);
    keep(s);
    keep(t);
    return out;
}

// The hand-tuned suppressor, whose pitch search sums correlations over many
// lags (AVX2: eight lags at once, the same sums bit for bit): a voiced
// signal in noise, its output and voice probabilities.
std::vector<float> hand_tuned_suppressor() {
    // Held for the whole workload, so creating, processing and destroying all run under the
    // hand-tuned choice.
    qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    DenoiseState* st = rnnoise_create(nullptr);
    // EXPECT is used because the function returns a vector. On a null state it returns an empty
    // one, which the test's non-empty check then rejects.
    EXPECT_NE(st, nullptr);
    if (!st) return {};
    const std::vector<float> noise = random_floats(480 * 40, 50, -300.0f, 300.0f);
    std::vector<float> out;
    std::vector<float> in(480), frame(480);
    for (int f = 0; f < 40; ++f) {
        for (int i = 0; i < 480; ++i) {
            // Each of the 40 frames of 480 samples at 48 kHz holds 180 Hz and 360 Hz tones with
            // amplitudes 8000 and 3000, plus uniform noise within plus or minus 300.
            const double t = (f * 480 + i) / 48000.0;
            in[i] = static_cast<float>(8000.0 * std::sin(2 * M_PI * 180.0 * t) +
                                       3000.0 * std::sin(2 * M_PI * 360.0 * t)) +
                    noise[static_cast<size_t>(f) * 480 + i];
        }
        // Each frame contributes its return value, the pitch and 480 output samples, 40 * 482
        // values in all.
        out.push_back(rnnoise_process_frame(st, frame.data(), in.data()));
        out.push_back(static_cast<float>(rnnoise_get_pitch(st)));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    rnnoise_destroy(st);
    return out;
}

// ---- The table ----------------------------------------------------------------

struct kernel_family {
    const char* name;
    // Runs the workload at whatever level is currently set.
    std::vector<float> (*run)();
    // The plain reference; null: the same workload at the plain level.
    std::vector<float> (*reference)();
    double tolerance;  // relative to max(1, |reference|); 0: bit for bit
};

// Gives the group workload a no-argument form with the reference switched on, so it fits the
// table's function pointer.
std::vector<float> scaled_add_group_reference_run() { return scaled_add_group(true); }

// Families with a null reference are compared against their own workload run at the plain level.
const kernel_family families[] = {
    {"complex_multiply_add", complex_multiply_add, nullptr, 1e-6},
    {"complex_multiply", complex_multiply, nullptr, 1e-6},
    {"real_multiply_add", real_multiply_add, nullptr, 1e-6},
    {"dot_product", dot_product, nullptr, 1e-5},
    {"lagged_correlation", lagged_correlation, nullptr, 0.0},
    {"scaled_add", scaled_add, nullptr, 0.0},
    {"scaled_add_group", scaled_add_group_fast, scaled_add_group_reference_run, 1e-6},
    {"spectral_accumulate", spectral_both, spectral_both_reference, 1e-5},
    {"spectral_accumulate_partitions", spectral_later_partitions, spectral_later_partitions_reference, 1e-5},
    {"split_spectra", split_spectra, nullptr, 0.0},
    {"network_kernels", network_kernels, nullptr, 1e-5},
    {"hand_tuned_suppressor", hand_tuned_suppressor, nullptr, 0.0},
};

struct family_at_level {
    kernel_family family;
    qvn_cpu_level level;
};

// Used by the test framework to print a parameter in failure messages.
void PrintTo(const family_at_level& c, std::ostream* os) {
    *os << c.family.name << " at level " << static_cast<int>(c.level);
}

class every_kernel_build : public testing::TestWithParam<family_at_level> {
protected:
    void TearDown() override { qvn_cpu_limit(qvn_cpu_detected()); }
};

TEST_P(every_kernel_build, agrees_with_the_plain_reference) {
    const kernel_family& f = GetParam().family;
    const qvn_cpu_level level = GetParam().level;
    // Levels are compared as integers, so any level above the detected one is skipped.
    if (static_cast<int>(level) > static_cast<int>(qvn_cpu_detected())) GTEST_SKIP() << "not on this CPU";
    // The expectation is computed at plain first. Asserting the return value confirms the limit
    // took effect before anything runs.
    ASSERT_EQ(qvn_cpu_limit(qvn_cpu_level::plain), qvn_cpu_level::plain);
    const std::vector<float> expected = f.reference ? f.reference() : f.run();
    ASSERT_EQ(qvn_cpu_limit(level), level);
    // Both the limit's answer and the level in use must equal the target, so the run really
    // happens at that level.
    ASSERT_EQ(qvn_cpu_level_in_use(), level);
    const std::vector<float> got = f.run();
    ASSERT_EQ(got.size(), expected.size());
    // An empty result would pass the loop vacuously; the suppressor workload returns one if
    // creation fails.
    ASSERT_FALSE(got.empty());
    for (size_t i = 0; i < got.size(); ++i) {
        if (f.tolerance == 0.0) {
            // memcmp compares bit patterns, so +0 against -0 counts as a mismatch.
            ASSERT_EQ(std::memcmp(&got[i], &expected[i], sizeof(float)), 0)
                << "value " << i << ": " << got[i] << " against " << expected[i];
        } else {
            // The tolerance is absolute for values up to 1 and relative above: an expected 250
            // with 1e-5 allows 0.0025.
            const double scale = std::max(1.0, std::fabs(static_cast<double>(expected[i])));
            ASSERT_NEAR(got[i], expected[i], f.tolerance * scale) << "value " << i;
        }
    }
}

// Twelve families times three levels gives 36 cases; those above the CPU's level skip at run time.
std::vector<family_at_level> every_family_at_every_level() {
    std::vector<family_at_level> cases;
    for (const kernel_family& f : families)
        for (qvn_cpu_level l : {qvn_cpu_level::plain, qvn_cpu_level::avx2, qvn_cpu_level::avx512})
            cases.push_back({f, l});
    return cases;
}

std::string case_name(const testing::TestParamInfo<family_at_level>& info) {
    // Indexed by the level's integer value, in the order plain, avx2, avx512.
    const char* level[] = {"plain", "avx2", "avx512"};
    return std::string(info.param.family.name) + "_" + level[static_cast<int>(info.param.level)];
}

INSTANTIATE_TEST_SUITE_P(families, every_kernel_build, testing::ValuesIn(every_family_at_every_level()), case_name);

// The switch narrows and restores, and never claims more than the CPU runs.
TEST(qvn_cpu_features, the_switch_narrows_to_any_level_and_restores_the_detected_one) {
    // Limiting to plain is honoured and then denies AVX2. Asking for AVX-512 is clamped to the
    // detected level, -3 clamps to plain, and 9 clamps to the detected level.
    const qvn_cpu_level detected = qvn_cpu_detected();
    EXPECT_EQ(qvn_cpu_level_in_use(), detected);
    EXPECT_EQ(qvn_cpu_limit(qvn_cpu_level::plain), qvn_cpu_level::plain);
    EXPECT_FALSE(qvn_cpu_allows(qvn_cpu_level::avx2));
    EXPECT_TRUE(qvn_cpu_allows(qvn_cpu_level::plain));
    EXPECT_EQ(qvn_cpu_limit(qvn_cpu_level::avx512), detected);
    EXPECT_EQ(qvn_cpu_level_in_use(), detected);
    EXPECT_EQ(qvn_cpu_limit(static_cast<qvn_cpu_level>(-3)), qvn_cpu_level::plain);
    EXPECT_EQ(qvn_cpu_limit(static_cast<qvn_cpu_level>(9)), detected);
}

}  // namespace
