/*
 * Tests for the building of head-related spectra from the two response tables and for the 3D
 * renderer that uses them. Each test overrides the tables with impulse patterns, either probes
 * that name their row by the tap they sit on or identities that pass the signal through. A rig
 * bundles a common object with its spectra, control flags, a renderer and its sources. Its call()
 * fills the sources' blocks, runs one process_3d_mixer call and appends the planar left and right
 * halves of the output. The checks cover partitioned spectra, shared and counted spectra sets,
 * refused sizes, one-block latency, neighbour weights, distance gain, stereo folding, tails,
 * allocation, reset and silence.
 */
#include "effects/quorvane_mixer_3d.h"
#include "effects/qvn_hrtf_spectra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "data/quorvane_tables.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_flags.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_source.h"
#include "tests/support/allocation_counter.h"

namespace {

constexpr int ROWS = QVN_HRIR_ROWS;
constexpr int TAPS = QVN_HRIR_TAPS;

// For example, quality 3 gives 2048 taps and quality 5 gives 8192.
int hrir_length_for(int quality) { return 256 << quality; }

// Derived sizes as the sound manager sets them: partitions of B taps.
quorvane_common_object make_common(int block, int quality) {
    quorvane_common_object common{};
    common.library_configuration.output_sampling_rate = 48000;
    common.library_configuration.output_number_frames = block;
    common.library_configuration.output_number_channels = 2;
    common.library_configuration.spatial_quality = quality;
    // For block 480, l is 512 and the FFT is 1024, so one block convolved with one block-long
    // partition fits without circular wrap.
    const int l = next_power_of_2(block);
    common.hrir_length = hrir_length_for(quality);
    common.fft_size = 2 * l;
    // A response shorter than a block is padded to l taps, so there is always at least one whole
    // partition.
    common.filter_length = common.hrir_length < block ? l : common.hrir_length;
    // Ceiling division: 2048 taps in blocks of 480 give (2048 + 479) / 480 = 5 partitions, and
    // blocks of 512 give exactly 4.
    common.num_partitions = (common.filter_length + block - 1) / block;
    return common;
}

// Installs two head-related tables for the lifetime of the object.
struct table_override {
    std::vector<float> left, right;
    // Both tables start all zero, with ROWS rows of TAPS taps. The right table is copied from the
    // still-zero left one.
    table_override() : left(static_cast<size_t>(ROWS) * TAPS, 0.0f), right(left) {}
    // Registers the vectors' buffers. The spectra built afterwards read these buffers, so
    // install() must run after the values are written.
    void install() {
        quorvane_set_table_override(quorvane_table_id::j_l_irs, left.data(), ROWS, TAPS);
        quorvane_set_table_override(quorvane_table_id::j_r_irs, right.data(), ROWS, TAPS);
    }
    // Removes both overrides, so later tests see the built-in tables again.
    ~table_override() {
        quorvane_set_table_override(quorvane_table_id::j_l_irs, nullptr, 0, 0);
        quorvane_set_table_override(quorvane_table_id::j_r_irs, nullptr, 0, 0);
    }
};

// Probe tables: row r of the left table is a unit impulse at tap 3r, of the
// right table at tap 3r + 1, so every tap of the output names the row (and
// ear) it came from and its height is that row's weight.
struct probe_tables : table_override {
    probe_tables() {
        // The highest row used here, 671, puts its right-ear impulse at tap 2014. This fits only a
        // filter of at least 2015 taps.
        for (int r = 0; r < ROWS; ++r) {
            left[static_cast<size_t>(r) * TAPS + 3 * r] = 1.0f;
            right[static_cast<size_t>(r) * TAPS + 3 * r + 1] = 1.0f;
        }
        install();
    }
};

// Identity tables: every row a unit impulse at tap 0 (a transparent renderer).
struct identity_tables : table_override {
    identity_tables() {
        for (int r = 0; r < ROWS; ++r) {
            left[static_cast<size_t>(r) * TAPS] = 1.0f;
            right[static_cast<size_t>(r) * TAPS] = 1.0f;
        }
        install();
    }
};

// Full spectrum of a packed half spectrum of a real signal.
std::vector<Ipp32fc> unpack(const Ipp32fc* packed, int f) {
    // The inverse transform below takes the whole spectrum. Bin 0 of the packed form carries DC in
    // re and Nyquist in im, both real. Bins above half are the conjugates of their mirrors.
    std::vector<Ipp32fc> full(f);
    const int half = f / 2;
    full[0] = {packed[0].re, 0.0f};
    full[half] = {packed[0].im, 0.0f};
    for (int k = 1; k < half; ++k) {
        full[k] = packed[k];
        full[f - k] = {packed[k].re, -packed[k].im};
    }
    return full;
}

// A renderer with its own common object, control state and sources.
struct rig {
    quorvane_common_object common;
    quorvane_flags flags;
    std::unique_ptr<mixer_3d> renderer;
    std::vector<std::unique_ptr<qvn_source>> owned;
    std::vector<qvn_source*> sources;
    int n;

