/*
 * Turns one participant's configuration into two processing chains and runs them block by block at
 * 48 kHz. A talker's input is converted to planar float, folded to mono when any effect will run,
 * resampled, then passed through noise suppression, automatic EQ, AGC and de-esser. A listener's
 * mixer block then goes through optional cross-talk cancellation, mono fold, limiter, master gain
 * and resampling before it is written in the caller's sample type. Objects needed only by some
 * controls are built lazily by prepare_state and installed under input_mutex or output_mutex. The
 * delay functions mirror the chains' decisions, and the free functions turn seats and whisper or
 * sidebar rooms into direction, distance and gain.
 */
#include "engine/quorvane_participant.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "denoise/quorvane_anc_dfn.h"
#include "denoise/quorvane_rnn.h"
#include "effects/quorvane_agc.h"
#include "effects/quorvane_auto_EQ.h"
#include "effects/quorvane_deesser.h"
#include "effects/qvn_hrir_arrival.h"
#include "effects/quorvane_limiter.h"
#include "effects/quorvane_xtc.h"
#include "engine/qvn_block_ring.h"
#include "engine/qvn_mixer.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_geometry.h"
#include "engine/quorvane_logger.h"
#include "engine/quorvane_resampler.h"
#include "engine/quorvane_vector_math.h"

namespace {

constexpr int ENGINE_RATE = 48000;            // every internal block runs at 48 kHz
constexpr float LIMITER_THRESHOLD_DB = -0.2f;
constexpr float LIMITER_ATTACK_MS = 0.2f;
constexpr float STEREO_FOLD_GAIN = 0.5f;          // talker fold: (left + right) / 2
constexpr float OUTPUT_MONO_GAIN = 0.70710677f;   // listener fold for one output channel
constexpr double ANC_MIX_EXPONENT = 0.602;        // perceptual curve of the wet/dry control

// Any nonzero state counts as on, not only 1.
bool on(const quorvane_flags& flags, qvn_audio_control control) { return flags.get_state(control) != 0; }

// Non-finite samples would latch every later filter into NaN for good.
// Returns whether any sample was replaced.
bool replace_non_finite(float* x, int n) {
    bool replaced = false;
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) {
            x[i] = 0.0f;
            replaced = true;
        }
    }
    return replaced;
}

// Largest magnitude a listener's mix keeps: far enough below the float limit
// that the mono fold and the output resampler cannot overflow, even with
// bypass on, where no limiter stands in between.
constexpr float MIX_CEILING = 1e30f;

// Non-finite values of a mix become 0, the rest are held within the ceiling.
bool bound_mix(float* x, int n) {
    bool replaced = false;
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) {
            x[i] = 0.0f;
            replaced = true;
        } else {
            x[i] = std::clamp(x[i], -MIX_CEILING, MIX_CEILING);
        }
    }
    return replaced;
}

// The limiter keeps the 48 kHz block below full scale; the output resampler's
// ringing can still carry a hard edge just past it, and float and double
// callers get no clipping of their own.
void clamp_to_full_scale(float* x, int n) {
    // Used only when bypass is off; with bypass the output keeps any level and only non-finite
    // samples are replaced.
    for (int i = 0; i < n; ++i) x[i] = std::clamp(x[i], -1.0f, 1.0f);
}

}  // namespace

