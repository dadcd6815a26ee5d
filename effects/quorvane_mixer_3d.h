// mixer_3d: the binaural renderer of one listener.
//
// Every talker that a listener hears is convolved with head-related responses
// interpolated between the eight nearest measured directions and distance
// levels, and the sum of all talkers is written as one planar stereo block of
// block_frames samples per ear at 48 kHz. Output block t renders input block
// t - 1 (one block of latency).
//
// The responses are split into partitions of block_frames taps whose spectra
// (transform size common->fft_size) are computed once per library instance by
// initialize_hrtf_dataset and shared read-only by every renderer of that
// instance. Each talker is rendered twice, half a block apart, and the two
// streams are cross-faded with periodic Hann windows, so a change of
// responses (a move, the reverb control) never clicks.
//
// Fields of qvn_source used: geometry (azimuth, elevation, near_distance,
// far_distance), num_channels, has_audio, changed, last_reverb, the channel
// records' block, weights, indices and offsets, and the renderer's own
// buffers in it (hrtf_left/right: the first num_partitions * fft_size / 2
// values; previous_block, shifted_block) and block_gain, the gain of the
// channel blocks. Sources without renderer state (hrtf_left null) are skipped.
//
// Threading: a renderer belongs to one listener's mixer and runs inside that
// mixer's mutex; it takes no lock of its own except the short control-state
// reads through quorvane_flags. The shared spectra are read without locks.
#ifndef QUORVANE_MIXER_3D_H
#define QUORVANE_MIXER_3D_H

#include <memory>
#include <vector>

#include "engine/quorvane_common_object.h"
#include "engine/quorvane_complex.h"
#include "engine/quorvane_vector_math.h"

class quorvane_flags;
class quorvane_FFT;
struct qvn_source;

// The spectral multiply-accumulate at the heart of the renderer, exposed for
// tests and benchmarks. Spectra are `bins` packed complex values (bin 0 holds
// (DC, Nyquist), both real). Vector code (AVX-512 or AVX2 with FMA, chosen at
// run time) serves bins that are multiples of 8 or 4, the plain loop the rest.
struct qvn_spectral_source {
    // 2 * bins floats each (a: stream A, b: stream B): per bin, the real part
    // of the source spectrum in both lanes, and the imaginary part signed per
    // lane as (-im, im). Bin 0 holds (DC, Nyquist) in the real arrays and
    // zeros in the imaginary ones.
    const float* a_re;
    const float* a_im;
    const float* b_re;
    const float* b_im;
    // num_partitions * bins packed values each: the source's responses.
    const Ipp32fc* h_left;
    const Ipp32fc* h_right;
};

class mixer_3d {
public:
    // Fills common->hrtf_left / hrtf_right from the head-related tables
    // (quorvane_table_id::j_l_irs / j_r_irs): 672 arrays per ear of
    // num_partitions partition spectra. Needs fft_size, filter_length,
    // num_partitions and the library configuration's block length set.
    // Partition j of a row holds taps j*B .. j*B + B - 1 (B = block_frames,
    // taps at or beyond filter_length are zero), zero-padded to fft_size and
    // stored as fft_size / 2 complex values: bins 0 .. fft_size/2 - 1, with
    // bin 0 packed as (DC, Nyquist) (both real for a real response).
    // Called once per library instance, off the audio path; allocates.
    // Throws quorvane_exception (QVN_ERROR_INVALID_VALUE) for sizes or tables
    // it cannot use and std::bad_alloc when memory runs out; nothing is left
    // allocated in either case.
    static void initialize_hrtf_dataset(quorvane_common_object* common);
    // Frees what initialize_hrtf_dataset built and nulls the two pointers;
    // safe on a common object that holds none.
    static void free_hrtf_dataset(quorvane_common_object* common);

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

private:
    // Scales the source's block (or silence when it delivered nothing) into
    // input_work and computes its two stream spectra into spectra (4 x
    // fft_size floats: the accumulation's a_re, a_im, b_re, b_im); false when the source
    // and its history are silent (nothing to render).
    bool prepare_source(qvn_source* source, float gain, float* spectra) noexcept;
    // Gathering: brings every source's responses up to date, scales its
    // block by its gain and distance attenuation and accumulates it into the
    // delay lines, GROUP_SIZE sources at a time. True when any source was
    // rendered.
    bool gather_sources(std::vector<qvn_source*>* sources) noexcept;
    // Synthesis: transforms the current slot of both streams back, windows
    // and overlap-adds them into out (planar stereo) and advances the ring.
    void synthesise(float* out) noexcept;
    void render_group(int count) noexcept;
    void inverse_slot(const Ipp32fc* left, const Ipp32fc* right, float* overlap_left,
                      float* overlap_right) noexcept;

