// Demo conference: four participants sit around the centre of a room of the
// built-in layout, each talking recorded speech, and every one of them hears
// the other three placed in 3D. Writes one WAV file per listener and prints
// each listener's level and the average time the engine took per block.
//
//   quorvane_demo [output directory]
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/quorvane.h"

namespace {

constexpr int RATE = 48000;
constexpr int FRAMES = 480;  // 10 ms blocks
constexpr int ROOM = 1;
constexpr int PARTICIPANTS = 4;
constexpr const char* CLIP_DIR = "/usr/share/sounds/alsa/";
// clips[p], names[p], positions[p] and headings[p] all belong to participant p, whose id is p + 1.
const char* const clips[PARTICIPANTS] = {"Front_Center.wav", "Front_Left.wav", "Rear_Right.wav", "Side_Left.wav"};
const char* const names[PARTICIPANTS] = {"north", "east", "south", "west"};
// Seats on a circle of 100 units (1 m) facing the centre.
const qvn_position positions[PARTICIPANTS] = {{0, 0, 100}, {100, 0, 0}, {0, 0, -100}, {-100, 0, 0}};
// Each heading points its seat at the centre: north at z = 100 faces 180, and east at x = 100
// faces -90.
const qvn_heading headings[PARTICIPANTS] = {{180, 0}, {-90, 0}, {0, 0}, {90, 0}};

// Keeps only the first channel, taking every info.channels-th sample. A clip at any rate but RATE
// is refused after it is read, because the engine is set up for RATE only.
bool read_clip(const std::string& path, std::vector<float>& samples) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return false;
    std::vector<float> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    if (info.samplerate != RATE) return false;
    samples.resize(static_cast<size_t>(info.frames));
    for (sf_count_t i = 0; i < info.frames; ++i) samples[static_cast<size_t>(i)] = frames[static_cast<size_t>(i * info.channels)];
    return true;
}

// Writes interleaved stereo as 16-bit PCM, with a frame count of half the sample count.
bool write_wav(const std::string& path, const std::vector<float>& interleaved) {
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / 2));
    sf_close(file);
    return true;
}