quorvane_participant::quorvane_participant(quorvane_common_object* common, int participant_id, const char* name,
                                           qvn_participant_configuration config)
    : id(participant_id), configuration(config), library_configuration(common->library_configuration) {
    const int output_rate = library_configuration.output_sampling_rate;
    const int output_frames = library_configuration.output_number_frames;
    // Frames per caller block at the input rate, scaled from the output block and truncated. For
    // example, a 16 kHz input with 480 output frames at 48 kHz gives 16000 * 480 / 48000 = 160.
    input_frames = static_cast<int>(static_cast<float>(static_cast<long long>(config.input_sampling_rate) *
                                                       output_frames) /
                                    static_cast<float>(output_rate));
    block_frames = quorvane_block_frames(output_frames, output_rate);

    flags = std::make_unique<quorvane_flags>();
    flags->set_name(name);

    // The checks run in a fixed order, so a configuration with several faults reports the first
    // one: channels, type, positive rate, integer ratio, then the 48 kHz ceiling.
    if (config.input_number_channels != 1 && config.input_number_channels != 2)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_NUM_CHANNELS,
                                 "You provided %i but Quorvane currently only supports 1 or 2 channel input for new "
                                 "participants",
                                 config.input_number_channels);
    const int type = static_cast<int>(config.type);
    if (type < QVN_PARTICIPANT_REGULAR || type > QVN_PARTICIPANT_LISTENER_ONLY)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_PARTICIPANT_TYPE,
                                 "Must pick Regular, source only, or listener only for a new participant");
    if (config.input_sampling_rate <= 0)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_SAMPLE_RATE,
                                 "You provided %i but the input sampling rate must be a positive number of hertz",
                                 config.input_sampling_rate);
    if (!check_valid_sampling_rate(config.input_sampling_rate, output_rate, output_frames))
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_SAMPLE_RATE,
                                 "You provided %i but you must make input sampling rate an integer ratio of the "
                                 "output sampling rate %i",
                                 config.input_sampling_rate, output_rate);
    if (config.input_sampling_rate > ENGINE_RATE)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_SAMPLE_RATE,
                                 "You provided %i but the Quorvane library does not support sampling rates above %i",
                                 config.input_sampling_rate, ENGINE_RATE);

    // A regular participant builds both sides; source-only skips the output side and listener-only
    // the input side, which leaves mixer or the input effects null for the members the other calls
    // test.
    if (!is_source_only()) build_output_side(common);
    if (!is_listener_only()) build_input_side();
}

void quorvane_participant::build_output_side(quorvane_common_object* common) {
    const qvn_library_configuration& lib = library_configuration;
    // The renderer comes when 3D is first switched on (prepare_state).
    mixer = std::make_unique<qvn_mixer>(flags.get(), common, block_frames, false);
    // Two channels of one 48 kHz block, planar: channel 1 starts at block_frames.
    output_buffer = make_buffer(2 * block_frames);
    // The cross-talk canceller comes when loudspeakers are first chosen.
    common_object = common;
    limiter = std::make_unique<quorvane_limiter>(LIMITER_THRESHOLD_DB, LIMITER_ATTACK_MS, ENGINE_RATE, 2,
                                                 block_frames);
    // At a 48 kHz output no resampler exists, and process_output may then render straight into the
    // caller's array.
    if (lib.output_sampling_rate != ENGINE_RATE)
        output_resampler = std::make_unique<quorvane_resampler>(ENGINE_RATE, lib.output_sampling_rate,
                                                                lib.output_number_channels, lib.output_number_frames);
}

void quorvane_participant::build_input_side() {
    const int channels = configuration.input_number_channels;
    scratch_buffer = make_buffer(2 * block_frames);
    // The suppressors write one block of delayed dry signal (channel 0).
    dry_length = channels * block_frames;
    dry_buffer = make_buffer(dry_length);
    // Holds a caller block of input_frames before resampling and a 48 kHz block of block_frames
    // after it, in place.
    work_buffer = make_buffer(block_frames * channels);
    delivered_blocks = std::make_unique<qvn_block_ring>(channels, block_frames, QVN_MIXER_RING_SLOTS);
    if (configuration.input_sampling_rate != ENGINE_RATE)
        input_resampler =
            std::make_unique<quorvane_resampler>(configuration.input_sampling_rate, ENGINE_RATE, channels, block_frames);
    rnn = std::make_unique<quorvane_rnn>(block_frames, channels);
    anc_dfn = std::make_unique<quorvane_anc_dfn>(ENGINE_RATE, channels, block_frames);
    agc = std::make_unique<quorvane_agc>(channels, block_frames);
    deesser = std::make_unique<quorvane_deesser>(ENGINE_RATE, channels, block_frames);
    // The automatic equaliser comes when it is first switched on.
}

quorvane_participant::~quorvane_participant() {
    // The mixer's renderer reads the control state: it goes first.
    mixer.reset();
}

void quorvane_participant::check_state(qvn_audio_control control, int value) const {
    if (control == QVN_CONTROL_AUTO_EQ_ENABLE && input_resampler)
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_CONTROL,
                                 "The Auto EQ effect is only available for 48 kHz inputs currently. It will not be "
                                 "enabled for participant %i",
                                 id);
    // A scratch record refuses exactly what the real one would.
    quorvane_flags probe;
    // The probe is thrown away, so a refused value leaves this participant's flags unchanged.
    probe.set_state(control, value);
}

