// Placeholder data set until measured tables are generated: every head-related
// row is a unit impulse at tap 0 (a transparent renderer), every cross-talk row
// a unit impulse at tap 994 on the direct paths and silence on the crossed
// paths, and a flat target curve.
#include "data/quorvane_builtin_tables.h"

#include <mutex>
#include <vector>

namespace {

constexpr int PLACEHOLDER_XTC_DELAY = 994;

struct placeholder_set {
    std::vector<float> impulse_rows;       // HRIR rows
    std::vector<float> speaker_direct;     // ltol, rtor
    std::vector<float> speaker_crossed;    // ltor, rtol
    std::vector<float> target;
    placeholder_set()
        : impulse_rows(static_cast<size_t>(QVN_HRIR_ROWS) * QVN_HRIR_TAPS, 0.0f),
          speaker_direct(static_cast<size_t>(QVN_SPEAKER_ROWS) * QVN_SPEAKER_TAPS, 0.0f),
          speaker_crossed(static_cast<size_t>(QVN_SPEAKER_ROWS) * QVN_SPEAKER_TAPS, 0.0f),
          target(QVN_TARGET_VALUES, 0.0f) {
        for (int r = 0; r < QVN_HRIR_ROWS; ++r) impulse_rows[static_cast<size_t>(r) * QVN_HRIR_TAPS] = 1.0f;
        for (int r = 0; r < QVN_SPEAKER_ROWS; ++r)
            speaker_direct[static_cast<size_t>(r) * QVN_SPEAKER_TAPS + PLACEHOLDER_XTC_DELAY] = 1.0f;
    }
};

const placeholder_set& placeholders() {
    static const placeholder_set set;
    return set;
}

}  // namespace

quorvane_table quorvane_builtin_table(quorvane_table_id id) {
    const placeholder_set& set = placeholders();
    switch (id) {
        case quorvane_table_id::j_l_irs:
        case quorvane_table_id::j_r_irs:
            return {set.impulse_rows.data(), QVN_HRIR_ROWS, QVN_HRIR_TAPS};
        case quorvane_table_id::ltol_speaker_irs:
        case quorvane_table_id::rtor_speaker_irs:
            return {set.speaker_direct.data(), QVN_SPEAKER_ROWS, QVN_SPEAKER_TAPS};
        case quorvane_table_id::ltor_speaker_irs:
        case quorvane_table_id::rtol_speaker_irs:
            return {set.speaker_crossed.data(), QVN_SPEAKER_ROWS, QVN_SPEAKER_TAPS};
        case quorvane_table_id::target_values:
            return {set.target.data(), 1, QVN_TARGET_VALUES};
        default:
            return {nullptr, 0, 0};
    }
}