    // Spectra are initialised before the renderer is built, because the renderer refuses a common
    // object without them. Attenuation is set to 0 so that probe heights are the row weights
    // alone.
    rig(int block, int quality) : common(make_common(block, quality)), n(block) {
        qvn_hrtf_spectra::initialize(&common);
        renderer = std::make_unique<mixer_3d>(&flags, &common, block);
        flags.set_state(QVN_CONTROL_MIXING_3D_ATTENUATION, 0);
    }
    // The renderer is destroyed before the spectra are released, so it never outlives the set it
    // was built on.
    ~rig() {
        renderer.reset();
        qvn_hrtf_spectra::release(&common);
    }
    qvn_source* add(int channels, int azimuth, int elevation, int distance) {
        // Source ids are 1-based positions in owned. Every source gets room for fft_size-long
        // spectra of num_partitions partitions.
        owned.push_back(std::make_unique<qvn_source>(static_cast<int>(owned.size()) + 1, channels,
                                                     n, common.fft_size, common.num_partitions));
        qvn_source* s = owned.back().get();
        // place() sets changed, so the first render computes rows and weights.
        place(s, azimuth, elevation, distance);
        sources.push_back(s);
        return s;
    }
    // Distance is split into a near part capped at 300 and the rest: 150 gives 150 and 0, and 500
    // gives 300 and 200.
    static void place(qvn_source* s, int azimuth, int elevation, int distance) {
        s->azimuth = azimuth;
        s->elevation = elevation;
        s->near_distance = std::min(distance, 300);
        s->far_distance = std::max(distance - 300, 0);
        s->changed = true;
    }
    // One call: each source delivers its channels from `signal` at block t
    // (all channels get the same samples times the channel's factor) unless
    // `signal` is empty. Appends the output to left / right.
    void call(qvn_source* s, const std::vector<float>* signal, int t, std::vector<float>& left,
              std::vector<float>& right, float second_channel_factor = 1.0f) {
        if (s) {
            // A null signal marks the source silent for this call, while the renderer may still
            // play out earlier blocks.
            s->has_audio = signal != nullptr;
            if (signal) {
                for (int c = 0; c < s->num_channels; ++c)
                    for (int i = 0; i < n; ++i)
                        s->channel_data[c].block[i] =
                            (*signal)[static_cast<size_t>(t) * n + i] *
                            (c == 1 ? second_channel_factor : 1.0f);
            }
        }
        std::vector<float> out(2 * n, 12345.0f);  // sentinel: every value must be written
        renderer->process_3d_mixer(out.data(), &sources);
        // The output is planar: n left samples followed by n right samples.
        left.insert(left.end(), out.begin(), out.begin() + n);
        right.insert(right.end(), out.begin() + n, out.end());
    }
};

// Output of one source at a fixed place for an impulse at sample 0.
void impulse_response(rig& r, qvn_source* s, int calls, std::vector<float>& left,
                      std::vector<float>& right) {
    std::vector<float> signal(static_cast<size_t>(r.n), 0.0f);
    // A unit impulse at sample 0 of the first call only. The later calls are silent, so the whole
    // response rings out.
    signal[0] = 1.0f;
    r.call(s, &signal, 0, left, right);
    for (int t = 1; t < calls; ++t) r.call(s, nullptr, t, left, right);
}

// Rows heard in a probe-table response: row -> height, from the left ear.
std::map<int, float> rows_heard(const std::vector<float>& left, int n) {
    std::map<int, float> rows;
    // The first block is skipped because output starts one block late. Sample i then holds tap i -
    // n, and a probe left-ear impulse at tap 3r belongs to row r.
    for (size_t i = n; i < left.size(); ++i) {
        // The threshold ignores FFT rounding noise but keeps dropped-weight cases measurable.
        if (std::fabs(left[i]) > 1e-4f) {
            const int tap = static_cast<int>(i) - n;
            EXPECT_EQ(tap % 3, 0) << "left ear sample " << i << " names no row";
            rows[tap / 3] = left[i];
        }
    }
    return rows;
}

// As the cases below use it, each level has 7 elevation rows of 24 azimuth steps. Azimuth 90 is
// step 6, elevation 0 is row 3, and distance 200 is level 2.
int row(int level, int elevation_row, int step) { return level * 168 + elevation_row * 24 + step; }

}  // namespace

