// The measured head-related responses, resampled to 48 kHz and diffuse-field
// equalised, with onset-aligned interpolation to any direction of the
// renderer's grid (and to any horizontal azimuth for the cross-talk filters).
//
// Directions here use the renderer's convention: azimuth in degrees growing
// clockwise toward the listener's right (90 = right), elevation in degrees.
#ifndef QUORVANE_TABLES_HRIR_SET_H
#define QUORVANE_TABLES_HRIR_SET_H

#include <string>
#include <vector>

namespace qvt {

// One direction, both ears, with the onset delay kept apart from the shape:
// interpolating delays and aligned shapes separately avoids the comb
// filtering of a plain weighted sum of responses with different delays.
struct aligned_response {
    double delay[2] = {0.0, 0.0};     // onset of the left and right ear, samples at 48 kHz
    std::vector<double> aligned[2];   // each ear's response with its onset at ALIGN_TAP
};

struct sofa_summary {
    std::string database, listener;
    int measurements = 0;
    int taps = 0;
    double sample_rate = 0.0;
    double distance = 0.0;
};

class hrir_set {
public:
    // Reads and prepares a SOFA file (SimpleFreeFieldHRIR, two receivers).
    // Throws std::runtime_error when the file cannot be read or does not fit.
    explicit hrir_set(const std::string& sofa_path);

    const sofa_summary& summary() const { return summary_; }

    // Response of a grid direction: elevation row 0..6 (-90..90), azimuth step 0..23.
    aligned_response grid(int elevation_row, int azimuth_step) const;
    // Response at elevation 0 and any azimuth.
    aligned_response horizontal(double azimuth) const;
    // How the responses of a grid elevation are made, for provenance.txt.
    std::string describe(double elevation) const;

    // The response as table taps: delays restored relative to the set's bulk
    // delay, cut to DIRECT_TAPS with a fade, scaled by the set's normalisation.
    void place(const aligned_response& r, std::vector<double> out[2]) const;

    double normalisation_gain() const { return gain_; }
    double bulk_advance() const { return advance_; }
    // Per-ear energy of a diffuse field rendered through the placed set.
    double diffuse_energy() const { return diffuse_energy_; }
    // Correction applied for diffuse-field equalisation, dB at given frequencies.
    double correction_db(double hz) const;

private:
    struct measurement {
        double azimuth;    // clockwise
        double elevation;
        aligned_response response;
    };
    aligned_response ring(double elevation, double azimuth) const;
    aligned_response direction(double elevation, double azimuth) const;
    aligned_response pole(double ring_elevation) const;
    // Removes the set's common bulk delay and sets the normalisation gain.
    void normalise();
    // Per-ear energy of a diffuse field through the placed set; weights[m]
    // is the solid angle measurement m stands for.
    double placed_diffuse_energy(const std::vector<double>& weights) const;

    sofa_summary summary_;
    std::vector<measurement> measurements_;
    std::vector<double> correction_db_;   // per bin of WORK_FFT, 0..WORK_FFT/2
    std::vector<double> ring_elevations_;  // measured elevations, ascending
    aligned_response bottom_, top_;        // straight below and above
    double gain_ = 1.0;
    double advance_ = 0.0;
    double diffuse_energy_ = 0.0;
};

// Weighted sum of aligned responses (delays and shapes separately).
aligned_response blend(const std::vector<std::pair<const aligned_response*, double>>& parts);

}  // namespace qvt

#endif  // QUORVANE_TABLES_HRIR_SET_H