void quorvane_participant::prepare_state(qvn_audio_control control, int value) {
    // Objects a control needs are built when it is first switched on, off
    // the audio path, and installed under the lock of the chain that uses
    // them; until then they cost no memory.
    try {
        // The value is checked before prepare_spatial so an invalid request builds nothing.
        if (control == QVN_CONTROL_MIXING_3D_ENABLE && value != 0 && mixer && !mixer->spatial_prepared()) {
            check_state(control, value);  // an invalid value allocates nothing
            mixer->prepare_spatial();
        } else if (control == QVN_CONTROL_DEVICE && value == QVN_DEVICE_SPEAKER && mixer) {
            {
                std::lock_guard<std::mutex> lock(output_mutex);
                // Building outside the lock keeps the audio thread, which holds output_mutex while
                // processing, from waiting on the allocation. The second check under the lock
                // handles two threads racing: the later object is discarded and the installed one
                // stays.
                if (xtc) return;
            }
            auto built = std::make_unique<quorvane_xtc>(block_frames, flags.get(), common_object);
            std::lock_guard<std::mutex> lock(output_mutex);
            if (!xtc) xtc = std::move(built);
        } else if (control == QVN_CONTROL_AUTO_EQ_ENABLE && value != 0 && !is_listener_only()) {
            check_state(control, value);
            {
                std::lock_guard<std::mutex> lock(input_mutex);
                if (auto_eq) return;
            }
            auto built = std::make_unique<quorvane_auto_EQ>(ENGINE_RATE, configuration.input_number_channels,
                                                            block_frames);
            std::lock_guard<std::mutex> lock(input_mutex);
            if (!auto_eq) auto_eq = std::move(built);
        }
    } catch (const std::bad_alloc&) {
        // Only allocation failure is turned into an engine error; a quorvane_exception from
        // check_state passes through unchanged.
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "Not enough memory for control %i of participant %i", static_cast<int>(control), id);
    }
}

int quorvane_participant::set_state(qvn_audio_control control, int value) {
    // For a resampled input every value of the Auto EQ control is refused here, 0 included, before
    // anything is built or stored; prepare_state checks only values that switch it on.
    if (control == QVN_CONTROL_AUTO_EQ_ENABLE && input_resampler) check_state(control, value);
    prepare_state(control, value);
    // Objects are prepared before the flag is stored, so the audio path never sees a control
    // switched on without what it needs.
    return flags->set_state(control, value);
}

int quorvane_participant::add_source(int source_id, int channels) {
    // A source-only participant has no mixer and so cannot take sources.
    if (!mixer) return QVN_ERROR_HANDLE_NULL;
    return mixer->add_source(source_id, channels);
}

int quorvane_participant::remove_source(int source_id) {
    if (!mixer) return QVN_ERROR_HANDLE_NULL;
    return mixer->remove_source(source_id) ? QVN_ERROR_NONE : QVN_ERROR_INVALID_PARTICIPANT_ID;
}

void quorvane_participant::convert_input(const void* input, quorvane_data_type type) {
    const int channels = configuration.input_number_channels;
    const int n = input_frames * channels;
    float* work = work_buffer.get();
    // Mono input needs no deinterleaving, so the interleaved setting matters only for stereo.
    const bool interleaved = channels == 2 && library_configuration.interleaved;
    switch (static_cast<int>(type)) {
        case QVN_DATA_TYPE_SHORT:
            if (interleaved)
                qvn_deinterleave(static_cast<const short*>(input), work, input_frames);
            else
                qvn_convert(static_cast<const short*>(input), work, n);
            break;
        case QVN_DATA_TYPE_FLOAT:
            if (interleaved)
                qvn_deinterleave(static_cast<const float*>(input), work, input_frames);
            else
                qvn_copy(static_cast<const float*>(input), work, n);
            // Short samples are always finite; only float and double input can carry NaN or
            // infinity.
            replace_non_finite(work, n);
            break;
        case QVN_DATA_TYPE_DOUBLE:
            if (interleaved)
                qvn_deinterleave(static_cast<const double*>(input), work, input_frames);
            else
                qvn_convert(static_cast<const double*>(input), work, n);
            replace_non_finite(work, n);
            break;
        default:
            break;
    }
}