// ---- Shared spectra ----------------------------------------------------------

TEST(mixer_3d_dataset, partitions_of_block_taps_reproduce_each_row) {
    table_override tables;
    // Random taps make each row distinguishable, so a shifted or misplaced partition shows up as a
    // mismatch.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& v : tables.left) v = u(rng);
    for (float& v : tables.right) v = u(rng);
    tables.install();

    struct sizes { int block, quality; };
    // Block lengths cover one that is not a power of two (480, 960), powers of two (512, 1024) and
    // the longest response (quality 5).
    for (const sizes c : {sizes{480, 3}, sizes{512, 1}, sizes{960, 1}, sizes{1024, 2},
                          sizes{480, 5}}) {
        SCOPED_TRACE(::testing::Message() << "B " << c.block << " quality " << c.quality);
        quorvane_common_object common = make_common(c.block, c.quality);
        qvn_hrtf_spectra::initialize(&common);
        ASSERT_NE(common.hrtf_left, nullptr);
        ASSERT_NE(common.hrtf_right, nullptr);
        const int f = common.fft_size;
        // A non-scaling-flag transform of the FFT size, used to bring each partition's spectrum
        // back to taps.
        quorvane_FFT fft(f, false);
        std::vector<float> time(f);
        // Rows spread over the table, including the first and row 671.
        for (int r : {0, 241, 671}) {
            for (int ear = 0; ear < 2; ++ear) {
                const std::vector<float>& table = ear == 0 ? tables.left : tables.right;
                const Ipp32fc* spectra = (ear == 0 ? common.hrtf_left : common.hrtf_right)[r];
                // Partition j holds partition-relative taps j * block onward in its first block
                // and zeros after. Taps at or past filter_length are zero. With block 480 and
                // quality 3, partition 4 covers taps 1920 to 2399, but only those below 2048 come
                // from the table.
                for (int j = 0; j < common.num_partitions; ++j) {
                    std::vector<Ipp32fc> full = unpack(spectra + static_cast<size_t>(j) * f / 2, f);
                    fft.IFFT_no_save(full.data(), time.data(), f);
                    for (int i = 0; i < f; ++i) {
                        const int tap = j * c.block + i;
                        const float expected = i < c.block && tap < common.filter_length
                                                   ? table[static_cast<size_t>(r) * TAPS + tap]
                                                   : 0.0f;
                        ASSERT_NEAR(time[i], expected, 2e-5f)
                            << "row " << r << " ear " << ear << " partition " << j << " sample " << i;
                    }
                }
            }
        }
        // Release empties both pointers, and releasing an already emptied object must not throw.
        qvn_hrtf_spectra::release(&common);
        EXPECT_EQ(common.hrtf_left, nullptr);
        EXPECT_EQ(common.hrtf_right, nullptr);
        qvn_hrtf_spectra::release(&common);  // a second free is harmless
    }
}

