// Where the 3D renderer's response for one direction peaks, for reporting the
// renderer's delay: the head-related responses of the spatial tables start
// with the sound's travel time to the ears, so an impulse rendered for a
// direction comes out that many taps after the renderer's one block.
#ifndef QVN_HRIR_ARRIVAL_H
#define QVN_HRIR_ARRIVAL_H

#include "effects/qvn_hrir_neighbours.h"  // QVN_HRIR_DRY_DISTANCE

// The tap, among the first `taps` (at least 1), at which |left| + |right| of
// the response pair interpolated for the direction and distance (as
// qvn_hrir_neighbours_of gives its rows and weights) is largest; the first
// such tap on a tie. Reads the head-related tables in use; 0 when they are
// missing. Off the audio path (reads 16 table rows).
int qvn_hrir_arrival(int azimuth, int elevation, int distance, int taps);

#endif  // QVN_HRIR_ARRIVAL_H
