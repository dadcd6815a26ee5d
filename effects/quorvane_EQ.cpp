#include "effects/quorvane_EQ.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {

constexpr int RESERVED_FILTERS = 30;  // room reserved for a typical cascade

}  // namespace

quorvane_EQ::quorvane_EQ() : fft(FFT_SIZE, true) {
    filters.reserve(RESERVED_FILTERS);
    response = make_complex_buffer(FFT_SIZE);
    spectrum = make_complex_buffer(FFT_SIZE);
    qvn_set(response.get(), Ipp32fc{1.0f, 0.0f}, FFT_SIZE);
}

void quorvane_EQ::add_filter(int n, const float* a, const float* b) {
    if (n < 1 || n > FFT_SIZE || !a || !b)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "Equaliser: a filter needs 1 to %d coefficients and both arrays (got %d)",
                                 FFT_SIZE, n);
    auto added = std::make_unique<quorvane_filter>(n, a, b);

    // The whole cascade's response again, into scratch space first, so a
    // filter that cannot be used leaves the equaliser as it was.
    std::vector<Ipp32fc> product(FFT_SIZE, Ipp32fc{1.0f, 0.0f});
    std::vector<Ipp32fc> a_spectrum(FFT_SIZE), b_spectrum(FFT_SIZE);
    std::vector<float> padded(FFT_SIZE);
    auto transform = [&](const float* coefficients, int count, Ipp32fc* out) {
        std::fill(padded.begin(), padded.end(), 0.0f);
        std::copy(coefficients, coefficients + count, padded.begin());
        fft.FFT(padded.data(), FFT_SIZE, out, FFT_SIZE);
    };
    auto multiply_in = [&](const quorvane_filter& f) {
        const int count = f.get_number_coefficients();
        transform(f.get_a_coefficients(), count, a_spectrum.data());
        transform(f.get_b_coefficients(), count, b_spectrum.data());
        qvn_divide_I(a_spectrum.data(), b_spectrum.data(), FFT_SIZE);  // B / A
        qvn_multiply_I(b_spectrum.data(), product.data(), FFT_SIZE);
    };
    for (const auto& f : filters) multiply_in(*f);
    multiply_in(*added);
    // The padding buffer now holds coefficients: the next block flushes it.
    padded_length = FFT_SIZE;

    for (const Ipp32fc& v : product)
        if (!std::isfinite(v.re) || !std::isfinite(v.im))
            throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                     "Equaliser: the filter's a-polynomial vanishes on the unit circle; "
                                     "its response cannot be sampled");
    filters.push_back(std::move(added));
    std::copy(product.begin(), product.end(), response.get());
}

void quorvane_EQ::process(const float* in, float* out, int count) noexcept {
    for (int done = 0; done < count; done += FFT_SIZE) {
        const int piece = std::min(FFT_SIZE, count - done);
        // The FFT pads a short input with what its buffer held; a shorter
        // block than the last one must not pick up that block's tail.
        if (piece < padded_length) fft.flush();
        padded_length = piece;
        fft.FFT(in + done, piece, spectrum.get(), FFT_SIZE);
        qvn_multiply_I(response.get(), spectrum.get(), FFT_SIZE);
        fft.IFFT_no_save(spectrum.get(), out + done, piece);
    }
}