TEST(mixer_3d_dataset, common_objects_share_spectra_only_for_the_same_tables_and_sizes) {
    // The count is taken first, so sets held by other tests are not counted here.
    const int sets_before = qvn_hrtf_spectra::live_sets();
    identity_tables tables;
    // Bin 0 of partition 0 of row r holds (DC, Nyquist) of its first block of
    // taps: the height of the impulse at tap 0, twice.
    auto dc = [](const quorvane_common_object& c, int r) { return c.hrtf_left[r][0].re; };
    {
        // a and b have the same sizes and tables, so they must share one set. other differs in
        // block length and needs its own, hence two new sets.
        quorvane_common_object a = make_common(480, 2), b = make_common(480, 2), other = make_common(512, 2);
        for (quorvane_common_object* c : {&a, &b, &other}) qvn_hrtf_spectra::initialize(c);
        EXPECT_EQ(a.hrtf_left, b.hrtf_left);
        EXPECT_EQ(a.hrtf_right, b.hrtf_right);
        EXPECT_NE(a.hrtf_left, other.hrtf_left);
        EXPECT_EQ(qvn_hrtf_spectra::live_sets(), sets_before + 2);

        // New values installed at the same address: spectra of their own,
        // while the holders of the old ones keep them unchanged.
        for (int r = 0; r < ROWS; ++r) tables.left[static_cast<size_t>(r) * TAPS] = 2.0f;
        tables.install();
        quorvane_common_object swapped = make_common(480, 2);
        qvn_hrtf_spectra::initialize(&swapped);
        EXPECT_NE(swapped.hrtf_left, a.hrtf_left);
        EXPECT_NEAR(dc(swapped, 300), 2.0f, 1e-6f);
        // a's set still reports the old height, so building a new set does not alter a live one.
        EXPECT_NEAR(dc(a, 300), 1.0f, 1e-6f);
        EXPECT_EQ(qvn_hrtf_spectra::live_sets(), sets_before + 3);

        // Back to the built-in tables: neither substitute's spectra.
        quorvane_set_table_override(quorvane_table_id::j_l_irs, nullptr, 0, 0);
        quorvane_set_table_override(quorvane_table_id::j_r_irs, nullptr, 0, 0);
        quorvane_common_object builtin = make_common(480, 2);
        qvn_hrtf_spectra::initialize(&builtin);
        EXPECT_NE(builtin.hrtf_left, a.hrtf_left);
        EXPECT_NE(builtin.hrtf_left, swapped.hrtf_left);

        // The first holder letting go leaves the second's spectra intact.
        qvn_hrtf_spectra::release(&a);
        EXPECT_NEAR(dc(b, 300), 1.0f, 1e-6f);
        // Once every holder has released, the live count is back where it started.
        for (quorvane_common_object* c : {&b, &other, &swapped, &builtin}) qvn_hrtf_spectra::release(c);
    }
    EXPECT_EQ(qvn_hrtf_spectra::live_sets(), sets_before);
}

TEST(mixer_3d_dataset, refuses_inconsistent_sizes_and_tables_without_building) {
    {
        quorvane_common_object common = make_common(480, 3);
        // Quality 3 at block 480 has 2048 taps, which is 5 partitions, not 4.
        common.num_partitions = 4;  // filter_length / 512: partitions are B taps long
        EXPECT_THROW(qvn_hrtf_spectra::initialize(&common), quorvane_exception);
        EXPECT_EQ(common.hrtf_left, nullptr);
    }
    {
        quorvane_common_object common = make_common(960, 3);
        // Block 960 needs an FFT of at least 1920 points. 1024 is too short.
        common.fft_size = 1024;  // shorter than two blocks: circular wrap
        EXPECT_THROW(qvn_hrtf_spectra::initialize(&common), quorvane_exception);
    }
    {
        // A left table of 100 rows, too few for the grid of rows the renderer indexes, must be
        // refused and must leave the spectra empty.
        std::vector<float> small(100 * TAPS, 0.0f);
        quorvane_set_table_override(quorvane_table_id::j_l_irs, small.data(), 100, TAPS);
        quorvane_common_object common = make_common(480, 1);
        EXPECT_THROW(qvn_hrtf_spectra::initialize(&common), quorvane_exception);
        EXPECT_EQ(common.hrtf_left, nullptr);
        // EXPECT_THROW catches the exception, so this restore is reached either way.
        quorvane_set_table_override(quorvane_table_id::j_l_irs, nullptr, 0, 0);
    }
    // A null common object is refused as well.
    EXPECT_THROW(qvn_hrtf_spectra::initialize(nullptr), quorvane_exception);
}

// ---- Rendering ------------------------------------------------------------------

