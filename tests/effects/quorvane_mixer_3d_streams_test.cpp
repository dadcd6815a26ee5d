// The renderer's fast paths (still talkers in one stream, their later
// partitions rendered a call late, a talker's block spectra shared by its
// listeners) against the two-stream rendering with per-listener transforms,
// block by block, for still and moving talkers, a listener that falls behind
// the talker's shared spectra and a talker that leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "effects/quorvane_mixer_3d.h"
#include "effects/qvn_hrtf_spectra.h"
#include "engine/quorvane_flags.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_block_ring.h"
#include "engine/qvn_source.h"

namespace {

quorvane_common_object make_common(int block, int quality) {
    quorvane_common_object common{};
    common.library_configuration = {48000, block, 2, false, quality};
    common.hrir_length = 256 << quality;
    common.fft_size = 2 * next_power_of_2(block);
    common.filter_length = common.hrir_length < block ? next_power_of_2(block) : common.hrir_length;
    common.num_partitions = (common.filter_length + block - 1) / block;
    return common;
}

// One listener: its renderer and one entry per talker, reading the talkers'
// rings as a mixer's entries do.
struct listener {
    quorvane_flags flags;
    std::unique_ptr<mixer_3d> renderer;
    std::vector<std::unique_ptr<qvn_source>> owned;
    std::vector<qvn_source*> entries;
    std::vector<float> out;

    listener(quorvane_common_object* common, int block, const std::vector<qvn_block_ring*>& rings, bool reference)
        : out(2 * static_cast<size_t>(block)) {
        renderer = std::make_unique<mixer_3d>(&flags, common, block);
        renderer->set_per_pair_reference(reference);
        for (size_t t = 0; t < rings.size(); ++t) {
            owned.push_back(std::make_unique<qvn_source>(static_cast<int>(t) + 1, block, rings[t]));
            qvn_source* entry = owned.back().get();
            entry->attach_spatial_state(
                make_buffer(qvn_source::spatial_slab_floats(block, common->fft_size, common->num_partitions)),
                common->fft_size, common->num_partitions);
            entries.push_back(entry);
        }
    }
    void deliver(size_t talker, qvn_block_seq seq, float gain) {
        if (std::find(entries.begin(), entries.end(), owned[talker].get()) == entries.end()) return;
        ASSERT_TRUE(owned[talker]->try_push(seq, gain, seq + 1 - QVN_MIXER_RING_SLOTS));
    }
    // The talker leaves: the renderer is told, as the mixer does before it
    // deletes the entry, and the entry is no longer handed over.
    void remove(size_t talker) {
        renderer->forget_source(owned[talker].get());
        entries.erase(std::find(entries.begin(), entries.end(), owned[talker].get()));
    }
    void place(size_t talker, int azimuth, int elevation, int distance) {
        qvn_source* e = owned[talker].get();
        e->azimuth = azimuth;
        e->elevation = elevation;
        e->near_distance = std::min(distance, 300);
        e->far_distance = std::max(distance - 300, 0);
        e->changed = true;
    }
    void render() {
        for (qvn_source* e : entries) {
            e->has_audio = e->take_block();
            if (e->has_audio) e->point_channels_at_current();
        }
        renderer->process_3d_mixer(out.data(), &entries);
        for (qvn_source* e : entries)
            if (e->has_audio) e->finish_block();
    }
};

// Speech-like test signal: a few partials under a slow envelope.
void talker_block(int talker, int call, int channels, int block, std::vector<float>* x) {
    x->assign(static_cast<size_t>(channels) * block, 0.0f);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < block; ++i) {
            const double t = (static_cast<double>(call) * block + i) / 48000.0;
            const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t + talker);
            (*x)[static_cast<size_t>(c) * block + i] = static_cast<float>(
                envelope * (0.3 * std::sin(2.0 * M_PI * (170.0 + 40.0 * talker) * t) +
                            0.1 * std::sin(2.0 * M_PI * (1300.0 + 300.0 * c) * t + 0.5)));
        }
}

struct layout_case {
    int block;
    int quality;
};

class mixer_3d_streams : public ::testing::TestWithParam<layout_case> {};

