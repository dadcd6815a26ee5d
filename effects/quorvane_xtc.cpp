#include "effects/quorvane_xtc.h"

#include <cstring>

quorvane_xtc::quorvane_xtc(int block_frames_, quorvane_flags* flags_,
                           quorvane_common_object* common)
    : flags(flags_),
      block_frames(block_frames_),
      ltol_spectra(common ? common->ltol_spectra : nullptr),
      ltor_spectra(common ? common->ltor_spectra : nullptr),
      rtor_spectra(common ? common->rtor_spectra : nullptr),
      rtol_spectra(common ? common->rtol_spectra : nullptr) {}

quorvane_xtc::~quorvane_xtc() = default;

void quorvane_xtc::initialize_cross_talk_dataset(quorvane_common_object*) {}

void quorvane_xtc::free_cross_talk_dataset(quorvane_common_object*) {}

void quorvane_xtc::process(float* in, float* out) noexcept {
    if (in != out) std::memmove(out, in, sizeof(float) * 2 * static_cast<size_t>(block_frames));
}