TEST(mixer_3d_render, identity_responses_give_the_input_one_block_late) {
    identity_tables tables;
    for (int block : {480, 512, 960, 1024}) {
        SCOPED_TRACE(::testing::Message() << "B " << block);
        rig r(block, 2);
        qvn_source* s = r.add(1, 30, 0, 100);
        const int calls = 8;
        std::vector<float> signal(static_cast<size_t>(calls) * block);
        std::mt19937 rng(block);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        for (float& v : signal) v = u(rng);
        std::vector<float> left, right;
        for (int t = 0; t < calls; ++t) {
            // Moving changes which rows are used, but every row is the same impulse. Any click at
            // the switch would break the comparison.
            if (t == 4) rig::place(s, -120, 30, 250);  // responses change, all identical
            r.call(s, &signal, t, left, right);
        }
        // The first block is pure latency and must be silent.
        for (int i = 0; i < block; ++i) {
            ASSERT_NEAR(left[i], 0.0f, 1e-6f) << i;
            ASSERT_NEAR(right[i], 0.0f, 1e-6f) << i;
        }
        // After that, each sample is the input exactly one block earlier on both ears.
        for (size_t i = block; i < left.size(); ++i) {
            ASSERT_NEAR(left[i], signal[i - block], 2e-5f) << i;
            ASSERT_NEAR(right[i], signal[i - block], 2e-5f) << i;
        }
    }
}

TEST(mixer_3d_render, neighbour_weights_between_grid_points) {
    probe_tables tables;
    struct place_case {
        const char* what;
        int azimuth, elevation, distance;
        bool reverb;
        std::map<int, float> rows;  // expected rows and their weights
    };
    // Worked weights: azimuth 10 lies 10/15 of the way from step 0 to step 1, and -10 becomes 350,
    // which lies 1/3 of the way from step 23 (345) to step 0. Elevation -75 is midway between -90
    // and -60. Distance levels sit at 0, 100 and 200, so 40 gives 0.6 / 0.4 and 150 gives 0.5 /
    // 0.5. 500 stays on level 3, and with reverb off level 1 is used regardless of distance.
    const std::vector<place_case> cases = {
        {"on the grid", 0, 0, 100, true, {{row(1, 3, 0), 1.0f}}},
        {"azimuth 10: steps 0 and 1", 10, 0, 100, true,
         {{row(1, 3, 0), 1.0f / 3}, {row(1, 3, 1), 2.0f / 3}}},
        {"azimuth -10 (350): steps 23 and 0", -10, 0, 100, true,
         {{row(1, 3, 23), 2.0f / 3}, {row(1, 3, 0), 1.0f / 3}}},
        {"azimuth 90 on the right", 90, 0, 100, true, {{row(1, 3, 6), 1.0f}}},
        {"elevation -75: rows -90 and -60", 0, -75, 100, true,
         {{row(1, 0, 0), 0.5f}, {row(1, 1, 0), 0.5f}}},
        {"elevation +90 alone", 45, 90, 100, true, {{row(1, 6, 3), 1.0f}}},
        {"elevation -90 alone", 0, -90, 100, true, {{row(1, 0, 0), 1.0f}}},
        {"distance 150: levels 1 and 2", 0, 0, 150, true,
         {{row(1, 3, 0), 0.5f}, {row(2, 3, 0), 0.5f}}},
        {"distance 40: levels 0 and 1", 0, 0, 40, true,
         {{row(0, 3, 0), 0.6f}, {row(1, 3, 0), 0.4f}}},
        {"distance 500: level 3", 0, 0, 500, true, {{row(3, 3, 0), 1.0f}}},
        {"reverb off: level 1 whatever the distance", 0, 0, 250, false, {{row(1, 3, 0), 1.0f}}},
        {"reverb off at distance 0", 0, 0, 0, false, {{row(1, 3, 0), 1.0f}}},
        // (1 - 14/15) * (1 - 29/30) = 0.0022 is dropped; the rest keep their weights.
        {"a weight below 0.01 is dropped, not renormalised", 1, 1, 100, true,
         {{row(1, 3, 0), 14.0f / 15 * 29.0f / 30},
          {row(1, 4, 0), 14.0f / 15 * 1.0f / 30},
          {row(1, 3, 1), 1.0f / 15 * 29.0f / 30}}},
    };
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.what);
        rig r(512, 3);  // filter_length 2048 holds every probe tap (3 * 671 + 1)
        // Reverb selects whether distance picks the level.
        r.flags.set_state(QVN_CONTROL_MIXING_3D_REVERB_ENABLE, c.reverb ? 1 : 0);
        qvn_source* s = r.add(1, c.azimuth, c.elevation, c.distance);
        std::vector<float> left, right;
        // P + 3 calls cover the one-block delay plus every partition of the response.
        impulse_response(r, s, r.common.num_partitions + 3, left, right);
        const std::map<int, float> heard = rows_heard(left, r.n);
        // Exactly the expected rows must sound, with no stray or renormalised neighbours.
        ASSERT_EQ(heard.size(), c.rows.size());
        for (const auto& [index, weight] : c.rows) {
            ASSERT_EQ(heard.count(index), 1u) << "row " << index;
            EXPECT_NEAR(heard.at(index), weight, 1e-5f) << "row " << index;
            // The right ear hears the same weight at its probe tap 3r + 1, one block late.
            EXPECT_NEAR(right[r.n + 3 * index + 1], weight, 1e-5f) << "right ear, row " << index;
        }
    }
}

