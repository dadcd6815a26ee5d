// Geometry of the head-related tables: which eight measured rows surround a
// direction and distance, and with what weights the 3D renderer mixes them.
//
// Row r of the tables (QVN_HRIR_ROWS rows, data/quorvane_tables.h) is
// level r / 168 (distance 100 units per level, 0..300), elevation row
// (r % 168) / 24 (-90 + 30 degrees per row) and azimuth step r % 24 (15
// degrees per step, growing to the listener's right).
//
// Threading: pure functions; no state, no allocation.
#ifndef QVN_HRIR_NEIGHBOURS_H
#define QVN_HRIR_NEIGHBOURS_H

// Layout of the head-related tables: row = level * 168 + elevation_row * 24
// + azimuth_step.
constexpr int QVN_HRIR_ROWS_PER_LEVEL = 168;    // 7 elevation rows x 24 steps
constexpr int QVN_HRIR_STEPS_PER_ROW = 24;      // azimuth steps of 15 degrees
constexpr int QVN_HRIR_AZIMUTH_STEP_DEG = 15;
constexpr int QVN_HRIR_ELEVATION_STEP_DEG = 30;  // rows at -90, -60, ..., 90
constexpr int QVN_HRIR_LEVEL_DISTANCE = 100;     // distance units between levels
constexpr int QVN_HRIR_MAX_DISTANCE = 300;       // the last measured level
// Distance at which the renderer takes its responses while the listener's
// reverb control is off (level 1: the dry responses).
constexpr int QVN_HRIR_DRY_DISTANCE = 100;

// The eight rows of the head-related tables around a direction and their
// interpolation weights: the two azimuth steps (15 degrees apart, wrapping
// from 345 to 0), the two elevation rows (30 degrees apart) and the two
// distance levels (100 units apart) that bracket it, weighted linearly along
// each axis (the weights sum to 1). azimuth: degrees, any integer (folded
// into 0..359); elevation: degrees, clamped to -90..90; distance: units,
// clamped to 0..300. A row past the grid's edge (above 90 degrees or beyond
// the last level) comes with weight 0. Pure; no allocation.
struct qvn_hrir_neighbours {
    int indices[8];   // rows of the tables
    float weights[8];
};
qvn_hrir_neighbours qvn_hrir_neighbours_of(int azimuth, int elevation, int distance) noexcept;

#endif  // QVN_HRIR_NEIGHBOURS_H
