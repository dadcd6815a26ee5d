// quorvane_biquad: a second-order quorvane_filter designed by the
// audio-cookbook formulas (shelf slope 1) from a type, a gain, a frequency,
// a sample rate and a quality factor.
//
// Types: 0 low-pass, 1 high-pass, 2 band-pass (0 dB peak), 3 notch,
// 4 peaking, 5 low shelf, 6 high shelf. dbGain (dB) matters only to types
// 4 to 6; freq and sample_rate are in Hz; Q > 0.
//
// Editing a parameter redesigns the coefficients and keeps the histories, so
// a running filter changes its response without restarting from rest.
//
// Threading: as quorvane_filter (one owner thread; construction allocates,
// the edits and process allocate nothing and never log).
#ifndef QUORVANE_BIQUAD_H
#define QUORVANE_BIQUAD_H

#include "effects/quorvane_filter.h"

class quorvane_biquad : public quorvane_filter {
public:
    static constexpr int LOW_PASS = 0;
    static constexpr int HIGH_PASS = 1;
    static constexpr int BAND_PASS = 2;
    static constexpr int NOTCH = 3;
    static constexpr int PEAKING = 4;
    static constexpr int LOW_SHELF = 5;
    static constexpr int HIGH_SHELF = 6;

    // Stores the parameters and designs the filter, at rest. Throws
    // quorvane_exception (QVN_ERROR_INVALID_VALUE) for a type outside 0..6 or
    // parameters whose design is not finite (such as Q = 0 or a sample rate
    // of 0).
    quorvane_biquad(int type, float dbGain, float freq, float sample_rate, float Q);
    ~quorvane_biquad() override;

    // Designs and sets the coefficients from the arguments without storing
    // them and without touching the histories. Returns false and leaves the
    // coefficients as they were for a type outside 0..6 or a design that is
    // not finite.
    bool edit_BiQuad(int type, float dbGain, float freq, float sample_rate, float Q) noexcept;

    int get_type() const noexcept { return type; }
    float get_dbGain() const noexcept { return dbGain; }
    float get_freq() const noexcept { return freq; }
    float get_sample_rate() const noexcept { return sample_rate; }
    float get_Q() const noexcept { return Q; }

    // Each stores one parameter and redesigns from the stored parameters; the
    // histories stay. A value that cannot be designed (see edit_BiQuad) is
    // refused: false, and parameter and coefficients stay as they were.
    bool edit_type(int new_type) noexcept;
    bool edit_dbGain(float new_dbGain) noexcept;
    bool edit_freq(float new_freq) noexcept;
    bool edit_Q(float new_Q) noexcept;

private:
    int type;
    float dbGain;       // dB
    float freq;         // Hz
    float sample_rate;  // Hz
    float Q;
};

#endif  // QUORVANE_BIQUAD_H
