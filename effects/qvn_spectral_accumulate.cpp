/*
 * Implements the split of one complex transform into two real spectra, and the spectral
 * multiply-accumulate. The public entries reject empty or out-of-range arguments and pass the call
 * to the kernel table from qvn_kernels(), while the loops here give the plain results. Every loop
 * reads a source's responses through qvn_response_index, so it follows the chunked layout. Each
 * loop writes partition j into ring slot (first_slot + j) mod num_partitions.
 */
#include "effects/qvn_spectral_accumulate.h"

#include <algorithm>

#include "engine/qvn_kernels.h"

namespace qvn_plain {

// Splits the spectrum Z of a + j b (a, b real) into the spectra of a and b,
// A[k] = (Z[k] + conj Z[F-k]) / 2 and B[k] = (Z[k] - conj Z[F-k]) / 2j, and
// stores bins 0 .. F/2 - 1 of each in the accumulation's layout: the real
// part in both lanes of a bin, the imaginary part as (-im, im); bin 0 carries
// (DC, Nyquist) in the real arrays and zeros in the imaginary ones.
void split_spectra_bins(const Ipp32fc* z, int f, int from, int to, float* a_re, float* a_im, float* b_re,
                        float* b_im) noexcept {
    // Bin k pairs with its mirror f - k; for example, with f = 16, bin 3 pairs with bin 13. from
    // must be at least 1, since bin 0 would mirror to z[f], one past the f values.
    for (int k = from; k < to; ++k) {
        const Ipp32fc p = z[k];
        const Ipp32fc m = z[f - k];
        // With p = Z[k] and m = Z[f-k], conj m is (m.re, -m.im), so Re A = (p.re + m.re)/2 and Im
        // A = (p.im - m.im)/2. Dividing p - conj m by 2j gives Re B = (p.im + m.im)/2 and Im B =
        // (m.re - p.re)/2.
        const float ar = 0.5f * (p.re + m.re), ai = 0.5f * (p.im - m.im);
        const float br = 0.5f * (p.im + m.im), bi = 0.5f * (m.re - p.re);
        // Both lanes carry the real part and the imaginary part is stored as (-im, im). One
        // multiply by the response (hr, hi) plus one by its swapped lanes (hi, hr) then yields
        // (re*hr - im*hi, re*hi + im*hr), the complex product.
        a_re[2 * k] = a_re[2 * k + 1] = ar;
        a_im[2 * k] = -ai;
        a_im[2 * k + 1] = ai;
        b_re[2 * k] = b_re[2 * k + 1] = br;
        b_im[2 * k] = -bi;
        b_im[2 * k + 1] = bi;
    }
}

// Bins 1 .. f/2 - 1: the plain table's entry.
void split_spectra(const Ipp32fc* z, int f, float* a_re, float* a_im, float* b_re, float* b_im) noexcept {
    // Bin 0 is left to qvn_split_spectra, which fills it itself.
    split_spectra_bins(z, f, 1, f / 2, a_re, a_im, b_re, b_im);
}

}  // namespace qvn_plain

void qvn_split_spectra(const Ipp32fc* z, int f, float* a_re, float* a_im, float* b_re, float* b_im) noexcept {
    // Bins 0 and f/2 are their own mirrors, so Z there is A + jB with A and B both real: the real
    // part belongs to a and the imaginary part to b. The two bins are packed as (DC, Nyquist), and
    // the imaginary arrays get zeros.
    const int half = f / 2;
    a_re[0] = z[0].re;
    a_re[1] = z[half].re;
    b_re[0] = z[0].im;
    b_re[1] = z[half].im;
    a_im[0] = a_im[1] = b_im[0] = b_im[1] = 0.0f;
    // The kernel writes bins from 1 on, so bin 0 has to be filled above.
    qvn_kernels().split_spectra(z, f, a_re, a_im, b_re, b_im);
}

