// Target long-term speech spectrum of the automatic equaliser: 1024 values
// in dB, one per bin of a 2048-point FFT at 48 kHz, on the scale of
// 10 log10(|X|^2 / 1024^2).
#ifndef QUORVANE_TABLES_TARGET_CURVE_H
#define QUORVANE_TABLES_TARGET_CURVE_H

#include <string>
#include <vector>

namespace qvt {

std::vector<double> make_target_curve();

// How the curve is made, for provenance.txt.
std::string target_curve_description();

}  // namespace qvt

#endif  // QUORVANE_TABLES_TARGET_CURVE_H
