#include "effects/quorvane_xtc.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "data/quorvane_tables.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {

constexpr int XTC_ENTRIES = QVN_SPEAKER_ROWS;   // half-span angles 0..89
constexpr int XTC_TAPS = QVN_SPEAKER_TAPS;      // 2048 taps per filter
constexpr int XTC_PARTITION = 1024;             // taps per partition
constexpr int XTC_FFT = 2 * XTC_PARTITION;      // transform size
constexpr int XTC_SPECTRUM = 2 * XTC_FFT;       // two partition spectra

}  // namespace

quorvane_xtc::quorvane_xtc(int block_frames_, quorvane_flags* flags_,
                           quorvane_common_object* common)
    : flags(flags_),
      block_frames(block_frames_),
      ltol_spectra(common ? common->ltol_spectra : nullptr),
      ltor_spectra(common ? common->ltor_spectra : nullptr),
      rtor_spectra(common ? common->rtor_spectra : nullptr),
      rtol_spectra(common ? common->rtol_spectra : nullptr) {}

quorvane_xtc::~quorvane_xtc() = default;

void quorvane_xtc::initialize_cross_talk_dataset(quorvane_common_object* common) {
    if (!common)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "Cross-talk spectra: no common object");
    // In the order of the common object's fields.
    const quorvane_table_id ids[4] = {quorvane_table_id::ltol_speaker_irs,
                                      quorvane_table_id::ltor_speaker_irs,
                                      quorvane_table_id::rtol_speaker_irs,
                                      quorvane_table_id::rtor_speaker_irs};
    quorvane_table tables[4];
    for (int t = 0; t < 4; ++t) {
        tables[t] = quorvane_get_table(ids[t]);
        if (!tables[t].values || tables[t].rows != XTC_ENTRIES || tables[t].columns < 1)
            throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                     "Cross-talk spectra: table %d must have %d rows", t,
                                     XTC_ENTRIES);
    }

    quorvane_common_object built{};
    Ipp32fc*** arrays[4] = {&built.ltol_spectra, &built.ltor_spectra, &built.rtol_spectra,
                            &built.rtor_spectra};
    float* taps = nullptr;
    try {
        for (Ipp32fc*** a : arrays) *a = new Ipp32fc*[XTC_ENTRIES]();
        quorvane_FFT fft(XTC_FFT, false);
        taps = qvn_malloc_32f(XTC_FFT);
        if (!taps) throw std::bad_alloc();
        qvn_zero(taps, XTC_FFT);
        for (int t = 0; t < 4; ++t) {
            const int usable = std::min(tables[t].columns, XTC_TAPS);
            for (int e = 0; e < XTC_ENTRIES; ++e) {
                Ipp32fc* spectra = qvn_malloc_32fc(XTC_SPECTRUM);
                if (!spectra) throw std::bad_alloc();
                (*arrays[t])[e] = spectra;
                const float* row = tables[t].values + static_cast<size_t>(e) * tables[t].columns;
                for (int part = 0; part < 2; ++part) {
                    // Taps of this partition, zero-padded to the transform
                    // size (the upper half of taps stays zero throughout).
                    const int first = part * XTC_PARTITION;
                    const int count = std::max(0, std::min(XTC_PARTITION, usable - first));
                    if (count > 0) qvn_copy(row + first, taps, count);
                    qvn_zero(taps + count, XTC_PARTITION - count);
                    fft.FFT(taps, XTC_FFT, spectra + part * XTC_FFT, XTC_FFT);
                }
            }
        }
    } catch (...) {
        qvn_free(taps);
        free_cross_talk_dataset(&built);
        throw;
    }
    qvn_free(taps);
    free_cross_talk_dataset(common);
    common->ltol_spectra = built.ltol_spectra;
    common->ltor_spectra = built.ltor_spectra;
    common->rtol_spectra = built.rtol_spectra;
    common->rtor_spectra = built.rtor_spectra;
}

void quorvane_xtc::free_cross_talk_dataset(quorvane_common_object* common) {
    if (!common) return;
    for (Ipp32fc*** a : {&common->ltol_spectra, &common->ltor_spectra, &common->rtol_spectra,
                         &common->rtor_spectra}) {
        if (!*a) continue;
        for (int e = 0; e < XTC_ENTRIES; ++e) qvn_free((*a)[e]);
        delete[] *a;
        *a = nullptr;
    }
}

void quorvane_xtc::process(float* in, float* out) noexcept {
    if (in != out) std::memmove(out, in, sizeof(float) * 2 * static_cast<size_t>(block_frames));
}
