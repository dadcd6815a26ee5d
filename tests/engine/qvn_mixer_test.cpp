/*
 * Exercises one listener's qvn_mixer through its calls. Talkers are added and deliver blocks with
 * a gain, and each output call mixes one queued block per talker into a planar stereo buffer.
 * mixer_fixture ties a mixer to its own flags and to head-related spectra shared per block length,
 * and pre-fills output with NaN so any unwritten sample fails. The tests cover plain mixing,
 * per-talker queues with overflow and flush, removal and rejoin before the next output, geometry,
 * the 3D path against a reference renderer, renderer slab reuse, and allocation counts around
 * output calls.
 */
#include "engine/qvn_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effects/quorvane_mixer_3d.h"
#include "effects/qvn_hrtf_spectra.h"
#include "engine/quorvane_flags.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/log_capture.h"

namespace {

// NaN compares unequal to everything, so a sample the mixer never writes fails every ASSERT_EQ,
// including expect_silent's comparison with 0.0f.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Scale the plain-mode tests expect on each ear for a mono talker. Stereo talkers come through at
// the delivery gain alone.
constexpr float kMonoGain = 0.70710677f;

// Smallest power of two not below n, starting from 1: 480 gives 512, 512 gives 512, and 960 gives
// 1024. Any n of 1 or less gives 1.
int power_of_two_at_least(int n) {
    int p = 1;
    while (p < n) p *= 2;
    return p;
}

// The library's sizes for a 48 kHz output of block_frames at spatial quality 1,
// with the shared head-related spectra built (every renderer needs them).
struct common_sizes {
    // Worked sizes for 480 frames: power 512, fft_size 1024, filter_length 512 (the HRIR is not
    // shorter than the block), num_partitions (512 + 479) / 480 = 2. For 1024 frames: power 1024,
    // fft_size 2048, filter_length 1024, one partition.
    explicit common_sizes(int block_frames) {
        common.library_configuration = {48000, block_frames, 2, false, 1};
        const int power = power_of_two_at_least(block_frames);
        common.hrir_length = 512;
        common.fft_size = 2 * power;
        // The filter stays at the HRIR length unless a block is longer than the HRIR. In that case
        // it grows to the block's power of two, so no partition is shorter than a block.
        common.filter_length = common.hrir_length < block_frames ? power : common.hrir_length;
        common.num_partitions = (common.filter_length + block_frames - 1) / block_frames;
        // Every size field is filled in before the object is handed to initialize.
        qvn_hrtf_spectra::initialize(&common);
    }
    // Paired with initialize in the constructor. Since shared_common keeps these in a static map,
    // release runs only at program exit.
    ~common_sizes() { qvn_hrtf_spectra::release(&common); }
    quorvane_common_object common;
};

// Built once per block length and shared, as one library instance shares
// them between its listeners.
quorvane_common_object* shared_common(int block_frames) {
    // Function-local static, built lazily and kept until exit. operator[] inserts an empty pointer
    // on a block length's first lookup, and the next line fills it. The objects live on the heap,
    // so pointers handed out stay valid as the map grows.
    static std::map<int, std::unique_ptr<common_sizes>> built;
    std::unique_ptr<common_sizes>& sizes = built[block_frames];
    if (!sizes) sizes = std::make_unique<common_sizes>(block_frames);
    return &sizes->common;
}

// A block whose every sample differs and none is a round number, so that
// mistaken gains, channels or block order show.
std::vector<float> make_block(int channels, int frames, float seed) {
    // Planar layout: channel c holds samples [c * frames, (c + 1) * frames), which is why the
    // right channel is read at x[frames + i]. Values stay within ±0.6, and different seeds give
    // different blocks.
    std::vector<float> block(static_cast<size_t>(channels) * frames);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = std::sin(seed + 0.37f * static_cast<float>(i)) * 0.6f;
    }
    return block;
}

// One listener's mixer with its control state.
class mixer_fixture {
public:
    // Members initialise in declaration order (block_frames, flags, common, mixer). mixer is
    // declared last, so flags and common already exist when its constructor receives them. The
    // tests change flags after construction and expect the mixer to follow.
    explicit mixer_fixture(int frames)
        : block_frames(frames), common(shared_common(frames)), mixer(&flags, common, frames) {}

