// mixer_3d: the binaural renderer of one listener.
//
// Every talker that a listener hears is convolved with head-related responses
// interpolated between the eight nearest measured directions and distance
// levels, and the sum of all talkers is written as one planar stereo block of
// block_frames samples per ear at 48 kHz. Output block t renders input block
// t - 1 (one block of latency).
//
// The responses are split into partitions of block_frames taps whose spectra
// (transform size common->fft_size) are computed by
// qvn_hrtf_spectra::initialize (effects/qvn_hrtf_spectra.h) and shared read-only by every renderer of the
// library instance, and by every other instance with the same tables and
// sizes; the rows around a direction and their weights come from
// effects/qvn_hrir_neighbours.h, the multiply-accumulate kernels from
// effects/qvn_spectral_accumulate.h. Each talker is rendered twice, half a
// block apart, and the two streams are cross-faded with periodic Hann
// windows, so a change of responses (a move, the reverb control) never
// clicks.
//
// While a talker's responses stay the same the two streams carry the same
// signal, so a still talker is rendered once, into a third, unwindowed
// stream (C) aligned with stream A; the cross-fade streams take it only in
// the block where it comes to rest and from the block in which it moves
// again. The hand-overs keep stream B's input seamless (the half block that
// stream C had not yet covered for stream B is added with the responses it
// was heard with), so the output equals the two-stream rendering within
// float rounding, for still and moving talkers alike.
//
// A still talker whose spectra come from its ring (below) renders, every
// other call, only its first partition and leaves the later ones to the
// next call, which renders them one slot earlier next to that call's input:
// the responses of the later partitions, most of what a large room streams
// from memory, are then read once for two blocks. The products are the
// same; only the order of the sums differs.
//
// Talkers read from a qvn_block_ring with shared spectra (entries of a
// mixer) are transformed once per block for all listeners: the first
// renderer that needs a block's spectra computes them into the ring, the
// others read them there, scaled by their own gain. A listener whose block
// history does not match the talker's (a gap, a dropped block, a new gain
// for both halves of stream B) transforms its own copy.
//
// Fields of qvn_source used: geometry (azimuth, elevation, near_distance,
// far_distance), num_channels, has_audio, changed, the channel records'
// block, weights, indices and offsets, block_gain (the gain of the channel
// blocks), ring and current_seq (which block the channel blocks are), and
// the renderer's own state of the talker, `spatial` (qvn_spatial_state: its
// responses in the layout qvn_response_index says, block history and
// bookkeeping). Sources without renderer state (none attached) are skipped.
//
// Threading: a renderer belongs to one listener's mixer and runs inside that
// mixer's mutex; it takes no lock of its own except the short control-state
// reads through quorvane_flags. The shared spectra are read without locks.
#ifndef QUORVANE_MIXER_3D_H
#define QUORVANE_MIXER_3D_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "effects/qvn_hrir_neighbours.h"
#include "effects/qvn_spectral_accumulate.h"
#include "engine/quorvane_common_object.h"
#include "engine/quorvane_complex.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_block_ring.h"

class quorvane_flags;
class quorvane_FFT;
struct qvn_source;

class mixer_3d {
public:
    // flags: the listener's control state (borrowed). common: the instance's
    // sizes and shared spectra (borrowed, must outlive the renderer).
    // block_frames: 480, 512, 960 or 1024. Allocates everything it will use.
    mixer_3d(quorvane_flags* flags, quorvane_common_object* common, int block_frames);
    ~mixer_3d();
    mixer_3d(const mixer_3d&) = delete;
    mixer_3d& operator=(const mixer_3d&) = delete;

