/*
 * Wraps each processor under test behind the processor interface, so the evaluation can feed any
 * of them one 10 ms block at a time and read back 480 samples at 48 kHz. make_processor turns a
 * processor_kind into a fresh object. The engine variants differ only in the suppressor setting
 * and the model given to engine_processor, and all of them share the handle of one engine_library.
 * The two peers each own their own state. The engine and WebRTC wrappers turn a failed call into a
 * block of NaN, which the measures then report as a failed clip.
 */
#include "tools/quorvane_denoise_eval/processors.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>

#include "engine/quorvane_rnnoise_weights.h"
#include "tools/peers/webrtc_noise_suppressor.h"

namespace {

// RATE is the output rate, and BLOCK is 10 ms at that rate, which is the number of samples each
// process call writes.
constexpr int RATE = 48000;
constexpr int BLOCK = 480;

// The engine through its flat interface: a source-only talker at the clip's
// rate and a listener-only participant with bypass on (no limiter, no master
// gain) and one output channel, so the listener's output is the talker's
// processed block (the mono-to-stereo and stereo-to-mono gains of 1/sqrt(2)
// cancel). A fresh room and talker for every clip.
class engine_processor : public processor {
public:
    // The same ids serve every instance, because the destructor destroys room ROOM on the shared
    // handle before the next processor builds it again.
    static constexpr int ROOM = 1, TALKER = 1, LISTENER = 2;
    // anc: -1 off, 0 low level, 1 deep filtering; low_model: the low-level
    // suppressor (QVN_RNNOISE_MODEL_*), or QVN_RNNOISE_MODEL_PROCESS_WIDE for
    // the build's default. The choice is this thread's own, made only for the
    // talker built here, so workers building talkers with other models at the
    // same time never get this one.
    engine_processor(qvn_handle h, int anc, int low_model, int rate) : handle(h), rate(rate) {
        // The model is chosen on this thread only for the participant setup below. It is set back
        // to the process-wide choice right after, whether or not setup succeeded.
        qvn_use_rnnoise_model_on_thread(low_model);
        // The && chain stops at the first failing call, so ok is true only when the room, both
        // participants and every control were set. The talker runs at the clip's rate and the
        // listener at 48 kHz. ANC is enabled for anc 0 and 1, its high setting only for anc 1, and
        // the mix is set to 100.
        ok = qvn_create_room(handle, ROOM) == QVN_ERROR_NONE &&
             qvn_add_participant(handle, ROOM, TALKER, "talker", {rate, 1, QVN_PARTICIPANT_SOURCE_ONLY}) ==
                 QVN_ERROR_NONE &&
             qvn_add_participant(handle, ROOM, LISTENER, "listener", {RATE, 1, QVN_PARTICIPANT_LISTENER_ONLY}) ==
                 QVN_ERROR_NONE &&
             qvn_set_participant_state(handle, ROOM, LISTENER, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1) ==
                 QVN_ERROR_NONE &&
             qvn_set_participant_state(handle, ROOM, TALKER, QVN_CONTROL_ANC_ENABLE, anc >= 0 ? 1 : 0) ==
                 QVN_ERROR_NONE &&
             qvn_set_participant_state(handle, ROOM, TALKER, QVN_CONTROL_ANC_HIGH, anc > 0 ? 1 : 0) ==
                 QVN_ERROR_NONE &&
             qvn_set_participant_state(handle, ROOM, TALKER, QVN_CONTROL_ANC_MIX, 100) == QVN_ERROR_NONE;
        qvn_use_rnnoise_model_on_thread(QVN_RNNOISE_MODEL_PROCESS_WIDE);
    }
    ~engine_processor() override { qvn_destroy_room(handle, ROOM); }
    engine_processor(const engine_processor&) = delete;
    engine_processor& operator=(const engine_processor&) = delete;
    void process(const float* in, float* out) override {
        // The talker takes rate / 100 samples per block, e.g. 160 at 16 kHz. The listener returns
        // one 480-sample block at 48 kHz. Once any call fails, ok stays false and every later
        // block is NaN too, so one failure fails the whole clip.
        if (!ok || qvn_input_audio_float(handle, ROOM, TALKER, in, rate / 100) != QVN_ERROR_NONE ||
            qvn_output_audio_float(handle, ROOM, LISTENER, out) != QVN_ERROR_NONE) {
            ok = false;
            std::fill(out, out + BLOCK, std::nanf(""));  // shows as a failed measure
        }
    }
    int input_rate() const override { return rate; }

private:
    qvn_handle handle;
    int rate;
    bool ok = false;
};

class webrtc_processor : public processor {
public:
    explicit webrtc_processor(webrtc::NoiseSuppression::Level level)
        : apm(make_webrtc_noise_suppressor(level)), stream(RATE, 1) {}
    void process(const float* in, float* out) override {
        const float* src[1] = {in};
        float* dst[1] = {out};
        // Input and output share one 48 kHz mono stream config. An error spoils only its own
        // block, and the next block is processed normally.
        if (apm->ProcessStream(src, stream, stream, dst) != webrtc::AudioProcessing::kNoError) {
            std::fill(out, out + BLOCK, std::nanf(""));
        }
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig stream;
};

class speex_processor : public processor {
public:
    // Speex works on 480-sample int16 frames at 48 kHz. Only denoising is on; AGC and
    // dereverberation are off, so level changes come from the suppressor alone.
    speex_processor() : state(speex_preprocess_state_init(BLOCK, RATE)) {
        int on = 1, off = 0;
        speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    }
    ~speex_processor() override { speex_preprocess_state_destroy(state); }
    speex_processor(const speex_processor&) = delete;
    speex_processor& operator=(const speex_processor&) = delete;
    void process(const float* in, float* out) override {
        spx_int16_t frame[BLOCK];
        for (int i = 0; i < BLOCK; ++i) {
            // Scales to the int16 range with rounding, then clamps. An input of 1.0 gives 32768,
            // which is clamped to 32767.
            const float v = std::nearbyint(in[i] * 32768.0f);
            frame[i] = static_cast<spx_int16_t>(std::min(32767.0f, std::max(-32768.0f, v)));
        }
        // Processes the frame in place; the result is scaled back by the same 1/32768.
        speex_preprocess_run(state, frame);
        for (int i = 0; i < BLOCK; ++i) out[i] = static_cast<float>(frame[i]) / 32768.0f;
    }

private:
    SpeexPreprocessState* state;
};

}  // namespace

const std::vector<processor_info>& known_processors() {
    // Built once, on the first call. engine-low is the only entry left out of a default run.
    static const std::vector<processor_info> all = {
        {processor_kind::engine_off, "engine-off", true},
        {processor_kind::engine_low, "engine-low", false},
        {processor_kind::engine_low_hand, "engine-low-hand", true},
        {processor_kind::engine_low_trained, "engine-low-trained", true},
        {processor_kind::engine_dfn, "engine-dfn", true},
        {processor_kind::webrtc_vhigh, "webrtc-vhigh", true},
        {processor_kind::webrtc_mod, "webrtc-mod", true},
        {processor_kind::speex, "speex", true},
    };
    return all;
}

engine_library::engine_library() {
    qvn_error_code code = QVN_ERROR_NONE;
    const qvn_library_configuration config = {RATE, BLOCK, 1, false, 1};
    // handle holds whatever the call returns, and the destructor destroys it only when it is
    // non-null.
    handle = qvn_initialize_library(nullptr, nullptr, &code, config);
}

engine_library::~engine_library() {
    if (handle) qvn_destroy_library(handle);
}

std::unique_ptr<processor> make_processor(processor_kind k, engine_library& engine, int talker_rate) {
    const int process_wide = QVN_RNNOISE_MODEL_PROCESS_WIDE;
    // anc -1 turns the suppressor off, 0 selects the low level and 1 deep filtering. The three
    // low-level kinds differ only in the model. A value outside the enumeration falls through to
    // nullptr.
    switch (k) {
        case processor_kind::engine_off:
            return std::make_unique<engine_processor>(engine.handle, -1, process_wide, talker_rate);
        case processor_kind::engine_low:
            return std::make_unique<engine_processor>(engine.handle, 0, process_wide, talker_rate);
        case processor_kind::engine_low_hand:
            return std::make_unique<engine_processor>(engine.handle, 0, QVN_RNNOISE_MODEL_HAND_TUNED, talker_rate);
        case processor_kind::engine_low_trained:
            return std::make_unique<engine_processor>(engine.handle, 0, QVN_RNNOISE_MODEL_TRAINED, talker_rate);
        case processor_kind::engine_dfn:
            return std::make_unique<engine_processor>(engine.handle, 1, process_wide, talker_rate);
        case processor_kind::webrtc_vhigh:
            return std::make_unique<webrtc_processor>(webrtc::NoiseSuppression::kVeryHigh);
        case processor_kind::webrtc_mod:
            return std::make_unique<webrtc_processor>(webrtc::NoiseSuppression::kModerate);
        case processor_kind::speex: return std::make_unique<speex_processor>();
    }
    return nullptr;
}