    // Output call into a buffer pre-filled with NaN, so unwritten samples show.
    int output(std::vector<float>& out) {
        // Output is planar: left in [0, frames), right in [frames, 2 * frames), matching left()
        // and right(). The tests expect the return value to be block_frames when something was
        // mixed and 0 when nothing was.
        out.assign(static_cast<size_t>(2) * block_frames, kNaN);
        return mixer.output_audio(out.data());
    }
    float left(const std::vector<float>& out, int i) const { return out[static_cast<size_t>(i)]; }
    float right(const std::vector<float>& out, int i) const { return out[static_cast<size_t>(block_frames + i)]; }
    void expect_silent(const std::vector<float>& out) const {
        // A failing ASSERT here returns only from this helper, not from the calling test.
        for (float v : out) ASSERT_EQ(v, 0.0f);
    }

    int block_frames;
    quorvane_flags flags;
    quorvane_common_object* common;
    qvn_mixer mixer;
};

// ---- Plain mix -------------------------------------------------------------

struct plain_case {
    const char* name;
    int channels;
    float gain;
    bool bypass;
    bool spatial;
};

// Parameterised over block length so that sizes which are and are not powers of two both run.
class qvn_mixer_plain : public testing::TestWithParam<int> {};

TEST_P(qvn_mixer_plain, PlacesEachTalkerInBothEarsWithTheDeliveryGain) {
    const int frames = GetParam();
    // The last case turns on both 3D and bypass and must give exactly the plain result, so bypass
    // takes precedence.
    const plain_case cases[] = {
        {"mono", 1, 1.0f, false, false},
        {"mono heard from a whisper room", 1, 0.25f, false, false},
        {"stereo", 2, 1.0f, false, false},
        {"stereo heard from a whisper room", 2, 0.25f, false, false},
        {"mono with 3D on but bypass on", 1, 1.0f, true, true},
    };
    for (const plain_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, so no queue or renderer state carries over between cases.
        mixer_fixture f(frames);
        f.flags.set_state(QVN_CONTROL_STEREO_BYPASS_ENABLE, c.bypass ? 1 : 0);
        f.flags.set_state(QVN_CONTROL_MIXING_3D_ENABLE, c.spatial ? 1 : 0);
        f.mixer.add_source(7, c.channels);
        const std::vector<float> x = make_block(c.channels, frames, 1.0f);
        // input_audio returns 1 for a present talker; the later tests show 0 for an unknown or
        // removed one.
        ASSERT_EQ(f.mixer.input_audio(7, x.data(), c.gain), 1);

        std::vector<float> out;
        ASSERT_EQ(f.output(out), frames);
        for (int i = 0; i < frames; ++i) {
            if (c.channels == 1) {
                // Exact float equality requires the mixer to apply the gain first and then the
                // mono scale. A gain of 0.25 is a power of two, so that step introduces no
                // rounding of its own.
                const float expected = (c.gain == 1.0f ? x[i] : x[i] * c.gain) * kMonoGain;
                ASSERT_EQ(f.left(out, i), expected) << "sample " << i;
                ASSERT_EQ(f.right(out, i), expected) << "sample " << i;
            } else {
                ASSERT_EQ(f.left(out, i), x[i] * c.gain) << "sample " << i;
                ASSERT_EQ(f.right(out, i), x[frames + i] * c.gain) << "sample " << i;
            }
        }
    }
}

// 480 and 960 force the fft sizing to round up; 512 and 1024 are already powers of two.
INSTANTIATE_TEST_SUITE_P(block_lengths, qvn_mixer_plain, testing::Values(480, 512, 960, 1024));

TEST(qvn_mixer, SumsTalkersInListOrderAndATalkerWithoutABlockAddsNothing) {
    mixer_fixture f(480);
    f.mixer.add_source(1, 1);
    f.mixer.add_source(2, 2);
    // A listed entry with an empty queue adds nothing and does not make the output call report
    // samples.
    f.mixer.add_source(3, 1);  // never delivers
    const std::vector<float> a = make_block(1, 480, 0.5f);
    const std::vector<float> b = make_block(2, 480, 2.5f);
    f.mixer.input_audio(1, a.data(), 1.0f);
    f.mixer.input_audio(2, b.data(), 1.0f);

    std::vector<float> out;
    ASSERT_EQ(f.output(out), 480);
    for (int i = 0; i < 480; ++i) {
        // Exact equality with a * kMonoGain + b means the mix starts from zero and adds talkers in
        // list order; another order could round differently.
        ASSERT_EQ(f.left(out, i), a[i] * kMonoGain + b[i]);
        ASSERT_EQ(f.right(out, i), a[i] * kMonoGain + b[480 + i]);
    }

    // Only talker 2 delivers now: talker 1's earlier block must not repeat.
    f.mixer.input_audio(2, b.data(), 1.0f);
    ASSERT_EQ(f.output(out), 480);
    for (int i = 0; i < 480; ++i) ASSERT_EQ(f.left(out, i), b[i]);
}

