// Reverberant distance levels: early reflections of a small meeting room by
// the image-source method, each rendered with the head response of its
// arrival direction, plus a decaying diffuse tail with binaural coherence.
#ifndef QUORVANE_TABLES_ROOM_MODEL_H
#define QUORVANE_TABLES_ROOM_MODEL_H

#include <vector>

namespace qvt {

class hrir_set;

struct room_summary {
    double volume = 0.0;          // m^3
    double surface = 0.0;         // m^2
    double absorption = 0.0;      // m^2 (Sabine)
    double rt60_mid = 0.0;        // s, Sabine
    double critical_distance = 0.0;  // m
};

class room_model {
public:
    // `dry` holds the placed direct responses of the 168 grid rows (left and
    // right ear, DIRECT_TAPS each), row = elevation_row * 24 + azimuth_step.
    room_model(const hrir_set& set, const std::vector<std::vector<double>> dry[2]);

    room_summary summary() const;

    // Adds the room to one level's 168 rows (HRIR_TAPS each): the direct sound
    // is left as it is; `distance` is the nominal source distance in metres.
    void add_room(double distance, std::vector<std::vector<double>> rows[2]) const;

private:
    void add_reflections(int row, double distance, std::vector<double> out[2]) const;
    void make_tail(double distance, std::vector<double> tail[2]) const;

    const hrir_set& set_;
    const std::vector<std::vector<double>>* dry_;
    double reference_tap_ = 0.0;  // tap of a frontal direct sound reaching the head centre
};

}  // namespace qvt

#endif  // QUORVANE_TABLES_ROOM_MODEL_H
