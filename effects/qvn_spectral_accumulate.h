// The spectral multiply-accumulate at the heart of the 3D renderer, and the
// split of one complex transform into the two real spectra it reads.
//
// Spectra are `bins` packed complex values (bin 0 holds (DC, Nyquist), both
// real). Vector code (AVX-512 or AVX2 with FMA, chosen at each call from the
// CPU level in use, engine/qvn_cpu_features.h) serves bins that are
// multiples of 8 or 4, the plain loop the rest. The vector
// builds keep every partial sum in registers and add the sources in the
// same order as the plain loop, but fuse each product with its sum, so they
// agree with the plain reference to float rounding, not bit for bit.
//
// Threading: pure functions over the caller's arrays; re-entrant. Nothing
// here allocates, logs or locks.
#ifndef QVN_SPECTRAL_ACCUMULATE_H
#define QVN_SPECTRAL_ACCUMULATE_H

#include <cstddef>

#include "engine/quorvane_complex.h"

// One source of the accumulation.
struct qvn_spectral_source {
    // 2 * bins floats each (a: stream A, b: stream B): per bin, the real part
    // of the source spectrum in both lanes, and the imaginary part signed per
    // lane as (-im, im). Bin 0 holds (DC, Nyquist) in the real arrays and
    // zeros in the imaginary ones.
    const float* a_re;
    const float* a_im;
    const float* b_re;
    const float* b_im;
    // num_partitions * bins packed values each: the source's responses, in
    // the chunked layout of qvn_response_index.
    const Ipp32fc* h_left;
    const Ipp32fc* h_right;
    // Factor applied to the source spectra as they are read.
    float gain = 1.0f;
};

// Layout of a source's interpolated responses (num_partitions spectra of
// `bins` packed values): partition 0 first, bin after bin; then the later
// partitions, their bins cut into chunks of qvn_response_chunk_bins(bins)
// values, each chunk holding that range of bins for partitions 1, 2, ... in
// turn. The accumulation walks the bins and needs every partition at each
// step, so it reads at most two sequential streams per ear, and a pass over
// the first partition alone, or over the later ones alone, reads contiguous
// memory. A chunk of 8 bins is one 64-byte cache line; spectra whose length
// is not a multiple of 8 form a single chunk (partition after partition).
inline int qvn_response_chunk_bins(int bins) noexcept { return bins % 8 == 0 ? 8 : bins; }
// Index of bin `bin` of partition `partition` in that layout.
inline size_t qvn_response_index(int bin, int partition, int num_partitions, int bins) noexcept {
    if (partition == 0) return static_cast<size_t>(bin);
    const int chunk = qvn_response_chunk_bins(bins);
    return static_cast<size_t>(bins) +
           (static_cast<size_t>(bin / chunk) * (num_partitions - 1) + (partition - 1)) * chunk + bin % chunk;
}

// Splits the full spectrum z (f values) of a + j b, a and b real, into the
// spectra of a and b, A[k] = (Z[k] + conj Z[f-k]) / 2 and
// B[k] = (Z[k] - conj Z[f-k]) / 2j, and stores bins 0 .. f/2 - 1 of each in
// the layout qvn_spectral_source reads (2 * (f/2) floats per array). f: a
// power of two of at least 4. Every build gives the same values bit for bit
// (each output is one sum or difference halved).
void qvn_split_spectra(const Ipp32fc* z, int f, float* a_re, float* a_im, float* b_re, float* b_im) noexcept;

// For each source s and partition j < num_partitions adds, into slot
// (first_slot + j) mod num_partitions of the four accumulators (each
// num_partitions * bins values): acc[0] += Xa*HL, acc[1] += Xa*HR,
// acc[2] += Xb*HL, acc[3] += Xb*HR, with Xa and Xb the source spectra times
// the source's gain (packed products: bin 0 multiplies its two real parts
// separately). No allocation.
void qvn_spectral_accumulate(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[4],
                             int first_slot, int num_partitions, int bins) noexcept;
// Plain reference of qvn_spectral_accumulate.
void qvn_spectral_accumulate_reference(const qvn_spectral_source* sources, int count,
                                       Ipp32fc* const acc[4], int first_slot,
                                       int num_partitions, int bins) noexcept;
// The same for stream A alone (b_re and b_im are not read): acc[0] += Xa*HL,
// acc[1] += Xa*HR.
void qvn_spectral_accumulate_single(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[2],
                                    int first_slot, int num_partitions, int bins) noexcept;
void qvn_spectral_accumulate_single_reference(const qvn_spectral_source* sources, int count,
                                              Ipp32fc* const acc[2], int first_slot, int num_partitions,
                                              int bins) noexcept;
// Stream A alone for the partitions from .. to - 1 only (clamped to
// 0 .. num_partitions); partition j still lands in slot
// (first_slot + j) mod num_partitions.
void qvn_spectral_accumulate_partitions(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[2],
                                        int first_slot, int num_partitions, int bins, int from,
                                        int to) noexcept;
void qvn_spectral_accumulate_partitions_reference(const qvn_spectral_source* sources, int count,
                                                  Ipp32fc* const acc[2], int first_slot, int num_partitions,
                                                  int bins, int from, int to) noexcept;

#endif  // QVN_SPECTRAL_ACCUMULATE_H