    // Renders one block into out (left ear out[0, N), right ear out[N, 2N),
    // N = block_frames), overwriting it. Reads every source's geometry,
    // num_channels, has_audio and, for sources with has_audio set, the blocks
    // of their channel records; a source without has_audio is rendered as
    // silence for this call (its earlier audio still rings out). Updates each
    // source's interpolated responses first when needed (see
    // update_source_in_3d_mixer). Reads QVN_CONTROL_MIXING_3D_MAX_DISTANCE,
    // QVN_CONTROL_MIXING_3D_ATTENUATION and QVN_CONTROL_MIXING_3D_REVERB_ENABLE.
    // No allocation, no logging. sources may be null or empty.
    void process_3d_mixer(float* out, std::vector<qvn_source*>* sources) noexcept;

    // Recomputes the source's interpolated responses when its `changed` flag
    // is set (then cleared) or when the reverb control differs from the
    // source's last_reverb; otherwise does nothing.
    void update_source_in_3d_mixer(qvn_source* source) noexcept;

    // The mixer is about to delete the entry (its talker left): renders what
    // the renderer still owes of the entry's last block, from the entry's own
    // history (its ring is not read). Call before the next process_3d_mixer;
    // no allocation.
    void forget_source(qvn_source* source) noexcept;

    // True while earlier blocks still ring in the delay lines or overlaps:
    // the next process_3d_mixer call may produce sound even if no source
    // delivers. A call that renders audio keeps it true for num_partitions
    // + 1 further calls; a source's last delivered block is rendered once
    // more in the call after it, so after a talker's last block the renderer
    // rings for num_partitions + 2 calls.
    bool has_tail() const noexcept { return tail_calls > 0; }

    // Silences the renderer: clears the delay lines, overlaps and saved
    // halves, so nothing of earlier blocks sounds again (for example when the
    // listener's 3D mode is switched on after a pause in which the renderer
    // was not called). Sources keep their own history; no allocation.
    void reset() noexcept;

    int get_block_frames() const noexcept { return block_frames; }

    // Delay of the source's audio through this renderer, in samples at
    // 48 kHz, as its geometry and the listener's reverb control now stand:
    // the renderer's one block plus the tap at which |left| + |right| of the
    // response pair it convolves the source with peaks (the first such tap
    // on a tie). The pair is built as recompute_responses builds it: from
    // this instance's shared spectra, with the same neighbours and the same
    // weight threshold, so the report follows what is heard and never reads
    // the process-wide tables. Caller holds the owning mixer's mutex (the
    // source's geometry). Allocates (a transform and two responses); off the
    // audio path.
    int get_delay(const qvn_source* source) const;

    // Floats of one block's shared spectra in a talker's ring (what
    // qvn_block_ring::enable_spectra needs for this renderer's sizes).
    static int shared_spectra_floats(const quorvane_common_object* common) noexcept {
        return 4 * common->fft_size;
    }

