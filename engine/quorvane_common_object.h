// What every room, participant, mixer, 3D renderer and cross-talk canceller of
// one library instance shares: the configuration, the derived convolution
// sizes and the head-related and cross-talk spectra (the spectra also with
// other instances). Written once while the instance is constructed, then only
// read (no lock).
#ifndef QUORVANE_COMMON_OBJECT_H
#define QUORVANE_COMMON_OBJECT_H

#include <memory>

#include "engine/quorvane.h"
#include "engine/quorvane_complex.h"

struct qvn_spectra_set;

struct quorvane_common_object {
    qvn_library_configuration library_configuration{};
    int hrir_length = 0;     // head-related taps the spatial quality allows
    int fft_size = 0;        // transform size of the partitioned convolution (2 * L)
    int filter_length = 0;   // taps actually convolved
    int num_partitions = 0;  // partitions of block_frames taps each
    // 672 pointers each, to num_partitions x fft_size spectra.
    Ipp32fc** hrtf_left = nullptr;
    Ipp32fc** hrtf_right = nullptr;
    // 90 pointers each, to 4096 complex values.
    Ipp32fc** ltol_spectra = nullptr;
    Ipp32fc** ltor_spectra = nullptr;
    Ipp32fc** rtol_spectra = nullptr;
    Ipp32fc** rtor_spectra = nullptr;
    // Owners of the arrays above, shared with every other instance built
    // from the same tables and sizes (see engine/qvn_shared_spectra.h).
    std::shared_ptr<const qvn_spectra_set> hrtf_spectra;
    std::shared_ptr<const qvn_spectra_set> cross_talk_spectra;
};

// Internal 48 kHz block length for an output configuration (single-precision,
// truncated, as every component computes it).
inline int quorvane_block_frames(int output_number_frames, int output_sampling_rate) {
    return static_cast<int>(static_cast<float>(output_number_frames) *
                            (48000.0f / static_cast<float>(output_sampling_rate)));
}

#endif  // QUORVANE_COMMON_OBJECT_H
