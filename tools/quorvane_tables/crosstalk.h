// Loudspeaker cross-talk cancellation filters from the horizontal head
// responses: for each half-span angle, the regularised inverse of the 2x2
// matrix of paths from two loudspeakers at +/- that azimuth to the two ears.
#ifndef QUORVANE_TABLES_CROSSTALK_H
#define QUORVANE_TABLES_CROSSTALK_H

#include <vector>

namespace qvt {

class hrir_set;

struct crosstalk_tables {
    // SPEAKER_ROWS rows of SPEAKER_TAPS each, row = half-span angle.
    std::vector<double> ltol, ltor, rtol, rtor;
    double regularisation = 0.0;        // beta of the inverse (before any per-span raise)
    std::vector<double> span_boost_db;  // boost limit used for each span, dB
};

crosstalk_tables make_crosstalk_tables(const hrir_set& set);

}  // namespace qvt

#endif  // QUORVANE_TABLES_CROSSTALK_H