    // When on, every source is rendered into both cross-fade streams from
    // its own transforms, as before still talkers and shared spectra were
    // told apart: the comparison the faster paths are tested against.
    void set_per_pair_reference(bool on) noexcept { per_pair_reference = on; }

private:
    // How a source is rendered in one call.
    enum class stream_mode { both, entering, still };
    // False when the source delivered nothing and its history is silent
    // (nothing to render).
    bool has_sound(const qvn_source* source) const noexcept;
    // Writes the first count samples of the source's block scaled by gain
    // (two channels averaged at +3 dB), or silence when it delivered nothing.
    void scale_source_block(const qvn_source* source, float gain, int count, float* x) const noexcept;
    // Transforms first + j second (both block_frames real samples, zero-padded
    // to fft_size) and stores the two spectra in the accumulation's layout.
    void transform_pair(const float* first, const float* second, float* a_re, float* a_im, float* b_re,
                        float* b_im) noexcept;
    // The spectra of the talker's block seq in its ring (stream A: block
    // seq - 1, stream B: the block starting half a block later), held for
    // reading; computed into the ring when no one has yet. Null when the
    // ring cannot give them now.
    const float* shared_spectra(qvn_block_ring* ring, qvn_block_seq seq) noexcept;
    // Recomputes the source's responses for the reverb setting.
    void recompute_responses(qvn_source* source, bool reverb) noexcept;
    // The eight rows around the source's channel c (its direction plus the
    // channel's offsets, at its near distance with reverb, else at the dry
    // distance) and their weights.
    static qvn_hrir_neighbours neighbours_of(const qvn_source* source, int c, bool reverb) noexcept;
    // Whether a neighbour takes part in the responses: lighter ones are
    // skipped (the kept weights are not renormalised).
    static bool mixes(float weight, int row) noexcept;
    // The listener's reverb control (on without a control state).
    bool reverb_control() const noexcept;
    // A still source starts moving: adds to stream B the first half of its
    // previous block, with its current (old) responses, as stream B would
    // have rendered it in the previous call.
    void add_half_block_to_stream_b(qvn_source* source) noexcept;
    // The listener's controls one call reads.
    struct gather_controls {
        int max_distance;
        int attenuation;  // dB per 100 units
        bool reverb;
    };
    gather_controls read_controls() const noexcept;
    // Gathering: brings every source's responses up to date, scales its
    // block by its gain and distance attenuation and accumulates it into the
    // delay lines, GROUP_SIZE sources at a time. True when any source was
    // rendered.
    bool gather_sources(std::vector<qvn_source*>* sources) noexcept;
    // One source of the gathering (index: its place among the sources with
    // renderer state, from 1): true when it was rendered.
    bool gather_source(qvn_source* source, const gather_controls& controls, std::uint32_t index) noexcept;
    // Queues the later partitions the last call left over (when the source
    // was rendered since the last reset); true when it did.
    bool settle_deferred(qvn_source* source, bool fresh, bool due) noexcept;
    // The block's whisper/sidebar gain times the distance attenuation.
    float source_gain(const qvn_source* source, const gather_controls& controls) const noexcept;
    // How the source is rendered in this call: moving (both cross-fade
    // streams, with the hand-over from stream C and the new responses),
    // coming to rest or still. Updates source->still.
    stream_mode classify_source(qvn_source* source, bool due, bool fresh, bool reverb) noexcept;
    // True when the talker ring's shared spectra of the current block fit
    // the source's history.
    bool ring_spectra_fit(const qvn_source* source) const noexcept;
    // Queues a still source into stream C's batches.
    void queue_still(qvn_source* source, bool caught_up, std::uint32_t index) noexcept;
    // Queues a moving (or resting) source into the cross-fade group.
    void queue_moving(qvn_source* source, stream_mode mode, float gain) noexcept;
    // Keeps this call's scaled block as the source's history.
    void remember_block(qvn_source* source, float gain) noexcept;
    // Synthesis: transforms the current slot of the streams back, windows
    // and overlap-adds them into out (planar stereo) and advances the ring.
    void synthesise(float* out) noexcept;
    // A still source owes the later partitions of its last call's input
    // (source->deferred): adds them to the catch-up batch, from the talker's
    // ring when use_ring and the ring still holds them, else transformed
    // from the source's own history.
    void catch_up_source(qvn_source* source, bool use_ring) noexcept;
    void render_group_both() noexcept;
    void render_still_batches() noexcept;
    void inverse_slot(const Ipp32fc* left, const Ipp32fc* right, float* overlap_left,
                      float* overlap_right) noexcept;
    void clear_cross_fade_streams() noexcept;
    void clear_still_stream() noexcept;

    int block_frames;        // N
    int fft_size;            // F
    int half_bins;           // F / 2: packed spectrum length
    int num_partitions;      // P
    quorvane_flags* flags;   // not owned
    quorvane_common_object* common;  // not owned
    Ipp32fc** hrtf_left;     // shared spectra (not owned)
    Ipp32fc** hrtf_right;

    // Frequency-domain delay lines: P slots of half_bins packed values for
    // streams A, B and C and the two ears, laid out [stream/ear][slot][bin].
    qvn_complex_buffer delay_line_a_left;
    qvn_complex_buffer delay_line_b_left;
    qvn_complex_buffer delay_line_a_right;
    qvn_complex_buffer delay_line_b_right;
    qvn_complex_buffer delay_line_c_left;
    qvn_complex_buffer delay_line_c_right;
    int ring_offset = 0;     // current slot, in values (multiple of half_bins)

