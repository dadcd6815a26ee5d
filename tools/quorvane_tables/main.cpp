// quorvane-tables: builds the library's spatial data from a measured set of
// head-related impulse responses (SOFA, SimpleFreeFieldHRIR).
//
//   quorvane-tables [--sofa FILE] --out DIR
//
// Writes into DIR, as raw little-endian float32 rows in table order:
//   j_l_irs.f32, j_r_irs.f32            672 rows x 8192 taps
//   ltol/ltor/rtol/rtor_speaker_irs.f32  90 rows x 2048 taps
//   target_values.f32                   1024 values
// and provenance.txt (input file, its SHA-256 and every design parameter).
// The same input gives the same bytes.
#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crosstalk.h"
#include "hrir_set.h"
#include "room_model.h"
#include "table_params.h"
#include "table_sha256.h"
#include "target_curve.h"

#ifndef QVT_DEFAULT_SOFA
// Input used when --sofa is not given; the #ifndef lets a build supply its own default path.
#define QVT_DEFAULT_SOFA "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"
#endif

namespace {

using namespace qvt;

// Writes the rows back to back in the order given, narrowing each double to float32 and storing it
// as 4 bytes. The whole file is built in memory and then written in one call. An empty list of
// rows gives an empty file. Throws std::runtime_error if the stream fails.
void write_f32(const std::string& path, const std::vector<const std::vector<double>*>& rows) {
    size_t count = 0;
    for (const std::vector<double>* row : rows) count += row->size();
    // Four bytes per sample; e.g. 672 rows of 8192 taps need 22,020,096 bytes.
    std::vector<uint8_t> bytes(count * 4);
    size_t at = 0;
    for (const std::vector<double>* row : rows) {
        for (double v : *row) {
            // Little-endian whatever the host's byte order.
            const float f = static_cast<float>(v);
            uint32_t u;
            // Copies the float's bit pattern into an integer without breaking aliasing rules, so
            // the shifts below see the raw IEEE bits.
            std::memcpy(&u, &f, sizeof u);
            // Shifting by 0, 8, 16 and 24 emits the least significant byte first, so the output
            // does not depend on the host.
            for (int i = 0; i < 4; ++i) bytes[at++] = static_cast<uint8_t>(u >> (8 * i));
        }
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open sets failbit and the later write does nothing, so this one check covers both
    // failing to open and failing to write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Reads the whole file into memory. The bytes are used only for the hash and size in
// provenance.txt; hrir_set opens the same path on its own.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    // istreambuf_iterator reads raw bytes and skips nothing, unlike operator>>.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Prints to stderr and returns 2, the exit code for a bad command line.
int usage() {
    std::cerr << "usage: quorvane-tables [--sofa FILE] --out DIR\n"
              << "  FILE defaults to " << QVT_DEFAULT_SOFA << "\n";
    return 2;
}

// Command-line settings. out_dir starts empty, and an empty out_dir is what parse_arguments
// rejects.
struct options {
    std::string sofa = QVT_DEFAULT_SOFA;
    std::string out_dir;
};

// Reads the command line into `opts`; returns -1 to go on, or the exit code.
int parse_arguments(int argc, char** argv, options& opts) {
    // A flag repeated later overrides its earlier value. --help or -h prints the usage and yields
    // exit code 0.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag given as the last argument, with no value, fails the i + 1 < argc test and falls
        // through to the final else, so it is reported as a usage error (2).
        if (arg == "--sofa" && i + 1 < argc) opts.sofa = argv[++i];
        else if (arg == "--out" && i + 1 < argc) opts.out_dir = argv[++i];
        else if (arg == "--help" || arg == "-h") return usage(), 0;
        else return usage();
    }
    // --out is required; --sofa has a default.
    if (opts.out_dir.empty()) return usage();
    // -1 is the "go on" signal because every real exit code here is 0 or greater.
    return -1;
}

using table_rows = std::vector<std::vector<double>>;

// Dry grid: 7 elevations x 24 azimuth steps, direct sound only.
void build_dry_grid(const hrir_set& set, table_rows (&dry)[2]) {
    // One row per grid direction: with 7 elevation rows and 24 azimuth steps, 168 rows per ear.
    const int grid_rows = ELEVATION_ROWS * AZIMUTH_STEPS;
    // Sized first so each row can be assigned by index below.
    for (int ear = 0; ear < 2; ++ear) dry[ear].resize(grid_rows);
    for (int er = 0; er < ELEVATION_ROWS; ++er) {
        for (int step = 0; step < AZIMUTH_STEPS; ++step) {
            std::vector<double> placed[2];
            // place fills both ears at once for one grid direction.
            set.place(set.grid(er, step), placed);
            // Row index is er * AZIMUTH_STEPS + step; e.g. elevation row 3, step 6 gives row 78.
            for (int ear = 0; ear < 2; ++ear)
                dry[ear][static_cast<size_t>(er * AZIMUTH_STEPS + step)] = std::move(placed[ear]);
        }
    }
}

// Levels 0 and 1 are the dry set; 2 and 3 add the room for a source at 2 m
// and 3 m. Returns the room's figures for the provenance record.
room_summary build_levels(const hrir_set& set, const table_rows (&dry)[2], table_rows (&levels)[LEVELS][2]) {
    // Every level starts as a copy of the dry grid, so levels 0 and 1 stay dry and 2 and 3 keep
    // the same direct sound at the same taps.
    for (int level = 0; level < LEVELS; ++level)
        for (int ear = 0; ear < 2; ++ear) {
            levels[level][ear] = dry[ear];
            // resize pads with zeros up to HRIR_TAPS, leaving room after the direct sound for the
            // reflections and tail.
            for (auto& row : levels[level][ear]) row.resize(HRIR_TAPS, 0.0);
        }
    // room keeps a pointer to `dry`, so `dry` must outlive it; both live only for this call.
    const room_model room(set, dry);
    // The level number doubles as the distance in metres: level 2 → 2.0 m, level 3 → 3.0 m.
    for (int level = 2; level < LEVELS; ++level) room.add_room(level * 1.0, levels[level]);
    return room.summary();
}

void write_head_tables(const std::string& out_dir, const table_rows (&levels)[LEVELS][2]) {
    const int grid_rows = ELEVATION_ROWS * AZIMUTH_STEPS;
    std::vector<const std::vector<double>*> left, right;
    for (int level = 0; level < LEVELS; ++level)
        for (int row = 0; row < grid_rows; ++row) {
            left.push_back(&levels[level][0][static_cast<size_t>(row)]);
            right.push_back(&levels[level][1][static_cast<size_t>(row)]);
        }
    write_f32(out_dir + "/j_l_irs.f32", left);
    write_f32(out_dir + "/j_r_irs.f32", right);
}

// Each table is one vector written as a single row, so it must already hold all its rows back to
// back.
void write_crosstalk_tables(const std::string& out_dir, const crosstalk_tables& xtc) {
    write_f32(out_dir + "/ltol_speaker_irs.f32", {&xtc.ltol});
    write_f32(out_dir + "/ltor_speaker_irs.f32", {&xtc.ltor});
    write_f32(out_dir + "/rtol_speaker_irs.f32", {&xtc.rtol});
    write_f32(out_dir + "/rtor_speaker_irs.f32", {&xtc.rtor});
}

// ---- provenance.txt, one section per function ----

void describe_input(std::ostream& p, const std::string& sofa, const std::vector<uint8_t>& sofa_bytes,
                    const sofa_summary& s) {
    // The hash and byte count come from the bytes actually read, so the record identifies the
    // exact input.
    p << "Quorvane spatial data, generated by quorvane-tables\n\n"
      << "input: " << sofa << "\n"
      << "  sha256: " << sha256_hex(sofa_bytes) << "\n"
      << "  bytes: " << sofa_bytes.size() << "\n"
      << "  database: " << s.database << ", listener: " << s.listener << "\n"
      << "  " << s.measurements << " directions, " << s.taps << " taps, " << s.sample_rate
      << " Hz, source distance " << s.distance << " m\n"
      << "  MIT KEMAR measurements: Gardner and Martin, MIT Media Lab, 1994\n\n"
      << "resampling: libsoxr " << soxr_version() << ", very high quality, linear phase, "
      << s.sample_rate << " -> " << OUTPUT_RATE << " Hz, " << RESAMPLE_PAD
      << " zeros padded on both sides, double precision\n\n";
}

// Beyond the constants, samples the computed correction at five frequencies so the curve can be
// checked without reading the tables.
void describe_equalisation(std::ostream& p, const hrir_set& set) {
    p << "diffuse-field equalisation:\n"
      << "  diffuse-field power = mean over all directions and both ears, each direction weighted by\n"
      << "  the solid angle of its ring point, smoothed over " << DFE_SMOOTHING_OCTAVES << " octave\n"
      << "  correction = its inverse relative to the mean level " << DFE_REFERENCE_LOW_HZ << ".."
      << DFE_REFERENCE_HIGH_HZ << " Hz, bounded to +" << DFE_MAX_BOOST_DB << " / -" << DFE_MAX_CUT_DB
      << " dB, held constant below " << DFE_LOW_HOLD_HZ << " Hz and above " << DFE_HIGH_HOLD_HZ << " Hz\n"
      << "  applied as a minimum-phase FIR of " << DFE_FILTER_TAPS << " taps (real cepstrum, "
      << WORK_FFT << "-point)\n"
      << "  correction at 100 Hz / 1 kHz / 4 kHz / 10 kHz / 16 kHz: " << set.correction_db(100) << " / "
      << set.correction_db(1000) << " / " << set.correction_db(4000) << " / " << set.correction_db(10000)
      << " / " << set.correction_db(16000) << " dB\n\n";
}

// Mostly fixed text; the per-elevation descriptions, bulk advance and normalisation gain come from
// `set`.
void describe_head_tables(std::ostream& p, const hrir_set& set) {
    p << "head-related tables j_l_irs, j_r_irs: 672 rows x 8192 taps, 48 kHz\n"
      << "  row = level*168 + elevation_row*24 + azimuth_step; azimuth 15*step degrees clockwise\n"
      << "  (step 6 = right); elevation -90 + 30*elevation_row; SOFA azimuths (counter-clockwise) are mirrored\n"
      << "  onset of each ear = first crossing of " << ONSET_FRACTION
      << " x peak of the 4x band-limited interpolation\n"
      << "  directions off the measured grid: linear interpolation in azimuth between the two nearest\n"
      << "  measured azimuths of the same ring, onset delays and onset-aligned responses interpolated separately\n"
      << "  elevations (rows below and above the measured rings blend toward the pole):\n";
    // One line per elevation row: row 0 → -90, row 3 → 0, row 6 → 90 degrees.
    for (int er = 0; er < ELEVATION_ROWS; ++er)
        p << "    " << -90 + 30 * er << ": " << set.describe(-90.0 + 30.0 * er) << "\n";
    // The reported advance is the shift that put the earliest onset at FIRST_ONSET_TAP.
    p << "  bulk delay removed: earliest onset of the set at tap " << FIRST_ONSET_TAP << " (advance "
      << set.bulk_advance() << " samples)\n"
      << "  direct sound cut to " << DIRECT_TAPS << " taps with a " << DIRECT_FADE << "-tap half-cosine fade\n"
      << "  normalisation: frontal source (step 0, elevation 0) has unit gain at " << NORMALISE_HZ
      << " Hz at each ear (power mean of the two ears); gain " << set.normalisation_gain() << "\n"
      << "  level 0 (0 cm) and level 1 (100 cm): the dry set, direct sound only\n";
}

// Figures come from room_model::summary(), which is computed from the room constants alone.
void describe_room(std::ostream& p, const room_summary& r) {
    p << "  level 2 (200 cm) and level 3 (300 cm): the same direct sound at the same taps, plus a room:\n"
      << "    room " << ROOM_X << " x " << ROOM_Y << " x " << ROOM_Z << " m (front, right, up), listener at ("
      << LISTENER_X << ", " << LISTENER_Y << ", " << LISTENER_Z << ") m facing front\n"
      << "    amplitude reflection factors: walls " << BETA_WALLS << ", floor " << BETA_FLOOR << ", ceiling "
      << BETA_CEILING << " (frequency independent)\n"
      << "    volume " << r.volume << " m^3, Sabine absorption " << r.absorption << " m^2, RT60 (mid) "
      << r.rt60_mid << " s, critical distance " << r.critical_distance << " m\n"
      << "    early reflections: image sources up to order " << IMAGE_ORDER
      << " (shoebox), each with the dry response of the nearest grid direction,\n"
      << "      at its delay (rounded to a sample) and gain (reflection factors x direct distance / image distance);\n"
      << "      sources that would leave the room are drawn in along their ray to " << WALL_MARGIN
      << " m inside the walls\n"
      << "    diffuse tail: Gaussian noise (seed " << TAIL_SEED << " + distance in cm), energy per sample\n"
      << "      4 pi c r^2 / (V fs) x diffuse-field energy of the set x exp(-13.8 t / RT60), t since emission,\n"
      << "      in three bands split at " << TAIL_LOW_SPLIT_HZ << " and " << TAIL_HIGH_SPLIT_HZ
      << " Hz with RT60 x " << TAIL_RT_LOW_FACTOR << ", 1, " << TAIL_RT_HIGH_FACTOR << "\n"
      << "      interaural coherence sin(kd)/(kd), d = " << COHERENCE_EAR_DISTANCE << " m\n"
      << "    images hand over to the tail with power-complementary cosine fades between "
      << TAIL_FADE_IN_START_MS << " and " << TAIL_FADE_IN_END_MS << " ms after emission\n"
      << "    tail faded out over the last " << TAIL_FADE_OUT << " taps, reaching zero before tap 8192\n"
      << "    the same tail in every row of a level (a diffuse field does not depend on the source direction)\n\n";
}

// std::fixed and setprecision persist on the stream, so the boost list restores the default
// formatting afterwards for the sections that follow.
void describe_crosstalk(std::ostream& p, const crosstalk_tables& xtc) {
    p << "cross-talk tables ltol, ltor, rtol, rtor: 90 rows x 2048 taps, row = half-span angle in degrees\n"
      << "  loudspeakers at -angle and +angle on the horizontal plane; paths from the dry, equalised and\n"
      << "  normalised set (1-degree azimuths by onset-aligned interpolation), mirror pairs averaged\n"
      << "  inverse of [[I, C], [C, I]] through its sum and difference eigenvalues, each conj(z)/(|z|^2 + beta),\n"
      << "  beta = " << xtc.regularisation << " (boost at most " << XTC_MAX_BOOST_DB << " dB), "
      << XTC_FFT << "-point design\n"
      << "  ltol = rtor = (1/(I+C) + 1/(I-C)) / 2, ltor = rtol = (1/(I+C) - 1/(I-C)) / 2 (regularised)\n"
      << "  regularisation rises above " << XTC_FULL_BAND_HZ << " Hz (log-linear) to allow no boost from "
      << XTC_NO_BOOST_HZ << " Hz on\n"
      << "  where the largest taps of the direct and crossed filters would lie more than " << XTC_MAX_PEAK_SPREAD
      << " taps apart, beta is raised in steps of x" << XTC_BETA_STEP << " for that span\n"
      << "  boost limit per span (dB, spans 1..89):";
    // Starts a new indented line before spans 1, 16, 31, …, so 15 values per line with one
    // decimal.
    for (int a = 1; a < SPEAKER_ROWS; ++a) p << (a % 15 == 1 ? "\n   " : "") << ' ' << std::fixed << std::setprecision(1) << xtc.span_boost_db[static_cast<size_t>(a)];
    // Restores default float formatting and precision 6, matching what main set, so the
    // target-curve text is not printed fixed.
    p << std::defaultfloat << std::setprecision(6) << "\n"
      << "  modelling delay: midpoint of the largest taps of the direct and crossed filters at tap " << XTC_PEAK_TAP
      << "\n  cut to 2048 taps with half-cosine fades of " << XTC_FADE_IN << " (start) and " << XTC_FADE_OUT
      << " (end) taps; row 0 = row 1\n\n";
}

}  // namespace

// Exit codes: 0 on success, 1 on any exception while building, 2 on a bad command line.
int main(int argc, char** argv) {
    options opts;
    const int exit_code = parse_arguments(argc, argv, opts);
    // parse_arguments returns -1 to continue, so only a real exit code stops here.
    if (exit_code >= 0) return exit_code;

    try {
        // Read before creating the directory, so a missing input file leaves no output directory
        // behind.
        const std::vector<uint8_t> sofa_bytes = read_file(opts.sofa);
        std::filesystem::create_directories(opts.out_dir);
        // Everything below depends on `set`: the dry grid, room, cross-talk and provenance all
        // draw on it.
        const hrir_set set(opts.sofa);

        // The dry grid must be built before the levels, which copy it and feed it to the room
        // model.
        table_rows dry[2];
        build_dry_grid(set, dry);
        table_rows levels[LEVELS][2];
        const room_summary room = build_levels(set, dry, levels);
        write_head_tables(opts.out_dir, levels);

        // The cross-talk and target tables are independent of the room levels; the head tables are
        // already on disk when these run.
        const crosstalk_tables xtc = make_crosstalk_tables(set);
        write_crosstalk_tables(opts.out_dir, xtc);

        const std::vector<double> target = make_target_curve();
        write_f32(opts.out_dir + "/target_values.f32", {&target});

        // Provenance is assembled in memory first, so an exception while describing creates no
        // provenance.txt at all.
        std::ostringstream p;
        // Six significant digits for every number, unless a section changes it and puts it back.
        p << std::setprecision(6);
        describe_input(p, opts.sofa, sofa_bytes, set.summary());
        describe_equalisation(p, set);
        describe_head_tables(p, set);
        describe_room(p, room);
        describe_crosstalk(p, xtc);
        p << target_curve_description();
        // Binary mode keeps "\n" untranslated, so the file bytes do not depend on the platform.
        std::ofstream prov(opts.out_dir + "/provenance.txt", std::ios::binary);
        prov << p.str();
        if (!prov) throw std::runtime_error("cannot write " + opts.out_dir + "/provenance.txt");
    } catch (const std::exception& e) {
        std::cerr << "quorvane-tables: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
