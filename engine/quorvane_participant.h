// One member of a room. A talker owns the input chain (format conversion,
// fold, resampling to 48 kHz, noise suppression, equaliser, gain control,
// de-esser); a listener owns the output chain (its mixer, cross-talk
// cancellation, mono fold, limiter, master gain, resampling to the output
// rate, format conversion). Every buffer and effect object is allocated at
// construction; the chains allocate nothing.
//
// Threading: the room holds input_mutex around process_input and the
// delivery of work_buffer; process_output takes output_mutex itself. Input and
// output of one participant may run at the same time (disjoint state).
#ifndef QUORVANE_PARTICIPANT_H
#define QUORVANE_PARTICIPANT_H

#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/quorvane.h"
#include "engine/quorvane_common_object.h"
#include "engine/quorvane_flags.h"
#include "engine/quorvane_vector_math.h"

class qvn_mixer;
class qvn_block_ring;
struct qvn_source;
class quorvane_resampler;
class quorvane_rnn;
class quorvane_anc_dfn;
class quorvane_agc;
class quorvane_auto_EQ;
class quorvane_deesser;
class quorvane_xtc;
class quorvane_limiter;

class quorvane_participant {
public:
    // Throws quorvane_exception (nothing left allocated) for a channel count
    // other than 1 or 2 (-9996), a type outside 1..3 (-9986), an input rate
    // that is not positive, not at most 48 kHz or not a whole number of
    // samples per output block (-9995).
    quorvane_participant(quorvane_common_object* common, int id, const char* name,
                         qvn_participant_configuration configuration);
    ~quorvane_participant();

    quorvane_participant(const quorvane_participant&) = delete;
    quorvane_participant& operator=(const quorvane_participant&) = delete;

    // Runs the input chain on one caller block of input_frames frames; the
    // 48 kHz result is left in work_buffer, every sample finite (a chain that
    // produced anything else has those samples zeroed and its effects reset).
    // Throws for a null input (-9998). Caller holds input_mutex. Allocates
    // nothing.
    void process_input(const void* input, quorvane_data_type type);
    // Fills the caller's buffer with one output block; QVN_ERROR_NONE, or
    // QVN_ERROR_NO_INPUT_AUDIO with a zeroed buffer. Every value is finite;
    // unless bypass is on, float and double values lie within [-1, 1] (the
    // limiter sees the mono fold, and the output resampler's ringing is held
    // at full scale). Throws for a source-only participant (-9986), no mixer
    // (-9999) or a null output (-9998). Takes output_mutex. Allocates nothing.
    int process_output(void* output, quorvane_data_type type);

    // Range-checks and stores a control value; the automatic equaliser is
    // refused (-9991) for a talker whose input is resampled.
    int set_state(qvn_audio_control control, int value);
    // Throws exactly the refusal set_state would throw, changing nothing.
    void check_state(qvn_audio_control control, int value) const;

    // Mixer entries for other participants; -9999 without a mixer.
    int add_source(int source_id, int channels);
    int remove_source(int source_id);

    // Allocates what a control value needs before it is stored, outside the
    // audio path: the 3D renderer, the cross-talk canceller and the automatic
    // equaliser when first switched on. Throws quorvane_exception (ERROR,
    // -9990) when memory runs out; nothing is stored then. set_state calls
    // it; takes the input or output mutex briefly.
    void prepare_state(qvn_audio_control control, int value);

    // Processing delay of this talker's input chain as its controls now stand
    // (input resampler, noise suppression at its level, equaliser, gain
    // control; the de-esser adds none), in samples at 48 kHz; fractional when
    // the input rate does not divide 48 kHz. The sum of the get_delay of the
    // effects the next block would go through (input_chain). Takes
    // input_mutex. Talkers only.
    double input_delay();
    // Processing delay of this listener's output chain for the blocks of the
    // talker with id talker_id, as its controls now stand (the mixer's: the
    // 3D renderer's block and the arrival of the response it renders that
    // talker with; cross-talk cancellation, limiter look-ahead, output
    // resampler), in samples at 48 kHz. The sum of the get_delay of the
    // effects the next block would go through (output_chain and the mixer's
    // own rule). Takes output_mutex, then the mixer's; allocates (the
    // renderer's response). Listeners only.
    double output_delay(int talker_id);
    // JSON view: ids, configuration, seat and the sixteen controls.
    nlohmann::json to_json() const;

    bool is_source_only() const { return configuration.type == QVN_PARTICIPANT_SOURCE_ONLY; }
    bool is_listener_only() const { return configuration.type == QVN_PARTICIPANT_LISTENER_ONLY; }

    // A listener that hears this talker: where the talker queues its blocks.
    struct route {
        quorvane_participant* listener;
        qvn_source* entry;        // the listener's mixer entry for this talker
        const quorvane_flags* listener_flags;  // the listener's controls (its flags)
        unsigned last_pushed;     // newest block queued there (qvn_block_seq)
        bool may_hold;            // blocks queued there may remain
    };

