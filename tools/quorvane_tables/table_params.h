// Design parameters of the generated tables, in one place. Every value here
// is also written to provenance.txt.
#ifndef QUORVANE_TABLES_TABLE_PARAMS_H
#define QUORVANE_TABLES_TABLE_PARAMS_H

namespace qvt {

// Output layout (must match data/quorvane_tables.h).
constexpr int OUTPUT_RATE = 48000;       // Hz
constexpr int HRIR_ROWS = 672;
constexpr int HRIR_TAPS = 8192;
constexpr int LEVELS = 4;                // distance 0, 100, 200, 300 cm
constexpr int ELEVATION_ROWS = 7;        // -90 .. 90 in 30 degree steps
constexpr int AZIMUTH_STEPS = 24;        // 15 degree steps, clockwise
constexpr int SPEAKER_ROWS = 90;
constexpr int SPEAKER_TAPS = 2048;
constexpr int TARGET_BINS = 1024;

// Resampling and alignment of the measured responses.
constexpr int RESAMPLE_PAD = 64;         // zeros added on both sides before resampling (input samples)
constexpr double ONSET_FRACTION = 0.2;   // onset = first crossing of 20 % of the peak (-14 dB)
constexpr int ALIGN_TAP = 64;            // aligned responses put their onset here
constexpr int ALIGN_LENGTH = 1024;       // length of an aligned response (and of its circular shifts)
constexpr int WORK_FFT = 2048;           // transform size for shifts and equalisation

// Dry (direct-sound) responses.
constexpr int DIRECT_TAPS = 512;         // the direct sound fits in the first 512 taps
constexpr int DIRECT_FADE = 64;          // half-cosine fade over its last 64 taps
constexpr double FIRST_ONSET_TAP = 12.0; // earliest ear onset of the whole set (bulk delay removed)
constexpr double NORMALISE_HZ = 1000.0;  // frontal source: unit gain at each ear here

// Diffuse-field equalisation.
constexpr double DFE_SMOOTHING_OCTAVES = 1.0 / 3.0;
constexpr double DFE_REFERENCE_LOW_HZ = 500.0;   // reference level: mean power 500 Hz - 2 kHz
constexpr double DFE_REFERENCE_HIGH_HZ = 2000.0;
constexpr double DFE_MAX_BOOST_DB = 12.0;
constexpr double DFE_MAX_CUT_DB = 20.0;
constexpr double DFE_LOW_HOLD_HZ = 60.0;         // correction held constant below this
constexpr double DFE_HIGH_HOLD_HZ = 18000.0;     // and above this
constexpr int DFE_FILTER_TAPS = 512;             // minimum-phase correction filter

// Room of levels 2 and 3: a small meeting room, image sources plus a diffuse tail.
constexpr double ROOM_X = 7.5, ROOM_Y = 6.6, ROOM_Z = 2.9;              // m (front, right, up)
constexpr double LISTENER_X = 3.75, LISTENER_Y = 3.3, LISTENER_Z = 1.2; // m, seated ears
constexpr double WALL_MARGIN = 0.25;     // m, sources are kept this far inside the walls
constexpr double BETA_WALLS = 0.85;      // amplitude reflection factor, plastered walls
constexpr double BETA_FLOOR = 0.75;      // carpet
constexpr double BETA_CEILING = 0.60;    // acoustic ceiling tiles
constexpr int IMAGE_ORDER = 3;           // early reflections up to third order
constexpr double SPEED_OF_SOUND = 343.0; // m/s
constexpr double TAIL_FADE_IN_START_MS = 25.0;  // after emission: images hand over to the tail
constexpr double TAIL_FADE_IN_END_MS = 45.0;
constexpr int TAIL_FADE_OUT = 1024;      // taps of half-cosine fade before tap 8192
constexpr double TAIL_LOW_SPLIT_HZ = 500.0;     // three decay bands
constexpr double TAIL_HIGH_SPLIT_HZ = 4000.0;
constexpr double TAIL_RT_LOW_FACTOR = 1.25;     // reverberation time relative to the mid band
constexpr double TAIL_RT_HIGH_FACTOR = 0.7;
constexpr double COHERENCE_EAR_DISTANCE = 0.25; // m, effective ear spacing of the coherence model
constexpr unsigned long long TAIL_SEED = 0x51756f7276616e65ull;

// Cross-talk cancellation.
constexpr int XTC_FFT = 8192;
constexpr double XTC_MAX_BOOST_DB = 20.0;
constexpr double XTC_PEAK_TAP = 994.0;   // centre of the 972..1016 window for the largest taps
constexpr int XTC_FADE_IN = 32;
constexpr int XTC_FADE_OUT = 64;
constexpr double XTC_FULL_BAND_HZ = 6000.0;  // full boost limit up to here
constexpr double XTC_NO_BOOST_HZ = 12000.0;  // no boost from here on
constexpr int XTC_MAX_PEAK_SPREAD = 42;  // taps between the direct and crossed filters' largest taps
constexpr double XTC_BETA_STEP = 1.25;   // regularisation raise per attempt (about -1 dB boost)
constexpr int XTC_MAX_ATTEMPTS = 40;

}  // namespace qvt

#endif  // QUORVANE_TABLES_TABLE_PARAMS_H