TEST(qvn_mixer, NothingDeliveredGivesZeroAndASilentBlock) {
    mixer_fixture f(480);
    std::vector<float> out;
    // The return value is 0, yet the buffer must still be zeroed over the NaN fill.
    EXPECT_EQ(f.output(out), 0);  // no entries at all
    f.expect_silent(out);
    f.mixer.add_source(1, 1);
    EXPECT_EQ(f.output(out), 0);  // an entry that never delivered
    f.expect_silent(out);
    // The temporary block lives until the end of the full expression, so its pointer is valid
    // during the call.
    EXPECT_EQ(f.mixer.input_audio(99, make_block(1, 480, 0).data(), 1.0f), 0);  // unknown talker
    EXPECT_EQ(f.output(out), 0);
}

// ---- Queue -----------------------------------------------------------------

TEST(qvn_mixer, QueuedBlocksComeOutOldestFirstOnePerCall) {
    mixer_fixture f(480);
    f.mixer.add_source(4, 2);
    std::vector<std::vector<float>> blocks;
    for (int k = 0; k < 3; ++k) {
        blocks.push_back(make_block(2, 480, static_cast<float>(k)));
        f.mixer.input_audio(4, blocks.back().data(), 1.0f);
    }
    EXPECT_EQ(f.mixer.queued_blocks(4), 3);
    std::vector<float> out;
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(f.output(out), 480);
        // A stereo talker at gain 1 passes through unchanged, so the whole planar buffer equals
        // the delivered block.
        EXPECT_EQ(out, blocks[k]) << "block " << k;
    }
    EXPECT_EQ(f.output(out), 0);
    f.expect_silent(out);
}

TEST(qvn_mixer, AFullQueueDropsItsOldestBlockAndWarnsOncePerEpisode) {
    mixer_fixture f(480);
    f.mixer.add_source(5, 1);
    // Three deliveries beyond the cap, so exactly three blocks are dropped.
    const int delivered = QVN_MIXER_MAX_QUEUED_BLOCKS + 3;
    std::vector<std::vector<float>> blocks;
    log_capture log;
    for (int k = 0; k < delivered; ++k) {
        blocks.push_back(make_block(1, 480, static_cast<float>(k)));
        f.mixer.input_audio(5, blocks.back().data(), 1.0f);
        // At this point the queue holds exactly the cap, filled without any drop, so nothing may
        // have been logged yet.
        if (k == QVN_MIXER_MAX_QUEUED_BLOCKS - 1) {
            EXPECT_TRUE(log.texts().empty()) << "warned before any drop";
        }
    }
    const std::vector<std::string> warnings = log.texts(QVN_LOG_WARNING);
    // Three drops but only one warning: a warning is issued once per overflow episode, not once
    // per dropped block.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "Participant 5 delivers audio faster than a listener reads it: 50 blocks are waiting, so the "
              "oldest are dropped");
    EXPECT_EQ(f.mixer.queued_blocks(5), QVN_MIXER_MAX_QUEUED_BLOCKS);

    // The three oldest are gone; the rest come out in order.
    std::vector<float> out;
    for (int k = 3; k < delivered; ++k) {
        ASSERT_EQ(f.output(out), 480);
        // The first and last samples are enough to tell which seeded block came out.
        ASSERT_EQ(f.left(out, 0), blocks[k][0] * kMonoGain) << "block " << k;
        ASSERT_EQ(f.left(out, 479), blocks[k][479] * kMonoGain) << "block " << k;
    }
    EXPECT_EQ(f.output(out), 0);

    // Drained: the next overflow is a new episode.
    for (int k = 0; k <= QVN_MIXER_MAX_QUEUED_BLOCKS; ++k) f.mixer.input_audio(5, blocks[0].data(), 1.0f);
    EXPECT_EQ(log.texts(QVN_LOG_WARNING).size(), 1u);
}