void quorvane_participant::process_input(const void* input, quorvane_data_type type) {
    if (!input) throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_NULL, "input buffer not initialized");
    convert_input(input, type);

    const bool bypass = on(*flags, QVN_CONTROL_STEREO_BYPASS_ENABLE);
    const bool anc = !bypass && on(*flags, QVN_CONTROL_ANC_ENABLE);
    const bool agc_on = !bypass && on(*flags, QVN_CONTROL_AGC_ENABLE);
    const bool eq = !bypass && on(*flags, QVN_CONTROL_AUTO_EQ_ENABLE);
    const bool spatial = !bypass && on(*flags, QVN_CONTROL_MIXING_3D_ENABLE);
    // Any effect needs mono, so a stereo talker is folded whenever one runs; with ANC on the input
    // is therefore always mono in channel 0, which is why suppress_noise mixes only block_frames
    // values.
    const bool fold = configuration.input_number_channels == 2 && (anc || agc_on || eq || spatial);
    float* work = work_buffer.get();

    // The fold uses the caller's frame count because it runs before resampling; the unfold after
    // the effects uses block_frames.
    if (fold) convert_stereo_to_mono(work, STEREO_FOLD_GAIN, input_frames);
    if (input_resampler) input_resampler->process(work, work);

    // Stays 1 when no suppressor runs, so later effects treat the block as speech.
    float vad = 1.0f;
    suppress_noise(&vad, anc, agc_on, eq);
    // The automatic EQ is skipped until prepare_state has built it, even when its flag is on.
    if (eq && auto_eq) auto_eq->process(work, work, vad, rnn->get_pitch());
    if (agc_on) agc->process(work, vad);
    // The de-esser runs only behind AGC or EQ, not for noise suppression alone.
    if (agc_on || eq) deesser->process(work, work);
    if (fold) convert_mono_to_stereo(work, 1.0f, block_frames);

    // Whatever the effects did, nothing that is not finite reaches a
    // listener's mix, where it would silence every other talker behind the
    // limiter; effects whose state went bad start again.
    if (replace_non_finite(work, block_frames * configuration.input_number_channels)) reset_input_effects();
}

// Resets the effects that keep signal history between blocks: rnn, auto_eq when built, and the
// de-esser; anc_dfn and agc keep their state.
void quorvane_participant::reset_input_effects() noexcept {
    rnn->reset();
    if (auto_eq) auto_eq->reset();
    deesser->reset();
}

void quorvane_participant::suppress_noise(float* vad, bool anc, bool agc_on, bool eq) {
    const int mix = flags->get_state(QVN_CONTROL_ANC_MIX);
    const bool high = on(*flags, QVN_CONTROL_ANC_HIGH);
    float* work = work_buffer.get();
    // With ANC on, the high-quality control picks the network denoiser, otherwise the low-level
    // one.
    const denoiser now = !anc ? denoiser::none : high ? denoiser::network : denoiser::low_level;
    // The denoiser switched to is reset so it does not resume from the state it held when it was
    // last used. rnn is reset only when becoming the suppressor, since in network mode it only
    // estimates voice activity.
    if (now != last_denoiser) {
        if (now == denoiser::network) anc_dfn->reset();
        if (now == denoiser::low_level) rnn->reset();
        last_denoiser = now;
    }
    if (anc) {
        const double m = mix / 100.0;
        if (high) {
            // In network mode anc_dfn cleans the block and writes the dry copy; rnn then only
            // measures voice activity, writing its output to scratch.
            anc_dfn->process(work, work, dry_buffer.get(), m > 0);
            *vad = rnn->process(work, scratch_buffer.get(), nullptr);
        } else {
            *vad = rnn->process(work, work, dry_buffer.get());
        }
        // Wet/dry blend: work = g * wet + (1 - g) * dry. For a mix of 50, m = 0.5 and g =
        // 0.5^0.602 ≈ 0.659, so about 66 % wet and 34 % dry; 100 gives all wet, 0 all dry.
        const double g = std::pow(m, ANC_MIX_EXPONENT);
        qvn_multiplyC_I(work, static_cast<float>(g), block_frames);
        qvn_fused_multiply_C_add(dry_buffer.get(), static_cast<float>(1.0 - g), work, nullptr, block_frames);
    } else if (agc_on || eq) {
        *vad = rnn->process(work, scratch_buffer.get(), nullptr);
    }
}