    qvn_buffer overlap_a_left;         // F values each
    qvn_buffer overlap_b_left;
    qvn_buffer overlap_a_right;
    qvn_buffer overlap_b_right;
    qvn_buffer overlap_c_left;         // F values each, unwindowed
    qvn_buffer overlap_c_right;
    qvn_buffer window;                 // N values: periodic Hann
    qvn_buffer saved_halves;           // 2N: stream B's windowed second halves
    qvn_buffer shift_work;             // N: stream B's input block
    qvn_buffer convert_work;           // 2N: a two-channel talker's blocks, converted
    qvn_buffer unused_spectra;         // 2F: stream B spectra a still source does not need
    qvn_complex_buffer half_spectrum;  // F: a half block's spectrum, packed, then its two ears'
    qvn_buffer half_output;            // 2F: that half block's first partition, both ears
    qvn_complex_buffer forward_work;   // F: previous + j shifted block, upper half 0
    qvn_complex_buffer spectrum_work;  // F: its spectrum
    qvn_complex_buffer inverse_work;   // F: two ears' spectra, left + j right
    qvn_complex_buffer time_work;      // F: inverse transform output
    // GROUP_SIZE x 4 x F floats: the stream spectra of the sources of the
    // current group, in the accumulation's layout.
    qvn_buffer group_spectra;

    std::unique_ptr<quorvane_FFT> complex_fft;

    // Sources rendered in the current groups (fixed capacity: no
    // allocation), with the shared spectra each holds until it is rendered.
    static constexpr int GROUP_SIZE = 8;
    static constexpr int STILL_GROUP_SIZE = 8;
    struct held_spectra {
        qvn_block_ring* ring;
        qvn_block_seq seq;
    };
    qvn_spectral_source group[GROUP_SIZE] = {};
    held_spectra group_held[GROUP_SIZE] = {};
    int group_count = 0;
    int group_held_count = 0;
    // Still sources are rendered into stream C in batches, each over a range
    // of partitions: every partition of this call's input (full), the first
    // partition alone (lead: a still source with its spectra in the talker's
    // ring renders its later partitions one call late, in the call in which
    // it renders in full, so that those partitions' responses are read once
    // for two blocks), and the later partitions of the last call's input,
    // one slot earlier (catch-up).
    struct still_batch {
        qvn_spectral_source group[STILL_GROUP_SIZE] = {};
        held_spectra held[STILL_GROUP_SIZE] = {};
        int count = 0;
        int held_count = 0;
        qvn_buffer spectra;  // STILL_GROUP_SIZE x 2F: own transforms (stream A's layout)
    };
    still_batch full_batch;
    still_batch lead_batch;
    still_batch catch_up_batch;
    void render_still_batch(still_batch& batch, int first_slot, int from, int to) noexcept;
    // Fills the batch's next entry for a still source: the talker ring's
    // spectra of block seq (shared, held until the batch is rendered) at
    // gain, or, when shared is null, the batch's own transform of block.
    void fill_still_entry(still_batch& batch, const qvn_source* source, qvn_block_ring* ring, qvn_block_seq seq,
                          const float* shared, float gain, const float* block) noexcept;
    std::uint32_t calls = 0;  // process_3d_mixer calls: staggers the lead calls of the sources

    int tail_calls = 0;      // calls that may still produce sound
    // Calls for which streams A and B, and stream C, may still hold sound;
    // at 0 the stream is silent and its transforms are skipped.
    int cross_fade_calls = 0;
    int still_calls = 0;
    // Changes at every reset: a source last rendered in another epoch has
    // nothing left in the streams.
    std::uint32_t epoch = 1;
    bool per_pair_reference = false;
};

#endif  // QUORVANE_MIXER_3D_H