TEST(qvn_mixer, FlushDropsQueuedBlocksOfOneTalkerOrOfAll) {
    mixer_fixture f(480);
    f.mixer.add_source(1, 1);
    f.mixer.add_source(2, 1);
    const std::vector<float> a = make_block(1, 480, 1.0f);
    const std::vector<float> b = make_block(1, 480, 2.0f);
    for (int k = 0; k < 2; ++k) {
        f.mixer.input_audio(1, a.data(), 1.0f);
        f.mixer.input_audio(2, b.data(), 1.0f);
    }
    // Empties talker 1's queue only. An unknown id is ignored.
    f.mixer.flush_source(1);
    f.mixer.flush_source(42);  // no such talker: nothing changes
    EXPECT_EQ(f.mixer.queued_blocks(1), 0);
    EXPECT_EQ(f.mixer.queued_blocks(2), 2);

    std::vector<float> out;
    ASSERT_EQ(f.output(out), 480);
    for (int i = 0; i < 480; ++i) ASSERT_EQ(f.left(out, i), b[i] * kMonoGain);

    // Empties every queue but keeps the entries, since talker 1 can still deliver below.
    f.mixer.flush_all_sources();
    EXPECT_EQ(f.output(out), 0);
    f.expect_silent(out);

    // A flushed queue takes deliveries again.
    f.mixer.input_audio(1, a.data(), 1.0f);
    EXPECT_EQ(f.output(out), 480);
}

// ---- Removed entries -------------------------------------------------------

TEST(qvn_mixer, ARemovedTalkerIsSilentAtOnceAndItsEntryGoesAtTheNextOutput) {
    mixer_fixture f(480);
    f.mixer.add_source(1, 1);
    f.mixer.add_source(2, 1);
    const std::vector<float> a = make_block(1, 480, 1.0f);
    const std::vector<float> b = make_block(1, 480, 2.0f);
    f.mixer.input_audio(1, a.data(), 1.0f);
    f.mixer.input_audio(2, b.data(), 1.0f);

    // True only for the first removal of a present talker. A repeated removal or an unknown id
    // returns false.
    EXPECT_TRUE(f.mixer.remove_source(1));
    EXPECT_FALSE(f.mixer.remove_source(1));
    EXPECT_FALSE(f.mixer.remove_source(3));
    // A removed entry refuses deliveries at once, even though source_count still counts it until
    // the next output call.
    EXPECT_EQ(f.mixer.input_audio(1, a.data(), 1.0f), 0);
    EXPECT_EQ(f.mixer.source_count(), 2);

    std::vector<float> out;
    ASSERT_EQ(f.output(out), 480);
    for (int i = 0; i < 480; ++i) ASSERT_EQ(f.left(out, i), b[i] * kMonoGain);
    // The output call is what drops removed entries from the count.
    EXPECT_EQ(f.mixer.source_count(), 1);

    f.mixer.remove_source(2);
    EXPECT_EQ(f.output(out), 0);
    EXPECT_EQ(f.mixer.source_count(), 0);
}

TEST(qvn_mixer, ATalkerWhoRejoinsBeforeTheNextOutputIsFoundInItsNewEntry) {
    mixer_fixture f(480);
    f.mixer.add_source(1, 1);
    const std::vector<float> old_block = make_block(1, 480, 1.0f);
    f.mixer.input_audio(1, old_block.data(), 1.0f);
    // Geometry is set on the old entry, so the rejoin can be shown to start from defaults.
    f.mixer.set_source_geometry(1, 90, 0, 100);

    f.mixer.remove_source(1);
    // The departed entry is still listed, so lookups by id 1 must skip it and find the new one.
    f.mixer.add_source(1, 2);  // joins again, now in stereo
    EXPECT_EQ(f.mixer.source_count(), 2);

    int azimuth = 0, elevation = 0, distance = 0;
    ASSERT_TRUE(f.mixer.get_source_geometry(1, &azimuth, &elevation, &distance));
    EXPECT_EQ(azimuth, 0) << "read the departed entry";
    ASSERT_TRUE(f.mixer.set_source_geometry(1, -45, 10, 20));
    ASSERT_TRUE(f.mixer.get_source_geometry(1, &azimuth, &elevation, &distance));
    EXPECT_EQ(azimuth, -45);

    const std::vector<float> new_block = make_block(2, 480, 3.0f);
    ASSERT_EQ(f.mixer.input_audio(1, new_block.data(), 1.0f), 1);
    EXPECT_EQ(f.mixer.queued_blocks(1), 1);

    std::vector<float> out;
    ASSERT_EQ(f.output(out), 480);
    // Exact equality with the new stereo block shows the mono block left in the removed entry was
    // discarded.
    EXPECT_EQ(out, new_block);
    EXPECT_EQ(f.mixer.source_count(), 1);

    // Flushing reaches the new entry too.
    f.mixer.input_audio(1, new_block.data(), 1.0f);
    // Here the departed entry still holds a queued block, and the flush must also empty the new
    // entry's queue.
    f.mixer.remove_source(1);
    f.mixer.add_source(1, 2);
    f.mixer.input_audio(1, new_block.data(), 1.0f);
    f.mixer.flush_source(1);
    EXPECT_EQ(f.output(out), 0);
}