double quorvane_participant::input_delay() {
    std::lock_guard<std::mutex> lock(input_mutex);
    double delay = 0.0;
    // Delays are summed in 48 kHz samples; the resampler's delay is scaled by 48000 over the input
    // rate, three times at a 16 kHz input.
    if (input_resampler)
        delay += static_cast<double>(quorvane_resampler::get_delay()) * ENGINE_RATE / configuration.input_sampling_rate;
    // The same decisions as process_input.
    const bool bypass = on(*flags, QVN_CONTROL_STEREO_BYPASS_ENABLE);
    if (bypass) return delay;
    const bool anc = on(*flags, QVN_CONTROL_ANC_ENABLE);
    const bool agc_on = on(*flags, QVN_CONTROL_AGC_ENABLE);
    const bool eq = on(*flags, QVN_CONTROL_AUTO_EQ_ENABLE);
    // The wet/dry mix adds a dry copy delayed as much as the wet signal, so
    // the mix does not change the delay.
    if (anc) delay += on(*flags, QVN_CONTROL_ANC_HIGH) ? anc_dfn->latency() : rnn->get_latency();
    // Counted only once the automatic EQ has been built, like in process_input.
    if (eq && auto_eq) delay += quorvane_auto_EQ::get_latency();
    if (agc_on) delay += agc->get_latency();
    return delay;
}

double quorvane_participant::output_delay(int talker_id) {
    std::lock_guard<std::mutex> lock(output_mutex);
    double delay = 0.0;
    if (output_resampler) delay += quorvane_resampler::get_delay();
    if (on(*flags, QVN_CONTROL_STEREO_BYPASS_ENABLE)) return delay;
    // The same decisions as process_output and the mixer's output_audio.
    if (on(*flags, QVN_CONTROL_MIXING_3D_ENABLE) && mixer->spatial_prepared()) {
        int azimuth = 0, elevation = 0, near_distance = 0;
        mixer->get_source_near_geometry(talker_id, &azimuth, &elevation, &near_distance);
        const bool reverb = on(*flags, QVN_CONTROL_MIXING_3D_REVERB_ENABLE);
        // Without reverb the arrival uses the fixed dry distance instead of the talker's near
        // distance.
        delay += block_frames + qvn_hrir_arrival(azimuth, elevation,
                                                 reverb ? near_distance : QVN_HRIR_DRY_DISTANCE,
                                                 common_object->filter_length);
    }
    if (xtc && flags->get_state(QVN_CONTROL_DEVICE) == QVN_DEVICE_SPEAKER) delay += xtc->get_latency();
    delay += limiter->get_lookahead();
    return delay;
}

int processing_delay(quorvane_participant* talker, quorvane_participant* listener) {
    const double at_engine_rate = talker->input_delay() + listener->output_delay(talker->id);
    const double rate = listener->library_configuration.output_sampling_rate;
    // Converts the 48 kHz sum to the listener's output rate and rounds to nearest. For example 100
    // engine samples at a 16 kHz output give 100 * 16000 / 48000 = 33.3, reported as 33.
    return static_cast<int>(std::floor(at_engine_rate * rate / ENGINE_RATE + 0.5));
}

