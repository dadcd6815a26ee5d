#include "room_model.h"

#include <algorithm>
#include <cmath>

#include "hrir_set.h"
#include "table_dsp.h"
#include "table_params.h"

namespace qvt {
namespace {

struct vec3 {
    double x, y, z;
};

double length(vec3 v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// Largest distance along a unit direction from the listener that stays
// WALL_MARGIN inside the room.
double reach(vec3 d) {
    const double lo[3] = {WALL_MARGIN, WALL_MARGIN, WALL_MARGIN};
    const double hi[3] = {ROOM_X - WALL_MARGIN, ROOM_Y - WALL_MARGIN, ROOM_Z - WALL_MARGIN};
    const double p[3] = {LISTENER_X, LISTENER_Y, LISTENER_Z};
    const double v[3] = {d.x, d.y, d.z};
    double t = 1e9;
    for (int i = 0; i < 3; ++i) {
        if (v[i] > 1e-12) t = std::min(t, (hi[i] - p[i]) / v[i]);
        if (v[i] < -1e-12) t = std::min(t, (lo[i] - p[i]) / v[i]);
    }
    return t;
}

// Nearest grid row (elevation row * 24 + azimuth step) of a direction.
int nearest_row(vec3 v) {
    const double r = length(v);
    const double elevation = std::asin(std::clamp(v.z / r, -1.0, 1.0)) * 180.0 / PI;
    double azimuth = std::atan2(v.y, v.x) * 180.0 / PI;  // y points right: clockwise
    if (azimuth < 0.0) azimuth += 360.0;
    const int er = std::clamp(static_cast<int>(std::lround((elevation + 90.0) / 30.0)), 0, ELEVATION_ROWS - 1);
    const int step = static_cast<int>(std::lround(azimuth / 15.0)) % AZIMUTH_STEPS;
    return er * AZIMUTH_STEPS + step;
}

double sabine_absorption() {
    const double walls = 2.0 * (ROOM_X + ROOM_Y) * ROOM_Z;
    const double floor_area = ROOM_X * ROOM_Y;
    return walls * (1.0 - BETA_WALLS * BETA_WALLS) + floor_area * (1.0 - BETA_FLOOR * BETA_FLOOR) +
           floor_area * (1.0 - BETA_CEILING * BETA_CEILING);
}

double rt60_mid() { return 0.161 * ROOM_X * ROOM_Y * ROOM_Z / sabine_absorption(); }

// Weight that hands the images over to the tail, as a function of the time
// since emission: 1 before the fade window, 0 after, cosine-shaped in between
// (its square and the tail's weight squared sum to one).
double image_weight(double t_ms) {
    if (t_ms <= TAIL_FADE_IN_START_MS) return 1.0;
    if (t_ms >= TAIL_FADE_IN_END_MS) return 0.0;
    const double x = (t_ms - TAIL_FADE_IN_START_MS) / (TAIL_FADE_IN_END_MS - TAIL_FADE_IN_START_MS);
    return std::cos(0.5 * PI * x);
}

}  // namespace

room_model::room_model(const hrir_set& set, const std::vector<std::vector<double>> dry[2])
    : set_(set), dry_(dry) {
    // Frontal direct sound: both ears' onsets straddle the arrival at the head
    // centre, so their mean marks time zero of the room response.
    const aligned_response front = set.grid(3, 0);
    reference_tap_ = 0.5 * (front.delay[0] + front.delay[1]) - set.bulk_advance();
}

room_summary room_model::summary() const {
    room_summary s;
    s.volume = ROOM_X * ROOM_Y * ROOM_Z;
    s.surface = 2.0 * (ROOM_X * ROOM_Y + ROOM_X * ROOM_Z + ROOM_Y * ROOM_Z);
    s.absorption = sabine_absorption();
    s.rt60_mid = rt60_mid();
    s.critical_distance = 0.057 * std::sqrt(s.volume / s.rt60_mid);
    return s;
}

void room_model::add_reflections(int row, double distance, std::vector<double> out[2]) const {
    const int elevation_row = row / AZIMUTH_STEPS;
    const int step = row % AZIMUTH_STEPS;
    const double el = (-90.0 + 30.0 * elevation_row) * PI / 180.0;
    const double az = 15.0 * step * PI / 180.0;
    const vec3 dir{std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
    // Sources that would lie outside the room are drawn in along their ray.
    const double r_src = std::min(distance, reach(dir));
    const double src[3] = {LISTENER_X + r_src * dir.x, LISTENER_Y + r_src * dir.y, LISTENER_Z + r_src * dir.z};
    const double lis[3] = {LISTENER_X, LISTENER_Y, LISTENER_Z};
    const double size[3] = {ROOM_X, ROOM_Y, ROOM_Z};
    const double beta_low[3] = {BETA_WALLS, BETA_WALLS, BETA_FLOOR};    // walls at 0
    const double beta_high[3] = {BETA_WALLS, BETA_WALLS, BETA_CEILING}; // walls at the far side
    const double fs = OUTPUT_RATE;

    // Image (u, q) along one axis: position (1 - 2u) * s + 2 q L, with |q - u|
    // reflections off the wall at 0 and |q| off the wall at L.
    for (int qx = -IMAGE_ORDER; qx <= IMAGE_ORDER; ++qx)
    for (int ux = 0; ux <= 1; ++ux)
    for (int qy = -IMAGE_ORDER; qy <= IMAGE_ORDER; ++qy)
    for (int uy = 0; uy <= 1; ++uy)
    for (int qz = -IMAGE_ORDER; qz <= IMAGE_ORDER; ++qz)
    for (int uz = 0; uz <= 1; ++uz) {
        const int q[3] = {qx, qy, qz}, u[3] = {ux, uy, uz};
        int order = 0;
        double gain = 1.0;
        double p[3];
        for (int i = 0; i < 3; ++i) {
            const int low = std::abs(q[i] - u[i]), high = std::abs(q[i]);
            order += low + high;
            gain *= std::pow(beta_low[i], low) * std::pow(beta_high[i], high);
            p[i] = (1 - 2 * u[i]) * src[i] + 2.0 * q[i] * size[i];
        }
        if (order == 0 || order > IMAGE_ORDER) continue;
        const vec3 v{p[0] - lis[0], p[1] - lis[1], p[2] - lis[2]};
        const double r = length(v);
        // Time since emission as the tail counts it (nominal distance), so
        // that images and tail hand over at the same moment.
        const double t_ms = (r - r_src + distance) / SPEED_OF_SOUND * 1000.0;
        const double w = image_weight(t_ms);
        if (w <= 0.0) continue;
        gain *= w * r_src / r;
        const int offset = static_cast<int>(std::lround((r - r_src) / SPEED_OF_SOUND * fs));
        const int dry_row = nearest_row(v);
        for (int ear = 0; ear < 2; ++ear) {
            const std::vector<double>& h = dry_[ear][static_cast<size_t>(dry_row)];
            for (int i = 0; i < DIRECT_TAPS && offset + i < HRIR_TAPS; ++i)
                out[ear][static_cast<size_t>(offset + i)] += gain * h[static_cast<size_t>(i)];
        }
    }
}

void room_model::make_tail(double distance, std::vector<double> tail[2]) const {
    // Two independent noises mixed per frequency so that the interaural
    // coherence follows the diffuse-field model sin(kd)/(kd).
    noise_source noise(TAIL_SEED + static_cast<unsigned long long>(std::lround(distance * 100.0)));
    std::vector<double> a(HRIR_TAPS), b(HRIR_TAPS);
    for (double& v : a) v = noise.gaussian();
    for (double& v : b) v = noise.gaussian();
    const std::vector<cplx> sa = real_spectrum(a, HRIR_TAPS), sb = real_spectrum(b, HRIR_TAPS);
    const double fs = OUTPUT_RATE;
    const double rt_mid = rt60_mid();
    const double rt[3] = {rt_mid * TAIL_RT_LOW_FACTOR, rt_mid, rt_mid * TAIL_RT_HIGH_FACTOR};
    const double split_hz[2] = {TAIL_LOW_SPLIT_HZ, TAIL_HIGH_SPLIT_HZ};

    // Expected reflected energy per sample relative to the direct sound of a
    // source at `distance` (the statistical room: 4 pi c r^2 / V per second,
    // decaying with the reverberation time), times the energy a diffuse field
    // has through the head responses.
    const double volume = ROOM_X * ROOM_Y * ROOM_Z;
    const double density = 4.0 * PI * SPEED_OF_SOUND * distance * distance / (volume * fs) * set_.diffuse_energy();

    for (int ear = 0; ear < 2; ++ear) tail[ear].assign(HRIR_TAPS, 0.0);
    for (int band = 0; band < 3; ++band) {
        std::vector<cplx> left(HRIR_TAPS), right(HRIR_TAPS);
        for (int k = 0; k <= HRIR_TAPS / 2; ++k) {
            const double f = k * fs / HRIR_TAPS;
            // Power-complementary crossovers, half a octave wide in log frequency.
            double m[3];
            double lowpass[2];
            for (int s = 0; s < 2; ++s) {
                const double x = std::clamp(std::log2(std::max(f, 1.0) / split_hz[s]) / 0.5 + 0.5, 0.0, 1.0);
                lowpass[s] = std::cos(0.5 * PI * x);
            }
            m[0] = lowpass[0];
            m[1] = std::sqrt(std::max(0.0, 1.0 - lowpass[0] * lowpass[0])) * lowpass[1];
            m[2] = std::sqrt(std::max(0.0, 1.0 - lowpass[1] * lowpass[1]));
            const double kd = 2.0 * PI * f * COHERENCE_EAR_DISTANCE / SPEED_OF_SOUND;
            const double coherence = kd < 1e-9 ? 1.0 : std::sin(kd) / kd;
            const double common = std::sqrt(0.5 * (1.0 + coherence)) * m[band];
            const double apart = std::sqrt(0.5 * (1.0 - coherence)) * m[band];
            const cplx l = common * sa[static_cast<size_t>(k)] + apart * sb[static_cast<size_t>(k)];
            const cplx r = common * sa[static_cast<size_t>(k)] - apart * sb[static_cast<size_t>(k)];
            left[static_cast<size_t>(k)] = l;
            right[static_cast<size_t>(k)] = r;
            if (k > 0 && k < HRIR_TAPS / 2) {
                left[static_cast<size_t>(HRIR_TAPS - k)] = std::conj(l);
                right[static_cast<size_t>(HRIR_TAPS - k)] = std::conj(r);
            }
        }
        const std::vector<double> band_signal[2] = {real_inverse(std::move(left)), real_inverse(std::move(right))};
        for (int n = 0; n < HRIR_TAPS; ++n) {
            const double t = distance / SPEED_OF_SOUND + (n - reference_tap_) / fs;  // since emission
            if (t * 1000.0 <= TAIL_FADE_IN_START_MS) continue;
            const double handover = image_weight(t * 1000.0);
            const double envelope = std::sqrt(density * std::exp(-13.8155 * t / rt[band]) * (1.0 - handover * handover));
            for (int ear = 0; ear < 2; ++ear)
                tail[ear][static_cast<size_t>(n)] += envelope * band_signal[ear][static_cast<size_t>(n)];
        }
    }
    for (int ear = 0; ear < 2; ++ear) fade_out(tail[ear], HRIR_TAPS, TAIL_FADE_OUT);
}

void room_model::add_room(double distance, std::vector<std::vector<double>> rows[2]) const {
    std::vector<double> tail[2];
    make_tail(distance, tail);
    const int count = ELEVATION_ROWS * AZIMUTH_STEPS;
    for (int row = 0; row < count; ++row) {
        const int elevation_row = row / AZIMUTH_STEPS;
        if ((elevation_row == 0 || elevation_row == ELEVATION_ROWS - 1) && row % AZIMUTH_STEPS != 0) {
            // Straight below and above, every azimuth step is one direction.
            const int first = elevation_row * AZIMUTH_STEPS;
            for (int ear = 0; ear < 2; ++ear) rows[ear][static_cast<size_t>(row)] = rows[ear][static_cast<size_t>(first)];
            continue;
        }
        std::vector<double> out[2] = {rows[0][static_cast<size_t>(row)], rows[1][static_cast<size_t>(row)]};
        add_reflections(row, distance, out);
        for (int ear = 0; ear < 2; ++ear) {
            for (int n = 0; n < HRIR_TAPS; ++n) out[ear][static_cast<size_t>(n)] += tail[ear][static_cast<size_t>(n)];
            rows[ear][static_cast<size_t>(row)] = std::move(out[ear]);
        }
    }
}

}  // namespace qvt