    int block_frames;        // N
    int fft_size;            // F
    int half_bins;           // F / 2: packed spectrum length
    int num_partitions;      // P
    quorvane_flags* flags;   // not owned
    quorvane_common_object* common;  // not owned
    Ipp32fc** hrtf_left;     // shared spectra (not owned)
    Ipp32fc** hrtf_right;

    // Frequency-domain delay lines: P slots of half_bins packed values for
    // stream A and B and the two ears, laid out [stream/ear][slot][bin].
    qvn_complex_buffer delay_line_a_left;
    qvn_complex_buffer delay_line_b_left;
    qvn_complex_buffer delay_line_a_right;
    qvn_complex_buffer delay_line_b_right;
    int ring_offset = 0;     // current slot, in values (multiple of half_bins)

    qvn_buffer overlap_a_left;         // F values each
    qvn_buffer overlap_b_left;
    qvn_buffer overlap_a_right;
    qvn_buffer overlap_b_right;
    qvn_buffer window;                 // N values: periodic Hann
    qvn_buffer saved_halves;           // 2N: stream B's windowed second halves
    qvn_buffer input_work;             // N: a source's scaled input block
    qvn_complex_buffer forward_work;   // F: previous + j shifted block, upper half 0
    qvn_complex_buffer spectrum_work;  // F: its spectrum
    qvn_complex_buffer inverse_work;   // F: two ears' spectra, left + j right
    qvn_complex_buffer time_work;      // F: inverse transform output
    // GROUP_SIZE x 4 x F floats: the stream spectra of the sources of the
    // current group, in the accumulation's layout.
    qvn_buffer group_spectra;

    std::unique_ptr<quorvane_FFT> complex_fft;

    // Sources rendered in the current group (fixed capacity: no allocation).
    static constexpr int GROUP_SIZE = 8;
    qvn_spectral_source group[GROUP_SIZE] = {};
    int tail_calls = 0;      // calls that may still produce sound
};

// The eight rows of the head-related tables around a direction and their
// interpolation weights: the two azimuth steps (15 degrees apart, wrapping
// from 345 to 0), the two elevation rows (30 degrees apart) and the two
// distance levels (100 units apart) that bracket it, weighted linearly along
// each axis (the weights sum to 1). azimuth: degrees, any integer (folded
// into 0..359); elevation: degrees, clamped to -90..90; distance: units,
// clamped to 0..300. A row past the grid's edge (above 90 degrees or beyond
// the last level) comes with weight 0. Pure; no allocation.
struct qvn_hrir_neighbours {
    int indices[8];   // rows of the tables
    float weights[8];
};
qvn_hrir_neighbours qvn_hrir_neighbours_of(int azimuth, int elevation, int distance) noexcept;

// The spectral multiply-accumulate (see qvn_spectral_source). For each
// source s and partition j < num_partitions adds, into slot
// (first_slot + j) mod num_partitions of the four accumulators (each
// num_partitions * bins values): acc[0] += Xa*HL, acc[1] += Xa*HR,
// acc[2] += Xb*HL, acc[3] += Xb*HR (packed products: bin 0 multiplies its
// two real parts separately). No allocation.
void qvn_spectral_accumulate(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[4],
                             int first_slot, int num_partitions, int bins) noexcept;
// Plain reference of qvn_spectral_accumulate.
void qvn_spectral_accumulate_reference(const qvn_spectral_source* sources, int count,
                                       Ipp32fc* const acc[4], int first_slot,
                                       int num_partitions, int bins) noexcept;

#endif  // QUORVANE_MIXER_3D_H