TEST_P(mixer_3d_streams, FastPathsRenderWhatTheTwoStreamsRender) {
    const int block = GetParam().block;
    quorvane_common_object common = make_common(block, GetParam().quality);
    qvn_hrtf_spectra::initialize(&common);
    {
        // Talker 1 mono, talker 2 stereo; both rings share their spectra.
        // A copy of each ring without shared spectra feeds listeners that
        // transform every block themselves and so render the still stream
        // without deferred partitions.
        qvn_block_ring mono(1, block, QVN_MIXER_RING_SLOTS), stereo(2, block, QVN_MIXER_RING_SLOTS);
        qvn_block_ring mono_copy(1, block, QVN_MIXER_RING_SLOTS), stereo_copy(2, block, QVN_MIXER_RING_SLOTS);
        const std::vector<qvn_block_ring*> rings{&mono, &stereo}, copies{&mono_copy, &stereo_copy};
        for (qvn_block_ring* r : rings) r->enable_spectra(mixer_3d::shared_spectra_floats(&common));
        // Two listeners on the fast paths (the first computes the shared
        // spectra, the second reads them), their two references and their
        // two twins on their own transforms.
        listener fast1(&common, block, rings, false), fast2(&common, block, rings, false);
        listener slow1(&common, block, rings, true), slow2(&common, block, rings, true);
        listener own1(&common, block, copies, false), own2(&common, block, copies, false);
        listener* const sets[2][3] = {{&fast1, &slow1, &own1}, {&fast2, &slow2, &own2}};
        for (auto& set : sets)
            for (listener* l : set) {
                l->place(0, 40, 0, 150);
                l->place(1, -100, 30, 220);
            }

        double peak = 0.0, worst = 0.0, worst_own = 0.0;
        bool removed = false;
        std::vector<float> x;
        for (int call = 0; call < 80; ++call) {
            // Talker 1 pauses for a few blocks; listener 2 misses one block
            // of talker 1 and hears talker 2 whispered for a while.
            for (size_t t = 0; t < 2; ++t) {
                if (t == 0 && call >= 44 && call < 48) continue;
                talker_block(static_cast<int>(t), call, rings[t]->get_channels(), block, &x);
                const qvn_block_seq seq = rings[t]->write(x.data());
                ASSERT_EQ(copies[t]->write(x.data()), seq);
                for (int l = 0; l < 2; ++l) {
                    if (l == 1 && t == 0 && call == 27) continue;
                    const float gain = l == 1 && t == 1 && call >= 20 && call < 26 ? 0.5f : 1.0f;
                    for (listener* which : sets[l]) which->deliver(t, seq, gain);
                }
            }
            // Moves: talker 1 glides for listener 1 and jumps once; talker 2
            // moves every block for a while for listener 2, then in single
            // steps; distances change too.
            for (listener* l : sets[0]) {
                if (call >= 10 && call < 16) l->place(0, 40 + 7 * (call - 9), 0, 150);
                if (call == 30) l->place(0, 170, -20, 90);
                if (call == 52) l->place(1, -60, 10, 400);
            }
            for (listener* l : sets[1]) {
                if (call >= 5 && call < 12) l->place(1, -100 + 11 * (call - 4), 30, 220 - 10 * (call - 4));
                if (call == 33 || call == 35 || call == 60) l->place(1, 20 * (call - 40), 0, 120);
                if (call == 50) l->place(0, -150, 60, 300);
            }
            // Talker 2 leaves listener 2 while a still block's later
            // partitions are owed (any call when there are no later
            // partitions). The two-stream reference had rendered half a
            // block more of it by then: it is left out from here on.
            if (call >= 66 && !removed && (fast2.owned[1]->spatial.deferred || common.num_partitions == 1)) {
                for (listener* l : sets[1]) l->remove(1);
                removed = true;
            }
            // Listener 1 stops for four calls while listener 2 goes on and
            // refills the talkers' spectra slots with newer blocks; it then
            // catches up two blocks a call.
            for (int l = 0; l < 2; ++l) {
                const int renders = l == 0 && call >= 40 && call < 48 ? (call < 44 ? 0 : 2) : 1;
                for (int r = 0; r < renders; ++r) {
                    for (listener* which : sets[l]) which->render();
                    const bool with_reference = !(l == 1 && removed);
                    for (size_t i = 0; i < sets[l][0]->out.size(); ++i) {
                        const double fast = sets[l][0]->out[i], slow = sets[l][1]->out[i], own = sets[l][2]->out[i];
                        peak = std::max(peak, std::fabs(own));
                        if (with_reference) worst = std::max(worst, std::fabs(fast - slow));
                        worst_own = std::max(worst_own, std::fabs(fast - own));
                    }
                }
            }
        }
        EXPECT_TRUE(removed);
        EXPECT_GT(peak, 0.05);
        // Float rounding of sums in another order, not a missing or doubled
        // half block or partition (which would differ by the signal itself).
        EXPECT_LT(worst, 2e-6 * std::max(peak, 1.0)) << "peak " << peak;
        EXPECT_LT(worst_own, 2e-6 * std::max(peak, 1.0)) << "peak " << peak;
    }
    qvn_hrtf_spectra::release(&common);
}

INSTANTIATE_TEST_SUITE_P(block_lengths, mixer_3d_streams,
                         ::testing::Values(layout_case{480, 3}, layout_case{512, 1}));

}  // namespace