// Reports the call that failed with the library's text for code and returns 1, so main can return
// its result directly.
int fail(const char* what, qvn_error_code code) {
    std::fprintf(stderr, "%s failed: %s\n", what, qvn_error_code_to_string(code));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string out_dir = argc > 1 ? argv[1] : ".";
    std::vector<float> speech[PARTICIPANTS];
    size_t longest = 0;
    for (int p = 0; p < PARTICIPANTS; ++p) {
        if (!read_clip(std::string(CLIP_DIR) + clips[p], speech[p])) {
            std::fprintf(stderr, "cannot read %s%s (Debian package alsa-utils)\n", CLIP_DIR, clips[p]);
            return 1;
        }
        // Talkers take turns: each starts one second after the previous one.
        speech[p].insert(speech[p].begin(), static_cast<size_t>(p) * RATE, 0.0f);
        if (speech[p].size() > longest) longest = speech[p].size();
    }
    // Enough blocks to cover the longest track, rounded up, plus ten more. A 150000-sample track
    // gives 312.5, rounded up to 313, then 323.
    const int blocks = static_cast<int>((longest + FRAMES - 1) / FRAMES) + 10;

    qvn_error_code code = QVN_ERROR_NONE;
    // With interleaved stereo, each output call fills all 2 * FRAMES samples of block, and block
    // is appended as it comes to the listener's track.
    const qvn_library_configuration config = {RATE, FRAMES, 2, true, 3};
    qvn_enable_logging(false);  // the demo names no websocket file
    qvn_handle handle = qvn_initialize_library(nullptr, nullptr, &code, config);
    // Logging is off only around initialisation.
    qvn_enable_logging(true);
    if (!handle) return fail("qvn_initialize_library", code);
    std::printf("Quorvane %s: %d participants, %d blocks of %d frames at %d Hz, spatial quality %d\n",
                qvn_get_version(), PARTICIPANTS, blocks, FRAMES, RATE, config.spatial_quality);

    // Each setup call stores its result in code, so fail can report it.
    if ((code = qvn_create_room(handle, ROOM)) != QVN_ERROR_NONE) return fail("qvn_create_room", code);
    for (int p = 0; p < PARTICIPANTS; ++p) {
        const int id = p + 1;
        if ((code = qvn_add_participant(handle, ROOM, id, names[p], {RATE, 1, QVN_PARTICIPANT_REGULAR})) !=
            QVN_ERROR_NONE)
            return fail("qvn_add_participant", code);
        if ((code = qvn_set_participant_position(handle, ROOM, id, positions[p], headings[p])) != QVN_ERROR_NONE)
            return fail("qvn_set_participant_position", code);
        // Each listener switches 3D on for what it hears.
        qvn_set_participant_state(handle, ROOM, id, QVN_CONTROL_MIXING_3D_ENABLE, 1);
    }
    for (int p = 1; p < PARTICIPANTS; ++p) {
        int azimuth = 0, elevation = 0, distance = 0;
        // Where north (id 1) hears each of the others, as the engine derives it from the positions
        // and headings above.
        qvn_get_participant_spherical(handle, ROOM, 1, p + 1, &azimuth, &elevation, &distance);
        std::printf("  %s hears %s at azimuth %d, elevation %d, distance %d\n", names[0], names[p], azimuth,
                    elevation, distance);
    }

    std::vector<float> heard[PARTICIPANTS];
    std::vector<float> block(2 * FRAMES);
    double seconds[PARTICIPANTS] = {};
    double input_seconds = 0;
    // In each round all four talkers deliver input first, and only then does each listener ask for
    // output, so every output call comes after the same round's input.
    for (int b = 0; b < blocks; ++b) {
        const auto start = std::chrono::steady_clock::now();
        for (int p = 0; p < PARTICIPANTS; ++p) {
            float in[FRAMES] = {};
            for (int i = 0; i < FRAMES; ++i) {
                const size_t at = static_cast<size_t>(b) * FRAMES + static_cast<size_t>(i);
                // Past the end of its track a talker keeps sending silence.
                in[i] = at < speech[p].size() ? speech[p][at] : 0.0f;
            }
            qvn_input_audio_float(handle, ROOM, p + 1, in, FRAMES);
        }
        // Input time is measured for all four talkers together, and output time per listener.
        input_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (int p = 0; p < PARTICIPANTS; ++p) {
            const auto t0 = std::chrono::steady_clock::now();
            code = qvn_output_audio_float(handle, ROOM, p + 1, block.data());
            seconds[p] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // QVN_ERROR_NO_INPUT_AUDIO does not count as a failure, and block is appended either
            // way.
            if (code != QVN_ERROR_NONE && code != QVN_ERROR_NO_INPUT_AUDIO) return fail("qvn_output_audio_float", code);
            heard[p].insert(heard[p].end(), block.begin(), block.end());
        }
    }

    std::printf("input: %.1f us per block for all %d talkers\n", 1e6 * input_seconds / blocks, PARTICIPANTS);
    for (int p = 0; p < PARTICIPANTS; ++p) {
        double energy = 0, peak = 0;
        for (float s : heard[p]) {
            // Summed in double so that the small squares of a long track are not lost.
            energy += static_cast<double>(s) * s;
            peak = std::fmax(peak, std::fabs(s));
        }
        // The RMS covers every sample of both channels together.
        const double rms = std::sqrt(energy / static_cast<double>(heard[p].size()));
        const std::string path = out_dir + "/quorvane_demo_" + names[p] + ".wav";
        if (!write_wav(path, heard[p])) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        // The 1e-12 keeps log10 finite on a silent track: an rms of 0 prints about -240 dBFS.
        std::printf("listener %-5s  level %6.1f dBFS rms, peak %6.1f dBFS, %7.1f us per output block  -> %s\n",
                    names[p], 20 * std::log10(rms + 1e-12), 20 * std::log10(peak + 1e-12), 1e6 * seconds[p] / blocks,
                    path.c_str());
    }
    // A failed teardown also makes the exit status 1.
    return qvn_destroy_library(handle) == QVN_ERROR_NONE ? 0 : 1;
}