TEST(mixer_3d_render, distance_attenuation_in_dB_up_to_the_maximum_distance) {
    identity_tables tables;
    struct attenuation_case { int attenuation, max_distance, distance; float gain_dB; };
    // As the cases show, the gain is the attenuation in dB per 100 of distance, with distance
    // capped at the maximum. 200 at 6 dB gives -12, 500 capped at 300 gives -18, and 100 at 6 dB
    // gives -6.
    for (const attenuation_case c : {attenuation_case{6, 300, 200, -12.0f},
                                     attenuation_case{6, 300, 500, -18.0f},
                                     attenuation_case{6, 200, 100, -6.0f},
                                     attenuation_case{0, 300, 200, 0.0f},
                                     attenuation_case{6, 300, 0, 0.0f},
                                     attenuation_case{40, 2000000000, 2000000000, -1e9f}}) {
        SCOPED_TRACE(::testing::Message() << c.attenuation << " dB, max " << c.max_distance
                                          << ", distance " << c.distance);
        rig r(480, 1);
        r.flags.set_state(QVN_CONTROL_MIXING_3D_ATTENUATION, c.attenuation);
        r.flags.set_state(QVN_CONTROL_MIXING_3D_MAX_DISTANCE, c.max_distance);
        qvn_source* s = r.add(1, 0, 0, c.distance);
        std::vector<float> left, right;
        impulse_response(r, s, 2, left, right);
        // Anything below -200 dB is expected as silence.
        const float expected = c.gain_dB < -200.0f ? 0.0f : std::pow(10.0f, c.gain_dB / 20.0f);
        // Identity tables put the gain on the first sample of the second block.
        EXPECT_NEAR(left[r.n], expected, 1e-4f);
        EXPECT_NEAR(right[r.n], expected, 1e-4f);
    }
}

TEST(mixer_3d_render, stereo_talker_is_the_channel_average_times_root_two) {
    probe_tables tables;
    rig r(480, 3);
    qvn_source* stereo = r.add(2, 40, 0, 100);
    std::vector<float> signal(480 * 4);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (float& v : signal) v = u(rng);
    // Right channel alone (left silent): still heard, at half the amplitude
    // of the channel times 1.4142135.
    std::vector<float> zeros(signal.size(), 0.0f);
    std::vector<float> stereo_left, stereo_right;
    // Channels are filled by hand because call() gives every channel the same samples.
    for (int t = 0; t < 4; ++t) {
        stereo->has_audio = true;
        for (int i = 0; i < 480; ++i) {
            stereo->channel_data[0].block[i] = zeros[t * 480 + i];
            stereo->channel_data[1].block[i] = signal[t * 480 + i];
        }
        std::vector<float> out(960);
        r.renderer->process_3d_mixer(out.data(), &r.sources);
        stereo_left.insert(stereo_left.end(), out.begin(), out.begin() + 480);
    }

    rig m(480, 3);
    qvn_source* mono = m.add(1, 40, 0, 100);
    std::vector<float> mono_left, mono_right;
    // A mono source at the same place and with the same signal is the yardstick.
    for (int t = 0; t < 4; ++t) m.call(mono, &signal, t, mono_left, mono_right);
    double energy = 0.0;
    for (size_t i = 0; i < mono_left.size(); ++i) {
        // The stereo talker is the channel average (0 + x) / 2 times √2, so the right channel
        // alone gives x * 0.5 * 1.4142135.
        ASSERT_NEAR(stereo_left[i], mono_left[i] * 0.5f * 1.4142135f, 1e-5f) << i;
        energy += mono_left[i] * mono_left[i];
    }
    // A real signal must be heard, or equal outputs would prove nothing.
    EXPECT_GT(energy, 1.0);
}

