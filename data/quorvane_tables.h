// Constant tables of the spatial renderer, cross-talk canceller and automatic
// equaliser, behind one accessor so tests can substitute their own.
//
// Shapes (rows x columns, float32, row after row):
//   j_l_irs, j_r_irs              672 x 8192  head-related impulse responses
//                                             (row = level*168 + elevation_row*24
//                                              + azimuth_step), 48 kHz
//   ltol/ltor/rtol/rtor_speaker_irs  90 x 2048  cross-talk cancellation filters,
//                                             one row per half-span angle 0..89
//   target_values                 1 x 1024    equaliser target curve in dB
#ifndef QUORVANE_TABLES_H
#define QUORVANE_TABLES_H

enum class quorvane_table_id : int {
    j_l_irs = 0,
    j_r_irs,
    ltol_speaker_irs,
    ltor_speaker_irs,
    rtol_speaker_irs,
    rtor_speaker_irs,
    target_values,
    count
};

struct quorvane_table {
    const float* values;  // rows * columns floats
    int rows;
    int columns;
    // Which data this is: 0 for the built-in tables, and a number of its own
    // for each installation of a substitute (never reused in the process),
    // so whatever is computed from a table can tell a substitute from an
    // earlier one at the same address.
    unsigned long long serial = 0;
};

// Row and column counts every table must have.
constexpr int QVN_HRIR_ROWS = 672;
constexpr int QVN_HRIR_TAPS = 8192;
constexpr int QVN_SPEAKER_ROWS = 90;
constexpr int QVN_SPEAKER_TAPS = 2048;
constexpr int QVN_TARGET_VALUES = 1024;

// The table in use: a substitute installed by quorvane_set_table_override, or
// the built-in data. Thread-safe; the returned memory stays valid until the
// override is changed.
quorvane_table quorvane_get_table(quorvane_table_id id);

// Installs a substitute (the caller keeps values alive while it is installed);
// values == nullptr restores the built-in table. Checks nothing: callers
// outside the engine go through qvn_set_table_override (quorvane.h), which
// checks shape and values first. Not to be called while instances are
// being constructed. Instances built while a substitute is installed may
// share what they compute from it: change its values only by installing
// them again.
void quorvane_set_table_override(quorvane_table_id id, const float* values, int rows,
                                 int columns);

#endif  // QUORVANE_TABLES_H
