// quorvane_xtc: cross-talk cancellation of a listener's stereo mix for
// playback over a pair of loudspeakers.
//
// The four loudspeaker filter tables (90 half-span angles x 2048 taps) are
// turned into two-partition spectra once per library instance by
// initialize_cross_talk_dataset and shared read-only by every canceller.
//
// For now process() passes the block through unchanged; the constructor and
// the per-block call have their final shape.
//
// Threading: a canceller belongs to one listener and runs inside that
// listener's output mutex; it takes no lock of its own except the short
// control-state reads through quorvane_flags.
#ifndef QUORVANE_XTC_H
#define QUORVANE_XTC_H

#include "engine/quorvane_common_object.h"
#include "engine/quorvane_complex.h"

class quorvane_flags;

class quorvane_xtc {
public:
    // Fills common->ltol_spectra, ltor_spectra, rtol_spectra, rtor_spectra:
    // 90 arrays each (one per half-span angle) of 4096 complex values:
    // [0, 2048) the FFT (size 2048) of taps 0..1023 zero-padded, [2048, 4096)
    // the FFT of taps 1024..2047 zero-padded (full conjugate-symmetric
    // spectra). Called once per library instance, off the audio path;
    // allocates. Throws quorvane_exception (QVN_ERROR_INVALID_VALUE) for a
    // table of the wrong shape and std::bad_alloc when memory runs out;
    // nothing is left allocated in either case.
    static void initialize_cross_talk_dataset(quorvane_common_object* common);
    // Frees what initialize_cross_talk_dataset built and nulls the four
    // pointers; safe on a common object that holds none.
    static void free_cross_talk_dataset(quorvane_common_object* common);

    // block_frames: 480, 512, 960 or 1024 frames at 48 kHz. flags: the
    // listener's control state (borrowed). common: the instance's shared
    // spectra (borrowed, must outlive the canceller).
    quorvane_xtc(int block_frames, quorvane_flags* flags, quorvane_common_object* common);
    ~quorvane_xtc();
    quorvane_xtc(const quorvane_xtc&) = delete;
    quorvane_xtc& operator=(const quorvane_xtc&) = delete;

    // One planar stereo block of block_frames frames per channel (left, then
    // right); in and out may be the same buffer. No allocation, no logging.
    void process(float* in, float* out) noexcept;

private:
    quorvane_flags* flags;  // not owned
    int block_frames;
    Ipp32fc** ltol_spectra;  // shared (not owned)
    Ipp32fc** ltor_spectra;
    Ipp32fc** rtor_spectra;
    Ipp32fc** rtol_spectra;
};

#endif  // QUORVANE_XTC_H