TEST(mixer_3d_render, moving_a_source_or_switching_reverb_takes_effect_at_the_next_call) {
    probe_tables tables;
    rig r(512, 3);
    qvn_source* s = r.add(1, 0, 0, 200);
    std::vector<float> left, right;
    // Distance 200 with reverb on gives level 2 alone.
    impulse_response(r, s, r.common.num_partitions + 3, left, right);
    // Computing the rows clears changed.
    EXPECT_EQ(s->changed, false);
    EXPECT_EQ(s->channel_data[0].indices[0], row(2, 3, 0));
    EXPECT_FLOAT_EQ(s->channel_data[0].weights[0], 1.0f);

    // The reverb control alone (no `changed`) recomputes: level 1.
    r.flags.set_state(QVN_CONTROL_MIXING_3D_REVERB_ENABLE, 0);
    std::vector<float> l2, r2;
    impulse_response(r, s, r.common.num_partitions + 3, l2, r2);
    std::map<int, float> heard = rows_heard(l2, r.n);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard.begin()->first, row(1, 3, 0));

    // A move is heard from the next call on.
    rig::place(s, 90, 0, 200);
    std::vector<float> l3, r3;
    impulse_response(r, s, r.common.num_partitions + 3, l3, r3);
    heard = rows_heard(l3, r.n);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard.begin()->first, row(1, 3, 6));

    // Without a change nothing is recomputed: weights written by hand stay.
    s->channel_data[0].weights[0] = 0.25f;
    std::vector<float> l4, r4;
    impulse_response(r, s, 1, l4, r4);
    EXPECT_FLOAT_EQ(s->channel_data[0].weights[0], 0.25f);
}

TEST(mixer_3d_render, tail_rings_out_and_a_gap_never_replays_old_audio) {
    probe_tables tables;
    rig r(480, 3);  // P = 5
    const int p = r.common.num_partitions;
    qvn_source* s = r.add(1, 0, 90, 100);  // row(1, 6, 0) = 312: left tap 936
    const int tap = 3 * row(1, 6, 0);
    // Nothing has been delivered, so nothing rings.
    EXPECT_FALSE(r.renderer->has_tail());

    std::vector<float> signal(480 * 40, 0.0f);
    signal[0] = 1.0f;           // block 0 delivered
    signal[20 * 480 + 7] = 0.5f;  // block 20 delivered after a gap
    std::vector<float> left, right;
    r.call(s, &signal, 0, left, right);
    // The call after the last delivery still renders the source (its block
    // enters stream A), then P + 1 calls may sound.
    int tail_calls = 0;
    // Before each call the renderer is asked whether anything still rings. Calls it declares quiet
    // must output exact zeros.
    for (int t = 1; t < 20; ++t) {
        const bool ringing = r.renderer->has_tail();
        r.call(s, nullptr, t, left, right);
        if (ringing) {
            ++tail_calls;
        } else {
            for (int i = 0; i < 480; ++i) ASSERT_EQ(left[t * 480 + i], 0.0f);
        }
    }
    // One call renders the delivered block, then P + 1 more calls can sound, which is 7 for P = 5.
    EXPECT_EQ(tail_calls, p + 2);
    EXPECT_FALSE(r.renderer->has_tail());
    // The impulse comes out at output index block + tap: one block of latency plus the probe's
    // delay.
    EXPECT_NEAR(left[480 + tap], 1.0f, 1e-5f);  // heard one block late, after the tap's delay

    // A block delivered after a long gap must not bring back anything from before the gap.
    r.call(s, &signal, 20, left, right);
    for (int t = 21; t < 30; ++t) r.call(s, nullptr, t, left, right);
    // Everything heard from the gap on is the new block's impulse alone.
    for (size_t i = 480 + tap + 1; i < left.size(); ++i) {
        const float expected = i == static_cast<size_t>(21 * 480 + 7 + tap) ? 0.5f : 0.0f;
        ASSERT_NEAR(left[i], expected, 1e-5f) << i;
    }
}