    std::mutex input_mutex;
    qvn_buffer work_buffer;           // block_frames x input channels, planar; talkers only
    // Every processed block, stored once for all listeners; talkers only.
    std::unique_ptr<qvn_block_ring> delivered_blocks;
    // One per other participant with a mixer, in join order. Changed by the
    // room under its exclusive lock; last_pushed under input_mutex.
    std::vector<route> routes;
    std::unique_ptr<qvn_mixer> mixer;  // listeners only
    const int id;
    int input_frames = 0;
    int block_frames = 0;
    qvn_participant_configuration configuration;
    qvn_library_configuration library_configuration;
    std::unique_ptr<quorvane_flags> flags;

private:
    // Which suppressor denoises a block.
    enum class denoiser { none, network, low_level };
    // The switches of the input chain for one block, read once from the
    // controls: what process_input runs and input_delay counts, so the two
    // cannot disagree. Caller holds input_mutex (auto_eq).
    struct input_switches {
        bool bypass;
        bool anc;        // noise suppression mixes its output in
        bool agc;
        bool eq;         // the equaliser's control (voice activity, de-esser)
        bool equalise;   // the equaliser runs: its control and the object
        bool fold;       // a stereo talker is folded to mono and back
        denoiser suppressor;
    };
    input_switches input_chain() const;
    // The same for the output chain; caller holds output_mutex (xtc).
    struct output_switches {
        bool bypass;   // no cross-talk cancellation, limiter or master gain
        bool speaker;  // the cross-talk canceller runs
    };
    output_switches output_chain() const;

    void build_output_side(quorvane_common_object* common);
    void build_input_side();
    void convert_input(const void* input, quorvane_data_type type);
    // Noise suppression of work_buffer (channels of it in use: 1 when folded
    // or mono) and the voice activity of the block. A suppressor that starts
    // denoising after blocks it did not denoise (suppression switched on,
    // the level changed, bypass switched off) starts from reset, so nothing
    // it held from before is heard again. At such a change the block's first
    // 5 ms cross from the old path to the new one: the old path (the
    // undelayed input, or the suppressor that ran until now) fades out, and
    // the new path's input fades in, so the new path sets in smoothly once
    // its own delay has passed. Nothing is replayed: a longer delay leaves
    // silence between the two, a shorter one skips what the old path still
    // held beyond the fade.
    void suppress_noise(float* vad, const input_switches& chain);
    // One suppressor (not none) on channel 0 of x (2 x block_frames floats),
    // then the wet/dry mix with the delayed dry copy it writes to dry
    // (block_frames floats). Returns the voice activity of the block: the
    // low level's, or, for the network with measure set, the low level's
    // measure of the denoised signal; -1 for the network otherwise.
    float run_suppressor(denoiser which, float* x, float* dry, int mix, bool measure) noexcept;
    // Back to the state after construction for the effects that keep state
    // across blocks; used when the chain produced a non-finite sample.
    void reset_input_effects() noexcept;
    void write_output(void* output, quorvane_data_type type);
    void zero_output(void* output, quorvane_data_type type);

    qvn_buffer output_buffer;   // 2 x block_frames, planar stereo; listeners only
    qvn_buffer scratch_buffer;  // 2 x block_frames; voice-activity-only output
    int dry_length = 0;
    qvn_buffer dry_buffer;      // dry signal for the noise-suppression mix
    std::mutex output_mutex;
    std::unique_ptr<quorvane_resampler> input_resampler;
    std::unique_ptr<quorvane_resampler> output_resampler;
    std::unique_ptr<quorvane_rnn> rnn;
    std::unique_ptr<quorvane_anc_dfn> anc_dfn;
    // Which suppressor denoised the last processed block; guarded by input_mutex.
    denoiser last_denoiser = denoiser::none;
    bool input_started = false;  // a block went through the input chain; guarded by input_mutex
    // 3 x block_frames + 240: the old path's block and dry copy during a
    // change of suppressor, then the fade's rising half; talkers only.
    qvn_buffer fade_buffer;
    std::unique_ptr<quorvane_agc> agc;
    std::unique_ptr<quorvane_auto_EQ> auto_eq;  // built when first switched on; guarded by input_mutex
    std::unique_ptr<quorvane_deesser> deesser;
    quorvane_common_object* common_object = nullptr;  // borrowed: for objects built later
    std::unique_ptr<quorvane_xtc> xtc;          // built when loudspeakers are first chosen; guarded by output_mutex

    bool xtc_active = false;  // the canceller ran in the last processed block; guarded by output_mutex
    std::unique_ptr<quorvane_limiter> limiter;
};

// Where the listener hears the source: azimuth and elevation in degrees
// relative to the listener's heading, distance in units (clamped to int).
void cartesian_to_spherical(const quorvane_participant* source, const quorvane_participant* listener, int* azimuth,
                            int* elevation, int* distance);

// Gain of the talker's blocks for the listener under the whisper and sidebar
// rooms: 1, 0.25 (a listener in a whisper room hears the main room softly) or 0.
float valid_to_add_source(const quorvane_participant* talker, const quorvane_participant* listener);

// Delay from the talker's input to the listener's output as both
// participants' controls now stand, in samples at the listener's output rate,
// rounded to the nearest: the sum of the talker's input_delay and the
// listener's output_delay for it. Not counted: blocks left waiting in the
// listener's queue (none while every input call is followed by the output
// call).
int processing_delay(quorvane_participant* talker, quorvane_participant* listener);
// A talker's whisper and sidebar rooms, read once for all its listeners.
struct talker_rooms {
    int whisper;
    int sidebar;
};
talker_rooms whisper_and_sidebar(const quorvane_participant* talker);
// The same gain from the talker's rooms read beforehand.
float valid_to_add_source(const talker_rooms& talker, const quorvane_participant* listener);
// The same for a listener known to hear (not source-only), from its controls
// alone: a talker's delivery loop reads one cache line per listener less.
float listener_gain(const talker_rooms& talker, const quorvane_flags& listener_flags);

#endif  // QUORVANE_PARTICIPANT_H
