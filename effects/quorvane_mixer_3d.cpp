#include "effects/quorvane_mixer_3d.h"

#include <cstring>

mixer_3d::mixer_3d(quorvane_flags* flags_, quorvane_common_object* common_, int block_frames_)
    : block_frames(block_frames_),
      fft_size(common_ ? common_->fft_size : 0),
      half_bins(fft_size / 2),
      num_partitions(common_ ? common_->num_partitions : 0),
      flags(flags_),
      common(common_),
      hrtf_left(common_ ? common_->hrtf_left : nullptr),
      hrtf_right(common_ ? common_->hrtf_right : nullptr) {}

mixer_3d::~mixer_3d() = default;

void mixer_3d::initialize_hrtf_dataset(quorvane_common_object*) {}

void mixer_3d::free_hrtf_dataset(quorvane_common_object*) {}

void mixer_3d::process_3d_mixer(float* out, std::vector<qvn_source*>*) noexcept {
    std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(block_frames));
}

void mixer_3d::update_source_in_3d_mixer(qvn_source*) noexcept {}

void qvn_spectral_accumulate(const qvn_spectral_source*, int, Ipp32fc* const[4], int, int,
                             int) noexcept {}

void qvn_spectral_accumulate_reference(const qvn_spectral_source*, int, Ipp32fc* const[4], int,
                                       int, int) noexcept {}