int quorvane_participant::process_output(void* output, quorvane_data_type type) {
    if (is_source_only())
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_PARTICIPANT_TYPE,
                                 "Participant %i has no output because it is source only", id);
    if (!mixer) throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_HANDLE_NULL, "your listener engine is null");
    if (!output)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_NULL, "your output buffer is not initialized");

    // Held for the whole block, so prepare_state cannot install a cross-talk canceller mid-block
    // and the delay query sees a consistent state.
    std::lock_guard<std::mutex> lock(output_mutex);
    const bool bypass = on(*flags, QVN_CONTROL_STEREO_BYPASS_ENABLE);
    // Planar stereo float at 48 kHz is the block's own layout: the block is
    // made in the caller's array, saving a copy and keeping one buffer less
    // per listener in the cache.
    const bool in_place = type == QVN_DATA_TYPE_FLOAT && library_configuration.output_number_channels == 2 &&
                          !library_configuration.interleaved && !output_resampler;
    float* out = in_place ? static_cast<float*>(output) : output_buffer.get();
    // When the mixer has nothing, the caller still gets a block of silence in its own type, along
    // with the error code.
    if (mixer->output_audio(out) == 0) {
        zero_output(output, type);
        qvn_logger::get_logger()->log(QVN_LOG_DEBUG, "There was no input audio for this participant %i to process",
                                      id);
        return QVN_ERROR_NO_INPUT_AUDIO;
    }
    // Cross-talk cancellation that starts again (loudspeakers chosen anew,
    // bypass switched off) must not replay what it held when it last ran.
    const bool speaker =
        !bypass && flags->get_state(QVN_CONTROL_DEVICE) == QVN_DEVICE_SPEAKER && xtc != nullptr;
    // xtc_active remembers whether the previous block used cross-talk cancellation; the canceller
    // is reset only on the block where it starts again.
    if (speaker && !xtc_active) xtc->reset();
    xtc_active = speaker;
    const int stereo_values = 2 * block_frames;
    // Bounded before the canceller so its filters never take in non-finite or overflowing values;
    // if the canceller's own output goes bad it is reset for the next block.
    bound_mix(out, stereo_values);
    if (speaker) {
        xtc->process(out, out);
        if (replace_non_finite(out, stereo_values)) xtc->reset();
    }
    // The mono fold comes before the limiter, so the limiter sees the signal
    // that is actually heard: in-phase channels fold to 1.41 times their
    // level. The copy in the second channel keeps the stereo-linked gain
    // from answering to the unfolded right channel.
    const bool mono = library_configuration.output_number_channels == 1;
    if (mono) {
        convert_stereo_to_mono(out, OUTPUT_MONO_GAIN, block_frames);
        // With bypass off the limiter runs over both channels, so channel 1 is filled with the
        // fold too; with bypass the limiter does not run and the copy is skipped.
        if (!bypass) qvn_copy(out, out + block_frames, block_frames);
    }
    if (!bypass) {
        limiter->process(out, out);
        // Master gain is stored in percent and applied after the limiter: 150 gives 1.5, which can
        // push peaks past full scale; the clamp below catches them.
        const float gain = static_cast<float>(flags->get_state(QVN_CONTROL_MASTER_GAIN)) / 100.0f;
        if (gain != 1.0f) qvn_multiplyC_I(out, gain, stereo_values);
    }
    if (output_resampler) output_resampler->process(out, out);
    // Only the output channel count is covered; for a mono output channel 1 is not written.
    const int output_values = library_configuration.output_number_frames * library_configuration.output_number_channels;
    if (bypass)
        replace_non_finite(out, output_values);
    else
        clamp_to_full_scale(out, output_values);
    // In place, the block is already in the caller's array in its final layout.
    if (!in_place) write_output(output, type);
    return QVN_ERROR_NONE;
}

void quorvane_participant::write_output(void* output, quorvane_data_type type) {
    const int channels = library_configuration.output_number_channels;
    const int frames = library_configuration.output_number_frames;
    const int n = frames * channels;
    const float* out = output_buffer.get();
    // After resampling, channel 1 starts at frames (the resampler's planar
    // layout); at 48 kHz frames equals block_frames.
    const bool interleaved = channels == 2 && library_configuration.interleaved;
    switch (static_cast<int>(type)) {
        case QVN_DATA_TYPE_SHORT:
            if (interleaved)
                qvn_interleave(out, static_cast<short*>(output), frames);
            else
                qvn_convert(out, static_cast<short*>(output), n);
            break;
        case QVN_DATA_TYPE_FLOAT:
            if (interleaved)
                qvn_interleave(out, static_cast<float*>(output), frames);
            else
                qvn_copy(out, static_cast<float*>(output), n);
            break;
        case QVN_DATA_TYPE_DOUBLE:
            if (interleaved)
                qvn_interleave(out, static_cast<double*>(output), frames);
            else
                qvn_convert(out, static_cast<double*>(output), n);
            break;
        default:
            break;
    }
}

void quorvane_participant::zero_output(void* output, quorvane_data_type type) {
    const int n = library_configuration.output_number_frames * library_configuration.output_number_channels;
    switch (static_cast<int>(type)) {
        // A type outside the three known ones leaves the caller's buffer untouched.
        case QVN_DATA_TYPE_SHORT: qvn_zero(static_cast<short*>(output), n); break;
        case QVN_DATA_TYPE_FLOAT: qvn_zero(static_cast<float*>(output), n); break;
        case QVN_DATA_TYPE_DOUBLE: qvn_zero(static_cast<double*>(output), n); break;
        default: break;
    }
}

