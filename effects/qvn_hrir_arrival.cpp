/*
 * Finds the tap at which the head-related response for a direction and distance peaks. It mixes
 * the eight surrounding rows of both ears' tables by their interpolation weights over the first n
 * taps, then looks for the largest |left| + |right|.
 */
#include "effects/qvn_hrir_arrival.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "data/quorvane_tables.h"
#include "effects/qvn_hrir_neighbours.h"

int qvn_hrir_arrival(int azimuth, int elevation, int distance, int taps) {
    const quorvane_table left = quorvane_get_table(quorvane_table_id::j_l_irs);
    const quorvane_table right = quorvane_get_table(quorvane_table_id::j_r_irs);
    // Missing tables or tables with the wrong row count give 0 rather than indexing rows of an
    // unknown layout.
    if (!left.values || !right.values || left.rows != QVN_HRIR_ROWS || right.rows != QVN_HRIR_ROWS) return 0;
    // n is taps capped at both tables' widths, but at least 1 so the scan below always has a tap;
    // taps of 0 or less gives n = 1 and result 0.
    const int n = std::max(1, std::min({taps, left.columns, right.columns}));
    const qvn_hrir_neighbours near = qvn_hrir_neighbours_of(azimuth, elevation, distance);
    std::vector<float> l(static_cast<size_t>(n), 0.0f);
    std::vector<float> r(static_cast<size_t>(n), 0.0f);
    for (int k = 0; k < 8; ++k) {
        const float w = near.weights[k];
        const int row = near.indices[k];
        // Rows past the grid's edge come with weight 0 and are skipped here, as are out-of-range
        // rows; !(w > 0) also skips a NaN weight.
        if (!(w > 0.0f) || row < 0 || row >= QVN_HRIR_ROWS) continue;
        const float* a = left.values + static_cast<size_t>(row) * left.columns;
        const float* b = right.values + static_cast<size_t>(row) * right.columns;
        for (int t = 0; t < n; ++t) {
            l[static_cast<size_t>(t)] += w * a[t];
            r[static_cast<size_t>(t)] += w * b[t];
        }
    }
    int best = 0;
    // Starting below any possible sum makes tap 0 win when every tap is silent; the strict > below
    // keeps the first tap on a tie.
    float peak = -1.0f;
    for (int t = 0; t < n; ++t) {
        const float v = std::fabs(l[static_cast<size_t>(t)]) + std::fabs(r[static_cast<size_t>(t)]);
        if (v > peak) {
            peak = v;
            best = t;
        }
    }
    return best;
}
