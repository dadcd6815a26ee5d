#include "effects/quorvane_xtc.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "data/quorvane_tables.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_flags.h"

namespace {

constexpr int ENTRIES = QVN_SPEAKER_ROWS;
constexpr int TAPS = QVN_SPEAKER_TAPS;

const quorvane_table_id speaker_tables[4] = {
    quorvane_table_id::ltol_speaker_irs, quorvane_table_id::ltor_speaker_irs,
    quorvane_table_id::rtol_speaker_irs, quorvane_table_id::rtor_speaker_irs};

struct random_speaker_tables {
    std::vector<float> values[4];
    explicit random_speaker_tables(unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int t = 0; t < 4; ++t) {
            values[t].resize(static_cast<size_t>(ENTRIES) * TAPS);
            for (float& v : values[t]) v = u(rng);
            quorvane_set_table_override(speaker_tables[t], values[t].data(), ENTRIES, TAPS);
        }
    }
    ~random_speaker_tables() {
        for (quorvane_table_id id : speaker_tables) quorvane_set_table_override(id, nullptr, 0, 0);
    }
};

}  // namespace

TEST(quorvane_xtc_dataset, two_partition_spectra_of_every_filter) {
    random_speaker_tables tables(5);
    quorvane_common_object common{};
    quorvane_xtc::initialize_cross_talk_dataset(&common);
    Ipp32fc** built[4] = {common.ltol_spectra, common.ltor_spectra, common.rtol_spectra,
                          common.rtor_spectra};
    quorvane_FFT fft(2048, false);
    std::vector<float> time(2048);
    for (int t = 0; t < 4; ++t) {
        ASSERT_NE(built[t], nullptr);
        for (int e : {0, 1, 44, 89}) {
            for (int part = 0; part < 2; ++part) {
                // Back to the time domain: 1024 taps, then 1024 zeros.
                fft.IFFT_no_save(built[t][e] + part * 2048, time.data(), 2048);
                for (int i = 0; i < 2048; ++i) {
                    const float expected =
                        i < 1024 ? tables.values[t][static_cast<size_t>(e) * TAPS + part * 1024 + i]
                                 : 0.0f;
                    ASSERT_NEAR(time[i], expected, 1e-5f)
                        << "table " << t << " entry " << e << " partition " << part << " tap " << i;
                }
            }
            // The spectrum of a real filter is conjugate-symmetric, all 2048
            // values stored.
            const Ipp32fc* s = built[t][e];
            EXPECT_NEAR(s[5].re, s[2048 - 5].re, 1e-3f);
            EXPECT_NEAR(s[5].im, -s[2048 - 5].im, 1e-3f);
        }
    }
    quorvane_xtc::free_cross_talk_dataset(&common);
    for (Ipp32fc** p : {common.ltol_spectra, common.ltor_spectra, common.rtol_spectra,
                        common.rtor_spectra})
        EXPECT_EQ(p, nullptr);
    quorvane_xtc::free_cross_talk_dataset(&common);  // a second free is harmless
}

TEST(quorvane_xtc_dataset, refuses_a_table_of_the_wrong_shape_without_building) {
    std::vector<float> short_table(10 * TAPS, 0.0f);
    quorvane_set_table_override(quorvane_table_id::rtol_speaker_irs, short_table.data(), 10, TAPS);
    quorvane_common_object common{};
    EXPECT_THROW(quorvane_xtc::initialize_cross_talk_dataset(&common), quorvane_exception);
    EXPECT_EQ(common.ltol_spectra, nullptr);
    EXPECT_EQ(common.rtor_spectra, nullptr);
    quorvane_set_table_override(quorvane_table_id::rtol_speaker_irs, nullptr, 0, 0);
    EXPECT_THROW(quorvane_xtc::initialize_cross_talk_dataset(nullptr), quorvane_exception);
}

TEST(quorvane_xtc, passes_blocks_through_in_place_and_out_of_place) {
    quorvane_common_object common{};
    quorvane_flags flags;
    for (int block : {480, 1024}) {
        quorvane_xtc xtc(block, &flags, &common);
        std::vector<float> in(2 * block), out(2 * block, 99.0f);
        for (int i = 0; i < 2 * block; ++i) in[i] = static_cast<float>(i) * 0.001f;
        xtc.process(in.data(), out.data());
        EXPECT_EQ(out, in);
        std::vector<float> same = in;
        xtc.process(same.data(), same.data());
        EXPECT_EQ(same, in);
    }
}
