// quorvane_xtc: cross-talk cancellation of a listener's stereo mix for
// playback over a pair of loudspeakers.
//
// Every block is split, frequency bin by bin, into a centre common to both
// channels and two sides (separate_left_right_to_center, in 50 % overlapped
// square-root Hann frames of 1024 samples). The sides go through a 2 x 2
// matrix of 2048-tap loudspeaker filters chosen by the listener's half-span
// angle (uniformly partitioned convolution, two partitions of 1024 taps); the
// centre is delayed by 1024 samples, in step with the filters' bulk delay,
// and added to both feeds unfiltered. Feeds = 1.08 x filtered sides + 1.3225
// x delayed centre.
//
// The canceller works on 1024-frame blocks and re-blocks the engine's blocks
// through two FIFOs. The output FIFO starts with 1024 - gcd(block_frames,
// 1024) frames of silence, the least that keeps it from ever running short,
// so the output is continuous from the first call. Latency of the sides
// (before their filters' own delay), input to output: 512 frames for the split
// plus that re-blocking (0, 512, 960 and 992 frames for blocks of 1024, 512,
// 960 and 480); the centre comes 1024 frames after the sides.
//
// The four loudspeaker filter tables (90 half-span angles x 2048 taps) are
// turned into two-partition spectra by initialize_cross_talk_dataset and
// shared read-only by every canceller of every library instance.
//
// Threading: a canceller belongs to one listener and runs inside that
// listener's output mutex; it takes no lock of its own except one short
// control-state read through quorvane_flags per 1024-frame block.
#ifndef QUORVANE_XTC_H
#define QUORVANE_XTC_H

#include <memory>

#include "engine/quorvane_common_object.h"
#include "engine/quorvane_complex.h"
#include "engine/quorvane_vector_math.h"

class circular_buffer;
class quorvane_FFT;
class quorvane_flags;

class quorvane_xtc {
public:
    // Fills common->ltol_spectra, ltor_spectra, rtol_spectra, rtor_spectra:
    // 90 arrays each (one per half-span angle) of 4096 complex values:
    // [0, 2048) the FFT (size 2048) of taps 0..1023 zero-padded, [2048, 4096)
    // the FFT of taps 1024..2047 zero-padded (full conjugate-symmetric
    // spectra). Called once per library instance, off the audio path. The
    // spectra are shared: a common object asking while another still holds
    // spectra of the same four tables (address, shape and serial, see
    // data/quorvane_tables.h) receives those; otherwise they are built
    // (allocates). common->cross_talk_spectra keeps them alive. Thread-safe;
    // concurrent callers build once. Throws quorvane_exception
    // (QVN_ERROR_INVALID_VALUE) for a table of the wrong shape and
    // std::bad_alloc when memory runs out; the common object is left
    // unchanged in either case.
    static void initialize_cross_talk_dataset(quorvane_common_object* common);
    // Lets go of the spectra initialize_cross_talk_dataset gave (freed with
    // their last holder) and nulls the four pointers; safe on a common
    // object that holds none.
    static void free_cross_talk_dataset(quorvane_common_object* common);

    // block_frames: 1 to 1024 frames at 48 kHz (the engine uses 480, 512,
    // 960 and 1024). flags: the listener's control state (borrowed). common:
    // the instance's shared spectra (borrowed, built, must outlive the
    // canceller). Allocates everything it uses. Throws quorvane_exception
    // (QVN_ERROR_DATA_LENGTH for a block length out of range,
    // QVN_ERROR_INVALID_VALUE for null flags or missing spectra) and
    // std::bad_alloc.
    quorvane_xtc(int block_frames, quorvane_flags* flags, quorvane_common_object* common);
    ~quorvane_xtc();
    quorvane_xtc(const quorvane_xtc&) = delete;
    quorvane_xtc& operator=(const quorvane_xtc&) = delete;

