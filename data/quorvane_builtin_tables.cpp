// The tables compiled into the library: the output of tools/quorvane-tables,
// embedded by quorvane_builtin_tables_data.S. Each table is bracketed by a
// start and an end symbol so its size can be checked against its shape.
#include "data/quorvane_builtin_tables.h"

#include <cstddef>

extern "C" {
#define QVN_DECLARE_TABLE(name) extern const float qvn_table_##name[]; extern const float qvn_table_##name##_end[];
QVN_DECLARE_TABLE(j_l_irs)
QVN_DECLARE_TABLE(j_r_irs)
QVN_DECLARE_TABLE(ltol_speaker_irs)
QVN_DECLARE_TABLE(ltor_speaker_irs)
QVN_DECLARE_TABLE(rtol_speaker_irs)
QVN_DECLARE_TABLE(rtor_speaker_irs)
QVN_DECLARE_TABLE(target_values)
#undef QVN_DECLARE_TABLE
}

namespace {

quorvane_table embedded(const float* begin, const float* end, int rows, int columns) {
    // A generated file of the wrong size would be read out of bounds: refuse it.
    if (end - begin != static_cast<std::ptrdiff_t>(rows) * columns) return {nullptr, 0, 0};
    return {begin, rows, columns};
}

}  // namespace

quorvane_table quorvane_builtin_table(quorvane_table_id id) {
    switch (id) {
        case quorvane_table_id::j_l_irs:
            return embedded(qvn_table_j_l_irs, qvn_table_j_l_irs_end, QVN_HRIR_ROWS, QVN_HRIR_TAPS);
        case quorvane_table_id::j_r_irs:
            return embedded(qvn_table_j_r_irs, qvn_table_j_r_irs_end, QVN_HRIR_ROWS, QVN_HRIR_TAPS);
        case quorvane_table_id::ltol_speaker_irs:
            return embedded(qvn_table_ltol_speaker_irs, qvn_table_ltol_speaker_irs_end, QVN_SPEAKER_ROWS,
                            QVN_SPEAKER_TAPS);
        case quorvane_table_id::ltor_speaker_irs:
            return embedded(qvn_table_ltor_speaker_irs, qvn_table_ltor_speaker_irs_end, QVN_SPEAKER_ROWS,
                            QVN_SPEAKER_TAPS);
        case quorvane_table_id::rtol_speaker_irs:
            return embedded(qvn_table_rtol_speaker_irs, qvn_table_rtol_speaker_irs_end, QVN_SPEAKER_ROWS,
                            QVN_SPEAKER_TAPS);
        case quorvane_table_id::rtor_speaker_irs:
            return embedded(qvn_table_rtor_speaker_irs, qvn_table_rtor_speaker_irs_end, QVN_SPEAKER_ROWS,
                            QVN_SPEAKER_TAPS);
        case quorvane_table_id::target_values:
            return embedded(qvn_table_target_values, qvn_table_target_values_end, 1, QVN_TARGET_VALUES);
        default:
            return {nullptr, 0, 0};
    }
}