TEST(mixer_3d_render, several_sources_sum_and_silent_entries_cost_nothing) {
    probe_tables tables;
    rig r(1024, 3);
    // Ten sources (more than one group of the accumulation), distinct rows.
    std::vector<qvn_source*> talkers;
    // Azimuths 0 to 135 in steps of 15 are steps 0 to 9, one distinct row each.
    for (int k = 0; k < 10; ++k) talkers.push_back(r.add(1, 15 * k, 0, 100));
    qvn_source* quiet = r.add(2, 0, 0, 100);  // never delivers
    (void)quiet;
    std::vector<float> out(2048);
    for (int k = 0; k < 10; ++k) {
        talkers[k]->has_audio = true;
        // Source k sends an impulse of height k + 1, so each output height names its source.
        std::fill(talkers[k]->channel_data[0].block, talkers[k]->channel_data[0].block + 1024, 0.0f);
        talkers[k]->channel_data[0].block[0] = static_cast<float>(k + 1);
    }
    std::vector<float> left, right;
    for (int t = 0; t < 4; ++t) {
        r.renderer->process_3d_mixer(out.data(), &r.sources);
        left.insert(left.end(), out.begin(), out.begin() + 1024);
        // Only the first call carries audio, and the rest let the response play out.
        for (qvn_source* s : talkers) s->has_audio = false;
    }
    for (int k = 0; k < 10; ++k)
        EXPECT_NEAR(left[1024 + 3 * row(1, 3, k)], static_cast<float>(k + 1), 1e-4f) << k;

    // Steady state allocates nothing.
    qvn_test::allocation_window window;
    for (int t = 0; t < 3; ++t) {
        for (qvn_source* s : talkers) s->has_audio = true;
        r.renderer->process_3d_mixer(out.data(), &r.sources);
    }
    // A move forces a recomputation of rows and weights in the next call.
    rig::place(talkers[0], 100, 10, 50);  // a recomputation allocates nothing either
    r.renderer->process_3d_mixer(out.data(), &r.sources);
    const long allocated = window.count();
    // Where the counter cannot observe allocations, nothing is asserted.
    if (qvn_test::counting_works()) {
        EXPECT_EQ(allocated, 0);
    }
}

TEST(mixer_3d_render, reset_silences_what_still_rings) {
    probe_tables tables;
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "no reset");
        rig r(512, 3);
        qvn_source* s = r.add(1, 0, 90, 100);  // row(1, 6, 0): tap 936, heard in the third call
        std::vector<float> left, right;
        // Two calls: the tap at 936 has not been heard yet, so something still rings.
        impulse_response(r, s, 2, left, right);
        ASSERT_TRUE(r.renderer->has_tail());
        if (reset) r.renderer->reset();
        EXPECT_EQ(r.renderer->has_tail(), !reset);
        // The output is prefilled with 3 so a value left unwritten would show.
        std::vector<float> out(1024, 3.0f);
        r.renderer->process_3d_mixer(out.data(), &r.sources);
        // Output index 512 + 936 falls in the third call at offset 424. It is the probe's 1
        // without a reset and silence after one.
        EXPECT_NEAR(out[512 + 936 - 1024], reset ? 0.0f : 1.0f, 1e-5f);
    }
}

TEST(mixer_3d_render, no_sources_give_silence) {
    rig r(960, 1);
    std::vector<float> out(1920, 7.0f);
    // A null source list and an empty one both give all-zero output.
    r.renderer->process_3d_mixer(out.data(), nullptr);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    std::fill(out.begin(), out.end(), 7.0f);
    r.renderer->process_3d_mixer(out.data(), &r.sources);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_FALSE(r.renderer->has_tail());
}

TEST(mixer_3d_render, refuses_a_common_object_without_spectra) {
    quorvane_common_object common = make_common(480, 3);
    quorvane_flags flags;
    // The common object has no spectra, because initialize was never called, so construction must
    // throw.
    EXPECT_THROW(mixer_3d(&flags, &common, 480), quorvane_exception);
}