    // One planar stereo block of block_frames frames per channel (left, then
    // right); in and out may be the same buffer. Reads the half-span angle
    // (clamped to 0..89) once for every 1024-frame block it processes; a
    // change applies from the next such block, without crossfade. No
    // allocation, no logging.
    void process(float* in, float* out) noexcept;

    // Back to the state after construction (silent history, FIFOs primed);
    // for a caller that resumes cancellation after a pause, so that no stale
    // audio is played. No allocation.
    void reset() noexcept;

    // Frames of silence the output FIFO starts with (see above).
    int get_reblocking_delay() const noexcept { return reblocking_delay; }
    // Delay of the output behind the input, in frames: the split's half
    // frame, the re-blocking and the centre's delay (the loudspeaker
    // filters' bulk delay), so a signal common to both channels comes out
    // this much later.
    int get_delay() const noexcept;

private:
    void process_internal(float* frame) noexcept;
    void extract_center_channel(float* frame) noexcept;
    void cx_process_batch_with_k(float* overlap_l, float* overlap_r, float* overlap_c, float* x,
                                 float* y) noexcept;
    void apply_center_channel_mono(float* frame) noexcept;

    quorvane_flags* flags;  // not owned
    int block_frames;
    int reblocking_delay = 0;
    Ipp32fc** ltol_spectra;  // shared (not owned)
    Ipp32fc** ltor_spectra;
    Ipp32fc** rtor_spectra;
    Ipp32fc** rtol_spectra;
    qvn_complex_buffer side_spectrum_left;   // 2048
    qvn_complex_buffer side_spectrum_right;  // 2048
    qvn_complex_buffer work_spectrum;        // 2048
    qvn_buffer overlap_left;                 // 2048: overlap-add of the left feed
    qvn_buffer overlap_right;                // 2048
    qvn_complex_buffer delay_line_left;      // 4096: two slots of 2048
    qvn_complex_buffer delay_line_right;     // 4096
    int ring_offset = 0;                     // current slot: 0 or 2048
    std::unique_ptr<quorvane_FFT> fft;       // size 2048
    qvn_complex_buffer split_left;           // 2048 each
    qvn_complex_buffer split_right;
    qvn_complex_buffer split_centre;
    qvn_buffer batch_b_overlap_left;         // 2048 each
    qvn_buffer batch_b_overlap_right;
    qvn_buffer batch_b_overlap_centre;
    qvn_buffer batch_a_overlap_left;
    qvn_buffer batch_a_overlap_right;
    qvn_buffer batch_a_overlap_centre;
    qvn_buffer window;                        // 1024: periodic square-root Hann
    qvn_buffer centre_delay;                  // 2048: previous block's centre, then this one's
    qvn_buffer shifted_frame;                 // 2048: stereo frame half a block behind
    qvn_buffer previous_frame;                // 2048
    qvn_buffer previous_batch_a_output;       // 3072
    qvn_buffer batch_b_output;                // 3072: left side, right side, centre
    qvn_buffer batch_a_output;                // 3072
    std::unique_ptr<circular_buffer> input_fifo;   // 2 channels, 2048 frames
    std::unique_ptr<circular_buffer> output_fifo;  // 2 channels, 2048 frames
    qvn_buffer frame;                         // 2048: the 1024-frame stereo work block
};

// Splits one bin pair into centre and sides, for each of the `bins` bins:
// the centre of a bin is the point of the segment from left[k] to right[k]
// nearest the origin (computed in double precision, so nearly equal values
// cannot overflow the slope); when the real or the imaginary parts are
// equal, the foot of the perpendicular onto their line; bin 0 takes the mean
// of the two. Afterwards left and right hold the sides (value - centre).
void separate_left_right_to_center(Ipp32fc* left, Ipp32fc* right, Ipp32fc* centre,
                                   int bins) noexcept;

float max_float(float a, float b) noexcept;  // a when a > b, else b
float min_float(float a, float b) noexcept;  // a when a < b, else b

#endif  // QUORVANE_XTC_H