void qvn_spectral_accumulate_reference(const qvn_spectral_source* sources, int count,
                                       Ipp32fc* const acc[4], int first_slot,
                                       int num_partitions, int bins) noexcept {
    for (int s = 0; s < count; ++s) {
        const qvn_spectral_source& src = sources[s];
        const float* x_re[2] = {src.a_re, src.b_re};
        const float* x_im[2] = {src.a_im, src.b_im};
        const Ipp32fc* h[2] = {src.h_left, src.h_right};
        const float g = src.gain;
        for (int j = 0; j < num_partitions; ++j) {
            // Partition j lands j slots after first_slot in the ring of num_partitions spectra.
            // For example, with 4 partitions and first_slot 3, partitions 0 to 3 go to slots 3, 0,
            // 1 and 2.
            const size_t slot = static_cast<size_t>((first_slot + j) % num_partitions) * bins;
            for (int stream = 0; stream < 2; ++stream) {
                for (int ear = 0; ear < 2; ++ear) {
                    // acc[0] and acc[1] take stream A for the left and right ears; acc[2] and
                    // acc[3] take stream B.
                    Ipp32fc* y = acc[stream * 2 + ear] + slot;
                    const Ipp32fc* he = h[ear];
                    // Bin 0 holds two real values: DC and Nyquist.
                    const Ipp32fc h0 = he[qvn_response_index(0, j, num_partitions, bins)];
                    // Bin 0 is not complex: DC multiplies DC and Nyquist multiplies Nyquist, each
                    // real by real, with lane 1 of the source holding Nyquist.
                    y[0].re += g * x_re[stream][0] * h0.re;
                    y[0].im += g * x_re[stream][1] * h0.im;
                    for (int k = 1; k < bins; ++k) {
                        const Ipp32fc hk = he[qvn_response_index(k, j, num_partitions, bins)];
                        // Only lane 0 of the real part and lane 1 of the imaginary part (the +im
                        // lane) are read; the other lanes serve the vector builds.
                        const float xr = g * x_re[stream][2 * k];
                        const float xi = g * x_im[stream][2 * k + 1];
                        y[k].re += xr * hk.re - xi * hk.im;
                        y[k].im += xr * hk.im + xi * hk.re;
                    }
                }
            }
        }
    }
}

void qvn_spectral_accumulate_single_reference(const qvn_spectral_source* sources, int count,
                                              Ipp32fc* const acc[2], int first_slot, int num_partitions,
                                              int bins) noexcept {
    qvn_spectral_accumulate_partitions_reference(sources, count, acc, first_slot, num_partitions, bins, 0,
                                                 num_partitions);
}

void qvn_spectral_accumulate_partitions_reference(const qvn_spectral_source* sources, int count,
                                                  Ipp32fc* const acc[2], int first_slot, int num_partitions,
                                                  int bins, int from, int to) noexcept {
    for (int s = 0; s < count; ++s) {
        const qvn_spectral_source& src = sources[s];
        const Ipp32fc* h[2] = {src.h_left, src.h_right};
        const float g = src.gain;
        // from and to are not clamped here; the loop runs exactly the range it is given.
        for (int j = from; j < to; ++j) {
            const size_t slot = static_cast<size_t>((first_slot + j) % num_partitions) * bins;
            for (int ear = 0; ear < 2; ++ear) {
                Ipp32fc* y = acc[ear] + slot;
                const Ipp32fc* he = h[ear];
                const Ipp32fc h0 = he[qvn_response_index(0, j, num_partitions, bins)];
                y[0].re += g * src.a_re[0] * h0.re;
                y[0].im += g * src.a_re[1] * h0.im;
                for (int k = 1; k < bins; ++k) {
                    const Ipp32fc hk = he[qvn_response_index(k, j, num_partitions, bins)];
                    const float xr = g * src.a_re[2 * k];
                    const float xi = g * src.a_im[2 * k + 1];
                    y[k].re += xr * hk.re - xi * hk.im;
                    y[k].im += xr * hk.im + xi * hk.re;
                }
            }
        }
    }
}

void qvn_spectral_accumulate(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[4],
                             int first_slot, int num_partitions, int bins) noexcept {
    // Empty input returns before the kernel is called, so no kernel sees a zero count or size;
    // num_partitions 0 would otherwise divide by zero in the slot modulo.
    if (count <= 0 || num_partitions <= 0 || bins <= 0) return;
    qvn_kernels().spectral_accumulate(sources, count, acc, first_slot, num_partitions, bins);
}

void qvn_spectral_accumulate_single(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[2],
                                    int first_slot, int num_partitions, int bins) noexcept {
    // Passes the full range of partitions, so it shares the clamping and the empty checks below.
    qvn_spectral_accumulate_partitions(sources, count, acc, first_slot, num_partitions, bins, 0, num_partitions);
}

void qvn_spectral_accumulate_partitions(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[2],
                                        int first_slot, int num_partitions, int bins, int from,
                                        int to) noexcept {
    // Clamping comes before the check. For example, from -2 and to 9 with 4 partitions runs
    // partitions 0 to 3, and a range wholly outside does nothing.
    from = std::max(from, 0);
    to = std::min(to, num_partitions);
    if (count <= 0 || num_partitions <= 0 || bins <= 0 || from >= to) return;
    qvn_kernels().spectral_accumulate_partitions(sources, count, acc, first_slot, num_partitions, bins, from, to);
}
