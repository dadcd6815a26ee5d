// quorvane_EQ: a cascade of IIR filters applied in the frequency domain.
//
// Instead of running each filter sample by sample, the equaliser keeps the
// product of the cascade's frequency responses sampled at 512 points,
//   response(k) = prod over filters of B(k) / A(k),
// where A and B are the 512-point DFTs of a filter's zero-padded a- and
// b-coefficients, and applies it to a block with one forward and one inverse
// FFT. Each block of up to 512 samples is thus circularly convolved with the
// cascade's impulse response (aliased to 512 samples); nothing carries over
// between blocks (no overlap, no tail). That suits a level measurement, not
// audible filtering.
//
// Threading: no lock inside; one owner thread. Construction and add_filter
// allocate (and add_filter may log an error); process allocates nothing,
// never logs and never throws.
#ifndef QUORVANE_EQ_H
#define QUORVANE_EQ_H

#include <memory>
#include <vector>

#include "effects/quorvane_filter.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_complex.h"
#include "engine/quorvane_vector_math.h"

class quorvane_EQ {
public:
    static constexpr int FFT_SIZE = 512;  // points of the response, and longest block

    // No filters; the response is flat (1 at every point), so process
    // returns its input until a filter is added.
    quorvane_EQ();
    quorvane_EQ(const quorvane_EQ&) = delete;
    quorvane_EQ& operator=(const quorvane_EQ&) = delete;

    // Appends a filter of the n coefficients of a and b (copied) to the
    // cascade and recomputes the response. Throws quorvane_exception
    // (QVN_ERROR_INVALID_VALUE) for n outside 1..512, a null array, or a
    // filter whose response is not finite at one of the 512 points (its
    // a-polynomial vanishes there); the equaliser is then unchanged.
    void add_filter(int n, const float* a, const float* b);

    // Filters count samples of one channel from in to out (in and out may be
    // the same buffer). A block longer than 512 samples is processed as
    // consecutive pieces of 512 (the last one shorter), each on its own.
    // Shorter blocks are zero-padded, whatever length came before.
    void process(const float* in, float* out, int count) noexcept;

    int get_number_filters() const noexcept { return static_cast<int>(filters.size()); }
    // The filter at index i of the cascade (0 = first added); i must be valid.
    const quorvane_filter& get_filter(int i) const noexcept { return *filters[static_cast<size_t>(i)]; }
    // The cascade's response, FFT_SIZE complex values.
    const Ipp32fc* get_response() const noexcept { return response.get(); }

private:
    std::vector<std::unique_ptr<quorvane_filter>> filters;  // cascade order
    qvn_complex_buffer response;  // FFT_SIZE values
    qvn_complex_buffer spectrum;  // FFT_SIZE values: the current block
    quorvane_FFT fft;
    int padded_length = FFT_SIZE;  // samples the FFT's padding buffer holds since its last flush
};

#endif  // QUORVANE_EQ_H