// ---- Geometry --------------------------------------------------------------

TEST(qvn_mixer, GeometryIsReadBackAndANegativeDistanceKeepsTheLastOne) {
    mixer_fixture f(480);
    f.mixer.add_source(1, 1);
    int azimuth = 0, elevation = 0, distance = 0;
    ASSERT_TRUE(f.mixer.get_source_geometry(1, &azimuth, &elevation, &distance));
    // A new entry starts at distance 0.
    EXPECT_EQ(distance, 0);

    struct {
        int azimuth, elevation, distance, expected_distance;
    } const cases[] = {{30, -10, 450, 450}, {-170, 80, 300, 300}, {5, 5, -1, 300}, {0, 0, 0, 0}};
    for (const auto& c : cases) {
        ASSERT_TRUE(f.mixer.set_source_geometry(1, c.azimuth, c.elevation, c.distance));
        ASSERT_TRUE(f.mixer.get_source_geometry(1, &azimuth, &elevation, &distance));
        EXPECT_EQ(azimuth, c.azimuth);
        EXPECT_EQ(elevation, c.elevation);
        EXPECT_EQ(distance, c.expected_distance);
    }

    // The sentinel 123 shows that a failed get leaves the output arguments untouched.
    azimuth = elevation = distance = 123;
    EXPECT_FALSE(f.mixer.set_source_geometry(2, 1, 1, 1));
    EXPECT_FALSE(f.mixer.get_source_geometry(2, &azimuth, &elevation, &distance));
    EXPECT_EQ(azimuth, 123);
    EXPECT_EQ(distance, 123);
}

// ---- 3D mode ---------------------------------------------------------------

// The mixer's 3D output is the renderer's output for the same blocks, x 1.07.
TEST(qvn_mixer, SpatialModeIsTheRenderersMixScaledBy107) {
    mixer_fixture f(480);
    f.flags.set_state(QVN_CONTROL_MIXING_3D_ENABLE, 1);
    f.mixer.add_source(1, 1);
    f.mixer.set_source_geometry(1, 60, 0, 150);

    // A reference renderer fed the same entry by hand.
    mixer_3d reference(&f.flags, f.common, 480);
    qvn_source entry(1, 1, 480, f.common->fft_size, f.common->num_partitions);
    entry.azimuth = 60;
    entry.near_distance = 150;
    std::vector<qvn_source*> entries{&entry};

    std::vector<float> out, expected(960);
    for (int k = 0; k < 4; ++k) {
        const std::vector<float> x = make_block(1, 480, static_cast<float>(k));
        f.mixer.input_audio(1, x.data(), 1.0f);
        ASSERT_EQ(f.output(out), 480);

        // Each period, the reference entry gets the same samples and has_audio, with one process
        // call per mixer output, so both renderers step through identical blocks.
        std::copy(x.begin(), x.end(), entry.channel_data[0].block);
        entry.has_audio = true;
        reference.process_3d_mixer(expected.data(), &entries);
        // Exact float equality, sample by sample, across four consecutive blocks, so renderer
        // state carried between blocks must also match.
        for (int i = 0; i < 960; ++i) ASSERT_EQ(out[i], expected[i] * 1.07f) << "block " << k << " sample " << i;
    }
}

TEST(qvn_mixer, SpatialModeKeepsReturningTheTailUntilTheRendererFallsSilent) {
    mixer_fixture f(480);
    f.flags.set_state(QVN_CONTROL_MIXING_3D_ENABLE, 1);
    f.mixer.add_source(1, 1);
    const std::vector<float> x = make_block(1, 480, 0.0f);
    f.mixer.input_audio(1, x.data(), 1.0f);
    std::vector<float> out;
    ASSERT_EQ(f.output(out), 480);

    // Output block t renders input block t - 1, so the block just delivered
    // must still come out although nothing new arrives.
    int tail_calls = 0;
    double tail_energy = 0.0;
    // Keeps calling while a full block comes back. The limit of 100 turns an endless tail into a
    // failure.
    while (f.output(out) == 480) {
        for (float v : out) tail_energy += static_cast<double>(v) * v;
        ASSERT_LT(++tail_calls, 100) << "the tail never ends";
    }
    // The call that ended the loop must itself have written silence, and later calls report 0.
    f.expect_silent(out);
    EXPECT_GE(tail_calls, 1);
    EXPECT_GT(tail_energy, 0.0);
    EXPECT_EQ(f.output(out), 0);
}