nlohmann::json quorvane_participant::to_json() const {
    nlohmann::json view = nlohmann::json::object();
    view["participantId"] = id;
    view["participantName"] = flags->get_name();
    view["input_sampling_rate"] = configuration.input_sampling_rate;
    view["input_number_channels"] = configuration.input_number_channels;
    view["type"] = static_cast<int>(configuration.type);
    const qvn_seat seat = flags->get_seat();
    view["seatId"] = seat.id;
    view["x"] = seat.position.x;
    view["y"] = seat.position.y;
    view["z"] = seat.position.z;
    view["azimuth_heading"] = seat.heading.azimuth;
    view["elevation_heading"] = seat.heading.elevation;
    // Every control from stereo bypass to sidebar room is stored under its printed name, so the
    // snapshot holds the full control state.
    for (int control = QVN_CONTROL_STEREO_BYPASS_ENABLE; control <= QVN_CONTROL_SIDEBAR_ROOM; ++control) {
        const auto c = static_cast<qvn_audio_control>(control);
        view[qvn_audio_control_to_string(c)] = flags->get_state(c);
    }
    return view;
}

void cartesian_to_spherical(const quorvane_participant* source, const quorvane_participant* listener, int* azimuth,
                            int* elevation, int* distance) {
    const qvn_seat s = source->flags->get_seat();
    const qvn_seat l = listener->flags->get_seat();
    // Coordinates are subtracted as long long before going to double.
    const long long ix = static_cast<long long>(s.position.x) - l.position.x;
    double dx = static_cast<double>(ix);
    double dy = static_cast<double>(static_cast<long long>(s.position.y) - l.position.y);
    double dz = static_cast<double>(static_cast<long long>(s.position.z) - l.position.z);

    // Turn the vertical plane by the listener's elevation, so a listener
    // looking up hears what is above as straight ahead.
    if (l.heading.elevation != 0) {
        const double phi = std::atan2(dy, dz);
        const double r = std::sqrt(dy * dy + dz * dz);
        const double t = phi - static_cast<double>(l.heading.elevation) / 180.0 * M_PI;
        dy = r * std::sin(t);
        dz = r * std::cos(t);
    }

    const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
    const quorvane_direction direction = quorvane_direction_of(dx, dy, dz);
    float a = direction.azimuth;
    // With no horizontal component the direction is straight up, straight down or the same point,
    // and the azimuth is not turned by the listener's heading. A zero dy there gives distance 0.
    if (direction.horizontal == 0.0) {
        *distance = dy == 0.0 ? 0 : quorvane_clamp_to_int(d);
    } else {
        *distance = quorvane_clamp_to_int(d);
        a -= static_cast<float>(l.heading.azimuth);
    }
    // Wraps the azimuth into -180..180 degrees. For example, a direction at 10 degrees and a
    // heading of 200 give -190, then 170. The int casts below truncate toward zero.
    if (a > 180.0f) a -= 360.0f;
    if (a < -180.0f) a += 360.0f;
    *azimuth = static_cast<int>(a);
    *elevation = static_cast<int>(direction.elevation);
}

talker_rooms whisper_and_sidebar(const quorvane_participant* talker) {
    return {talker->flags->whisper_room_value(), talker->flags->sidebar_room_value()};
}

float valid_to_add_source(const talker_rooms& talker, const quorvane_participant* listener) {
    if (listener->is_source_only()) return 0.0f;
    return listener_gain(talker, *listener->flags);
}

// Whisper outranks sidebar. A whispering talker reaches only listeners in the same whisper room,
// and a sidebar talker only its sidebar. A talker in neither is silent to sidebar listeners,
// reaches whispering listeners at 0.25, and reaches everyone else at 1.
float listener_gain(const talker_rooms& talker, const quorvane_flags& listener_flags) {
    const int lw = listener_flags.whisper_room_value();
    const int ls = listener_flags.sidebar_room_value();
    if (talker.whisper != 0) return lw == talker.whisper ? 1.0f : 0.0f;
    if (talker.sidebar != 0) return ls == talker.sidebar ? 1.0f : 0.0f;
    if (ls != 0) return 0.0f;
    return lw == 0 ? 1.0f : 0.25f;
}

// Reads the talker's rooms and uses the same rules as the overload that takes them directly; a
// source-only listener gets 0 either way.
float valid_to_add_source(const quorvane_participant* talker, const quorvane_participant* listener) {
    if (listener->is_source_only()) return 0.0f;
    return valid_to_add_source(whisper_and_sidebar(talker), listener);
}
