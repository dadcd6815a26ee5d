// WebRTC's audio processing (Debian's libwebrtc-audio-processing 0.3) set up
// as a noise suppressor alone, for comparisons in the benchmarks and the
// evaluation tool. Never used by the engine.
#ifndef QUORVANE_WEBRTC_NOISE_SUPPRESSOR_H
#define QUORVANE_WEBRTC_NOISE_SUPPRESSOR_H

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <memory>

// Noise suppression at `level` on; high-pass filter, echo control, gain
// control, level estimation and voice detection off.
inline std::unique_ptr<webrtc::AudioProcessing> make_webrtc_noise_suppressor(
    webrtc::NoiseSuppression::Level level) {
    webrtc::Config config;
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->high_pass_filter()->Enable(false);
    apm->echo_cancellation()->Enable(false);
    apm->echo_control_mobile()->Enable(false);
    apm->gain_control()->Enable(false);
    apm->level_estimator()->Enable(false);
    apm->voice_detection()->Enable(false);
    apm->noise_suppression()->set_level(level);
    apm->noise_suppression()->Enable(true);
    return apm;
}

#endif  // QUORVANE_WEBRTC_NOISE_SUPPRESSOR_H