TEST(qvn_mixer, SwitchingSpatialModeOffAndOnAgainReplaysNothingOfTheEarlierPeriod) {
    mixer_fixture toggled(480);
    mixer_fixture fresh(480);  // 3D from the start; hears only the later blocks
    for (mixer_fixture* f : {&toggled, &fresh}) {
        f->flags.set_state(QVN_CONTROL_MIXING_3D_ENABLE, 1);
        f->mixer.add_source(1, 1);
        f->mixer.set_source_geometry(1, -30, 0, 120);
    }
    std::vector<float> out, expected;
    for (int k = 0; k < 3; ++k) {
        // Three 3D periods leave history in the renderer before it is switched off.
        toggled.mixer.input_audio(1, make_block(1, 480, 10.0f + k).data(), 1.0f);
        toggled.output(out);
    }
    toggled.flags.set_state(QVN_CONTROL_MIXING_3D_ENABLE, 0);
    // Longer than any tail: at most num_partitions + 3 calls.
    for (int k = 0; k < toggled.common->num_partitions + 4; ++k) {
        toggled.mixer.input_audio(1, make_block(1, 480, 20.0f + k).data(), 1.0f);
        ASSERT_EQ(toggled.output(out), 480);
    }
    toggled.flags.set_state(QVN_CONTROL_MIXING_3D_ENABLE, 1);

    // fresh never heard blocks 10 to 22. Exact equality therefore requires that none of toggled's
    // earlier renderer history survives re-enabling 3D.
    for (int k = 0; k < 4; ++k) {
        const std::vector<float> x = make_block(1, 480, 30.0f + k);
        toggled.mixer.input_audio(1, x.data(), 1.0f);
        fresh.mixer.input_audio(1, x.data(), 1.0f);
        ASSERT_EQ(toggled.output(out), 480);
        ASSERT_EQ(fresh.output(expected), 480);
        ASSERT_EQ(out, expected) << "block " << k;
    }
}

// ---- Renderer slabs of departed talkers -------------------------------------

