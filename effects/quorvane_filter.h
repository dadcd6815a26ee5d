// quorvane_filter: an IIR filter of any order, given by its a- and
// b-coefficient polynomials of n coefficients each (order n - 1), run sample
// by sample in direct form I:
//
//   y[t] = b[0] x[t] + sum_{j=1}^{n-1} (b[j] x[t-j] - a[j] y[t-j])
//
// a[0] is taken as 1 whatever is stored (normalise the coefficients first).
// The histories carry over between process calls until reset().
//
// Robustness: a sample whose output is not a finite number (a NaN or infinite
// input, or a filter that has blown up) is written out as computed, and both
// histories are cleared, so the next finite input starts from rest instead
// of the filter repeating not-a-numbers for ever. Output values whose
// magnitude is below 1e-30 are stored and written as 0, so a decaying tail
// never lingers in the slow subnormal range.
//
// Threading: no lock inside; one owner thread at a time. Construction
// allocates; process, set_coefficients and reset allocate nothing, never log
// and never throw.
#ifndef QUORVANE_FILTER_H
#define QUORVANE_FILTER_H

#include "engine/quorvane_vector_math.h"

class quorvane_filter {
public:
    // n = 3 with every coefficient 0: a filter that outputs silence until
    // set_coefficients gives it a design.
    quorvane_filter();
    // n coefficients (n >= 1) copied from a and b, histories cleared. Throws
    // quorvane_exception (QVN_ERROR_INVALID_VALUE) for n < 1 or a null array,
    // std::bad_alloc when memory runs out.
    quorvane_filter(int n, const float* a, const float* b);
    virtual ~quorvane_filter() = default;
    quorvane_filter(const quorvane_filter&) = delete;
    quorvane_filter& operator=(const quorvane_filter&) = delete;

    // Filters count samples of in into out; in and out may be the same
    // buffer (partial overlap is not allowed). Nothing for count < 1.
    virtual void process(const float* in, float* out, int count) noexcept;

    // Replaces the design by the n coefficients of a and b; when n is below
    // the filter's own count the higher coefficients become 0 (a
    // lower-order polynomial). The histories are kept. Returns false and
    // changes nothing for n < 1, n above get_number_coefficients() or a null
    // array.
    virtual bool set_coefficients(int n, const float* a, const float* b) noexcept;

    // The stored coefficients, get_number_coefficients() values each.
    virtual const float* get_a_coefficients() const noexcept { return a_coefficients.get(); }
    virtual const float* get_b_coefficients() const noexcept { return b_coefficients.get(); }
    // n: the coefficients of each polynomial (order + 1), fixed at creation.
    virtual int get_number_coefficients() const noexcept { return number_coefficients; }

    // Clears both histories (the filter is at rest); keeps the design.
    virtual void reset() noexcept;

protected:
    qvn_buffer x_history;        // n + 1 values: [1] previous input, [2] the one before, ...
    qvn_buffer y_history;        // n + 1 values: past outputs, likewise
    qvn_buffer a_coefficients;        // n values; a[0] is not used
    qvn_buffer b_coefficients;        // n values
    int number_coefficients = 0;

private:
    void allocate(int n);
};

#endif  // QUORVANE_FILTER_H