// Two listeners with the same history: talker 1 speaks beside talker 2, then
// leaves, and talker 3 joins. Listener "reused" builds talker 3's entry after
// talker 1's was deleted, so it gets talker 1's slab back; listener "fresh"
// built it before, on a new slab. Both must hear exactly the same, while the
// renderer is still in the middle of talker 1's tail.
TEST(qvn_mixer, AnEntryOnADepartedTalkersSlabSoundsExactlyLikeOneOnANewSlab) {
    const int frames = 480;
    mixer_fixture reused(frames);
    mixer_fixture fresh(frames);
    // The entries are built with make_entry and insert_entry on shared rings, so both listeners
    // read the same written blocks and one entry can be built ahead of time.
    qvn_block_ring ring1(1, frames, QVN_MIXER_RING_SLOTS);
    qvn_block_ring ring2(1, frames, QVN_MIXER_RING_SLOTS);
    qvn_block_ring ring3(1, frames, QVN_MIXER_RING_SLOTS);
    qvn_source* departing[2];
    qvn_source* second[2];
    mixer_fixture* const listeners[2] = {&reused, &fresh};
    for (int l = 0; l < 2; ++l) {
        mixer_fixture* f = listeners[l];
        f->flags.set_state(QVN_CONTROL_MIXING_3D_ENABLE, 1);
        departing[l] = f->mixer.insert_entry(f->mixer.make_entry(1, &ring1));
        second[l] = f->mixer.insert_entry(f->mixer.make_entry(2, &ring2));
        f->mixer.set_source_geometry(1, 70, 20, 80);
        f->mixer.set_source_geometry(2, -40, 0, 200);
    }
    // Built before talker 1 leaves, so it cannot receive talker 1's slab.
    std::unique_ptr<qvn_source> prebuilt = fresh.mixer.make_entry(3, &ring3);
    // A slab is identified by its hrtf_left pointer.
    const Ipp32fc* departing_slab = departing[0]->spatial.hrtf_left;

    // Every talker writes its ring once per period; listeners get what their
    // entries are given.
    std::vector<float> out[2];
    auto period = [&](int k, qvn_block_ring* const* rings, qvn_source* const* entries_reused,
                      qvn_source* const* entries_fresh, int count) {
        for (int t = 0; t < count; ++t) {
            // Loud, so that any leftover of talker 1 would show.
            std::vector<float> x = make_block(1, frames, static_cast<float>(7 * k + t));
            for (float& v : x) v *= 1.5f;
            const qvn_block_seq seq = rings[t]->write(x.data());
            // The last RING_SLOTS sequences ending at seq begin at seq + 1 - RING_SLOTS. With 8
            // slots and seq 10, that is 3.
            const qvn_block_seq expire = seq + 1 - QVN_MIXER_RING_SLOTS;
            reused.mixer.deliver(entries_reused[t], seq, 1.0f, expire, t);
            fresh.mixer.deliver(entries_fresh[t], seq, 1.0f, expire, t);
        }
        ASSERT_EQ(reused.output(out[0]), frames);
        ASSERT_EQ(fresh.output(out[1]), frames);
        // Exact equality every period, so any leftover from the reused slab would fail here.
        ASSERT_EQ(out[0], out[1]) << "period " << k;
    };

    {
        qvn_block_ring* rings[] = {&ring1, &ring2};
        // Six periods with both talkers put talker 1's renderer state well into its history before
        // it leaves.
        for (int k = 0; k < 6; ++k) period(k, rings, departing, second, 2);
    }
    for (mixer_fixture* f : listeners) ASSERT_TRUE(f->mixer.remove_source(1));
    // The temporary vector lives through the whole call. This period's output retires talker 1's
    // entry, leaving its slab spare.
    period(6, std::vector<qvn_block_ring*>{&ring2}.data(), &second[0], &second[1], 1);
    EXPECT_EQ(reused.mixer.spare_slab_count(), 1);

    qvn_source* joined[2];
    joined[0] = reused.mixer.insert_entry(reused.mixer.make_entry(3, &ring3));
    joined[1] = fresh.mixer.insert_entry(std::move(prebuilt));
    // Only the reused listener should have the departed slab back; the periods below must still
    // sound identical.
    EXPECT_EQ(joined[0]->spatial.hrtf_left, departing_slab) << "the departed talker's slab was not reused";
    EXPECT_EQ(reused.mixer.spare_slab_count(), 0);
    for (mixer_fixture* f : listeners) f->mixer.set_source_geometry(3, 70, 20, 80);

    qvn_block_ring* rings[] = {&ring2, &ring3};
    qvn_source* entries_reused[] = {second[0], joined[0]};
    qvn_source* entries_fresh[] = {second[1], joined[1]};
    // num_partitions + 4 periods outlast any remaining tail of talker 1 on the reused slab.
    for (int k = 7; k < 7 + reused.common->num_partitions + 4; ++k)
        period(k, rings, entries_reused, entries_fresh, 2);
}

// Spares never outnumber the live talkers (at least one is kept), however
// the talkers leave: all at once or one by one with output calls between.
TEST(qvn_mixer, SpareSlabsAreBoundedByTheTalkersStillPresent) {
    // Expected spares are min(leavers, talkers left), but at least 1. Four talkers losing two keep
    // 2; losing three leaves one talker, so 1; losing all four still keeps 1. Five losing two one
    // by one keep min(2, 3) = 2.
    struct {
        const char* name;
        int talkers;
        int leave;
        bool output_between;
        int expected_spares;
    } const cases[] = {
        {"two of four at once", 4, 2, false, 2},
        {"three of four at once", 4, 3, false, 1},
        {"all four at once", 4, 4, false, 1},
        {"three of four one by one", 4, 3, true, 1},
        {"two of five one by one", 5, 2, true, 2},
    };
    for (const auto& c : cases) {
        mixer_fixture f(480);
        f.flags.set_state(QVN_CONTROL_MIXING_3D_ENABLE, 1);
        for (int t = 0; t < c.talkers; ++t) f.mixer.add_source(t, 1);
        std::vector<float> out;
        for (int t = 0; t < c.leave; ++t) {
            ASSERT_TRUE(f.mixer.remove_source(t)) << c.name;
            if (c.output_between) f.output(out);
        }
        f.output(out);
        EXPECT_EQ(f.mixer.spare_slab_count(), c.expected_spares) << c.name;
        EXPECT_EQ(f.mixer.source_count(), c.talkers - c.leave) << c.name;
        // Joining takes the spares first.
        for (int t = 0; t < c.expected_spares; ++t) f.mixer.add_source(100 + t, 1);
        EXPECT_EQ(f.mixer.spare_slab_count(), 0) << c.name;
    }
}

// ---- Real-time safety ------------------------------------------------------

TEST(qvn_mixer, AnOutputCallAfterLeavesFreesNothingAndTheNextJoinOrLeaveFreesTheEntries) {
    // Needs both the build-time malloc hook and a runtime check that counting works.
    if (!QVN_TEST_COUNT_MALLOC || !qvn_test::counting_works()) GTEST_SKIP() << "allocation hooks not in effect";
    struct {
        const char* name;
        bool spatial;
        bool then_join;  // else a further leave
    } const cases[] = {
        {"plain, then a join", false, true},
        {"plain, then a leave", false, false},
        // Three of four leaving at once: two of their slabs are over the
        // bound and go with their entries.
        {"3D, then a join", true, true},
        {"3D, then a leave", true, false},
    };
    for (const auto& c : cases) {
        mixer_fixture f(480);
        if (c.spatial) f.flags.set_state(QVN_CONTROL_MIXING_3D_ENABLE, 1);
        for (int t = 0; t < 4; ++t) f.mixer.add_source(t, 1);
        std::vector<float> out;
        f.output(out);
        // The three entries are removed after an output call, so they are still present but marked
        // as gone.
        for (int t = 0; t < 3; ++t) ASSERT_TRUE(f.mixer.remove_source(t)) << c.name;
        std::vector<float> block(960);
        {
            // Counts allocations and releases made only within this scope.
            qvn_test::allocation_window window;
            f.mixer.output_audio(block.data());
            EXPECT_EQ(window.count(), 0) << c.name;
            EXPECT_EQ(window.released(), 0) << c.name;
        }
        EXPECT_EQ(f.mixer.source_count(), 1) << c.name;
        // The output call moved the three entries to a retired list rather than freeing them.
        EXPECT_EQ(f.mixer.retired_entry_count(), 3) << c.name;
        if (c.then_join) f.mixer.add_source(100, 1);
        else ASSERT_TRUE(f.mixer.remove_source(3)) << c.name;
        // The next join or leave frees every retired entry.
        EXPECT_EQ(f.mixer.retired_entry_count(), 0) << c.name;
    }
}

TEST(qvn_mixer, DeliveringAndMixingAllocateNothingAcrossModeChanges) {
    if (!qvn_test::counting_works()) GTEST_SKIP() << "allocation counting is not available in this build";
    mixer_fixture f(480);
    const int talkers = 4;
    std::vector<std::vector<float>> blocks;
    for (int t = 0; t < talkers; ++t) {
        // Talkers alternate mono and stereo, so both channel paths run.
        f.mixer.add_source(t, 1 + t % 2);
        blocks.push_back(make_block(1 + t % 2, 480, static_cast<float>(t)));
    }
    std::vector<float> out(960);
    auto period = [&](int k) {
        for (int t = 0; t < talkers; ++t) f.mixer.input_audio(t, blocks[t].data(), t == 3 ? 0.25f : 1.0f);
        // Talker 0 gets an extra block every third period, so its queue grows; the extra output
        // call every seventh period drains it.
        if (k % 3 == 0) f.mixer.input_audio(0, blocks[0].data(), 1.0f);  // a backlog forms and drains
        f.mixer.output_audio(out.data());
        if (k % 7 == 0) f.mixer.output_audio(out.data());
    };
    // Ten periods run before counting starts, so only repeated calls are measured.
    for (int k = 0; k < 10; ++k) period(k);  // warm-up

    long allocations;
    {
        qvn_test::allocation_window window;
        for (int k = 0; k < 200; ++k) {
            // 3D on, bypass on and off, a geometry change and a flush all happen inside the
            // window, and none may allocate.
            if (k == 50) f.flags.set_state(QVN_CONTROL_MIXING_3D_ENABLE, 1);
            if (k == 100) f.flags.set_state(QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
            if (k == 150) f.flags.set_state(QVN_CONTROL_STEREO_BYPASS_ENABLE, 0);
            if (k == 175) f.mixer.set_source_geometry(1, 45, 10, 200);
            if (k == 180) f.mixer.flush_all_sources();
            period(k);
        }
        allocations = window.count();
    }
    EXPECT_EQ(allocations, 0);
}

}  // namespace
