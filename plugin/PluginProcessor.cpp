#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <cstring>

#include "plugin/PluginEditor.h"

namespace {

// The ten controls the processor keeps, in the order a new set-up applies
// them.
constexpr qvn_audio_control kKeptControls[] = {
    QVN_CONTROL_ANC_ENABLE,
    QVN_CONTROL_AGC_ENABLE,
    QVN_CONTROL_AUTO_EQ_ENABLE,
    QVN_CONTROL_MIXING_3D_ENABLE,
    QVN_CONTROL_DEVICE,
    QVN_CONTROL_MIXING_3D_ATTENUATION,
    QVN_CONTROL_STEREO_BYPASS_ENABLE,
    QVN_CONTROL_HALF_SPAN_ANGLE,
    QVN_CONTROL_MASTER_GAIN,
    QVN_CONTROL_ANC_HIGH,
};

// Saved state: one element with the controls (by their constant names) and
// the speaker position as integer attributes.
const char* const kStateTag = "QUORVANE_DEMO_STATE";
const char* const kStateX = "speaker_x";
const char* const kStateY = "speaker_y";
const char* const kStateZ = "speaker_z";

const char* const kNoError = "No Error.";

}  // namespace

Quorvane_Demo_PluginAudioProcessor::Quorvane_Demo_PluginAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)) {
    qvn_logger::get_logger()->initialize(this);
    setStatus(kNotStartedStatus);
}

Quorvane_Demo_PluginAudioProcessor::~Quorvane_Demo_PluginAudioProcessor() {
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        tearDown();
    }
    // After this returns the logger never calls handle() again, so the
    // members it touches may go.
    qvn_logger::get_logger()->initialize(nullptr);
}

const juce::String Quorvane_Demo_PluginAudioProcessor::getName() const {
    return "Quorvane Demo Plugin";
}

int Quorvane_Demo_PluginAudioProcessor::chooseFrameLength(int maximumBlockSize) noexcept {
    if (maximumBlockSize <= 480) return 480;
    if (maximumBlockSize <= 512) return 512;
    if (maximumBlockSize <= 960) return 960;
    if (maximumBlockSize <= kMaxHostBlock) return 1024;
    return 0;
}

void Quorvane_Demo_PluginAudioProcessor::prepareToPlay(double sampleRate,
                                                       int maximumExpectedSamplesPerBlock) {
    // The host is told of the delay after the lock is released: JUCE passes
    // the change on to the wrapper's listeners at once.
    setLatencySamples(prepareEngine(sampleRate, maximumExpectedSamplesPerBlock));
}

int Quorvane_Demo_PluginAudioProcessor::prepareEngine(double sampleRate,
                                                      int maximumExpectedSamplesPerBlock) {
    std::lock_guard<std::mutex> lock(engine_mutex);
    send_to_debug("Preparing to play!");
    tearDown();

    if (sampleRate != static_cast<double>(kRequiredSampleRate)) {
        sample_rate = static_cast<int>(sampleRate);
        send_to_debug("Only SR of 48000 supported at this time.");
        setStatus("Sorry, only 48kHz is supported. Please change the project sample rate.");
        return 0;
    }
    sample_rate = kRequiredSampleRate;
    setStatus(kNoError);

    const int frame = chooseFrameLength(maximumExpectedSamplesPerBlock);
    if (frame == 0) {
        send_to_debug("Buffer sizes > 1024 are not supported at this time");
        setStatus("Sorry, buffer sizes > 1024 are not supported at this time.");
        return 0;
    }
    frame_length = frame;
    send_to_debug(juce::String(frame_length));

    num_input_channels = getTotalNumInputChannels();
    num_output_channels = getTotalNumOutputChannels();
    if (num_input_channels < 1 || num_output_channels < 1) {
        // Only reachable through a host that disabled a bus.
        send_to_debug("No input or no output channels");
        setStatus("Sorry, the plug-in needs audio input and output channels.");
        return 0;
    }
    const int channels = std::max(num_input_channels, num_output_channels);
    const size_t samples = static_cast<size_t>(frame_length) * static_cast<size_t>(channels);
    input_staging.reset(new float[samples]());
    output_staging.reset(new float[samples]());
    engine_output.reset(new float[samples]());
    input_ring = std::make_unique<circular_buffer>(num_input_channels, frame_length);
    output_ring = std::make_unique<circular_buffer>(num_output_channels, frame_length);
    host_bypass_length = kHostBypassLineLength;
    host_bypass_pos = 0;
    host_bypass_line.reset(
        new float[static_cast<size_t>(num_input_channels) * static_cast<size_t>(host_bypass_length)]());
    host_bypass_staging.reset(new float[static_cast<size_t>(num_input_channels) * kMaxHostBlock]());
    sample_counter = 0;

    initQuorvane();

    if (!initialized.load(std::memory_order_relaxed)) {
        setStatus("Sorry, the audio engine could not be started. The audio passes through unprocessed.");
        return 0;
    }
    setStatus(kNoError);
    return currentLatency();
}

int Quorvane_Demo_PluginAudioProcessor::currentLatency() {
    int latency = 0;
    if (initialized.load(std::memory_order_acquire)) {
        int engine_delay = 0;
        if (qvn_get_processing_delay(sdk_handle, room_id, speaker_id, listener_id, &engine_delay) != QVN_ERROR_NONE)
            engine_delay = 0;
        latency = std::min(frame_length + engine_delay, kHostBypassLineLength - 1);
    }
    bypass_latency.store(latency, std::memory_order_relaxed);
    return latency;
}

void Quorvane_Demo_PluginAudioProcessor::releaseResources() {
    std::lock_guard<std::mutex> lock(engine_mutex);
    send_to_debug("Releasing resources.");
    tearDown();
    setStatus(kReleasedStatus);
}

void Quorvane_Demo_PluginAudioProcessor::initQuorvane() {
    initialized.store(false, std::memory_order_release);

    library_configuration.output_sampling_rate = sample_rate;
    library_configuration.output_number_frames = frame_length;
    library_configuration.output_number_channels = num_output_channels;
    library_configuration.interleaved = false;
    library_configuration.spatial_quality = kSpatialQuality;

    qvn_enable_logging(true);
    qvn_set_log_level(QVN_LOG_VERBOSE);

    init_error_code = QVN_ERROR_NONE;
    sdk_handle = qvn_initialize_library(nullptr, nullptr, &init_error_code, library_configuration);
    if (init_error_code != QVN_ERROR_NONE || sdk_handle == nullptr) {
        if (sdk_handle != nullptr) qvn_destroy_library(sdk_handle);
        sdk_handle = nullptr;
        return;
    }

    send_to_debug("Using Qvn Version: ");
    send_to_debug(qvn_get_version());

    // A set-up that fails half way is destroyed at once: the library takes
    // the room and any participant already added with it.
    auto abandon = [this] {
        qvn_destroy_library(sdk_handle);
        sdk_handle = nullptr;
    };

    send_to_debug("making room");
    if (qvn_create_room(sdk_handle, room_id) != QVN_ERROR_NONE) return abandon();

    send_to_debug("Adding participants");
    // Both participants take the host's input channel count and rate.
    const qvn_participant_configuration speaker{sample_rate, num_input_channels,
                                                QVN_PARTICIPANT_SOURCE_ONLY};
    if (qvn_add_participant(sdk_handle, room_id, speaker_id, "speaker", speaker) != QVN_ERROR_NONE)
        return abandon();
    const qvn_participant_configuration listener{sample_rate, num_input_channels,
                                                 QVN_PARTICIPANT_LISTENER_ONLY};
    if (qvn_add_participant(sdk_handle, room_id, listener_id, "listener", listener) !=
        QVN_ERROR_NONE)
        return abandon();

    // Controls one participant refuses (master gain for the source, say)
    // are of no consequence, so the results are not checked.
    for (const qvn_audio_control control : kKeptControls)
        qvn_set_all_participants_state(sdk_handle, room_id, control, *controlField(control));
    // The position too: a new engine seats the speaker at the origin, while
    // the plug-in shows and saves where it was put (restored before this
    // set-up, or set under an earlier one).
    qvn_set_participant_position(sdk_handle, room_id, speaker_id, qvn_position{speaker_x, speaker_y, speaker_z},
                                 qvn_heading{0, 0});

    initialized.store(true, std::memory_order_release);
    setStatus(kNoError);
}

void Quorvane_Demo_PluginAudioProcessor::tearDown() {
    if (sdk_handle == nullptr) {
        initialized.store(false, std::memory_order_release);
        return;
    }
    initialized.store(false, std::memory_order_release);
    // Orderly removal first so the engine logs each step; the library is
    // destroyed whatever happened, since a handle that failed part of its
    // tear-down is of no further use.
    if (qvn_remove_participant(sdk_handle, room_id, speaker_id) == QVN_ERROR_NONE &&
        qvn_remove_participant(sdk_handle, room_id, listener_id) == QVN_ERROR_NONE) {
        qvn_destroy_room(sdk_handle, room_id);
    }
    qvn_destroy_library(sdk_handle);
    sdk_handle = nullptr;
}

void Quorvane_Demo_PluginAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer,
                                                      juce::MidiBuffer&) {
    juce::ScopedNoDenormals noDenormals;
    if (!readyToRun(buffer)) return;
    const int n = buffer.getNumSamples();
    // The line is fed while the plug-in runs too, so a host bypass that
    // starts at any block finds the input of the last latency samples there.
    pushHostBypassLine(buffer, 0, n, nullptr);
    runEngine(buffer, 0, n);
}

void Quorvane_Demo_PluginAudioProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer,
                                                              juce::MidiBuffer& midi) {
    juce::ScopedNoDenormals noDenormals;
    // Nothing is reported as latency then, so JUCE's undelayed pass-through
    // is the right form.
    if (!readyToRun(buffer)) {
        juce::AudioProcessor::processBlockBypassed(buffer, midi);
        return;
    }
    const int n = buffer.getNumSamples();
    const int inputs = num_input_channels;
    // Pieces of at most kMaxHostBlock fit the staging buffer; the engine
    // takes the input first, then the delayed input replaces its output.
    int start = 0;
    while (start < n) {
        const int k = std::min(n - start, kMaxHostBlock);
        pushHostBypassLine(buffer, start, k, host_bypass_staging.get());
        runEngine(buffer, start, k);
        for (int c = 0; c < inputs; ++c)
            std::memcpy(buffer.getWritePointer(c, start), host_bypass_staging.get() + static_cast<size_t>(c) * k,
                        sizeof(float) * static_cast<size_t>(k));
        start += k;
    }
}

bool Quorvane_Demo_PluginAudioProcessor::readyToRun(juce::AudioBuffer<float>& buffer) noexcept {
    const int n = buffer.getNumSamples();
    const int inputs = getTotalNumInputChannels();
    const int outputs = getTotalNumOutputChannels();

    for (int c = inputs; c < std::min(outputs, buffer.getNumChannels()); ++c) buffer.clear(c, 0, n);

    if (!initialized.load(std::memory_order_acquire)) return false;
    // The rings were sized for the prepared layout; a host that changed it
    // without preparing again gets its audio back unprocessed.
    return inputs == num_input_channels && outputs == num_output_channels &&
           buffer.getNumChannels() >= std::max(inputs, outputs);
}

void Quorvane_Demo_PluginAudioProcessor::runEngine(juce::AudioBuffer<float>& buffer, int start,
                                                   int n) noexcept {
    // Pieces never cross the end of the frame being gathered, so any host
    // block length works, also one longer than the prepared maximum.
    const int end = start + n;
    while (start < end) {
        const int k = std::min(end - start, frame_length - sample_counter);
        processChunk(buffer, start, k);
        start += k;
    }
}

void Quorvane_Demo_PluginAudioProcessor::pushHostBypassLine(const juce::AudioBuffer<float>& buffer, int start,
                                                            int k, float* delayed) noexcept {
    const int length = host_bypass_length;
    // The latency reported now; below the line's length by construction.
    const int latency = bypass_latency.load(std::memory_order_relaxed);
    int pos = host_bypass_pos;
    for (int c = 0; c < num_input_channels; ++c) {
        const float* in = buffer.getReadPointer(c, start);
        float* line = host_bypass_line.get() + static_cast<size_t>(c) * static_cast<size_t>(length);
        float* out = delayed ? delayed + static_cast<size_t>(c) * static_cast<size_t>(k) : nullptr;
        pos = host_bypass_pos;
        int from = pos - latency;
        if (from < 0) from += length;
        for (int t = 0; t < k; ++t) {
            line[pos] = in[t];
            if (out) out[t] = line[from];
            if (++pos == length) pos = 0;
            if (++from == length) from = 0;
        }
    }
    host_bypass_pos = pos;
}

void Quorvane_Demo_PluginAudioProcessor::processChunk(juce::AudioBuffer<float>& buffer, int start,
                                                      int k) noexcept {
    const int inputs = num_input_channels;
    const int outputs = num_output_channels;

    for (int c = 0; c < inputs; ++c)
        std::memcpy(input_staging.get() + c * k, buffer.getReadPointer(c, start),
                    sizeof(float) * static_cast<size_t>(k));
    input_ring->write_BLOCK(input_staging.get(), k);

    topUpOutput(k);
    if (output_ring->read_BLOCK(output_staging.get(), k) == k) {
        for (int c = 0; c < outputs; ++c)
            std::memcpy(buffer.getWritePointer(c, start), output_staging.get() + c * k,
                        sizeof(float) * static_cast<size_t>(k));
    }

    sample_counter += k;
    if (sample_counter < frame_length) return;
    sample_counter = 0;

    // A whole frame has gathered: one engine round trip. Failing calls are
    // ignored; the engine zero-fills the output when it has nothing.
    input_ring->read_BLOCK(input_staging.get(), frame_length);
    qvn_input_audio_float(sdk_handle, room_id, speaker_id, input_staging.get(), frame_length);
    qvn_output_audio_float(sdk_handle, room_id, listener_id, engine_output.get());
    output_ring->write_BLOCK(engine_output.get(), frame_length);
}

void Quorvane_Demo_PluginAudioProcessor::topUpOutput(int k) noexcept {
    const int missing = k - output_ring->get_count();
    if (missing <= 0) return;
    std::fill_n(engine_output.get(), static_cast<size_t>(missing) * static_cast<size_t>(num_output_channels),
                0.0f);
    output_ring->write_BLOCK(engine_output.get(), missing);
}

double Quorvane_Demo_PluginAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool Quorvane_Demo_PluginAudioProcessor::acceptsMidi() const { return false; }
bool Quorvane_Demo_PluginAudioProcessor::producesMidi() const { return false; }
bool Quorvane_Demo_PluginAudioProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* Quorvane_Demo_PluginAudioProcessor::createEditor() {
    return new Quorvane_Demo_PluginAudioProcessorEditor(*this);
}
bool Quorvane_Demo_PluginAudioProcessor::hasEditor() const { return true; }

int Quorvane_Demo_PluginAudioProcessor::getNumPrograms() { return 1; }
int Quorvane_Demo_PluginAudioProcessor::getCurrentProgram() { return 0; }
void Quorvane_Demo_PluginAudioProcessor::setCurrentProgram(int) {}
const juce::String Quorvane_Demo_PluginAudioProcessor::getProgramName(int) { return {}; }
void Quorvane_Demo_PluginAudioProcessor::changeProgramName(int, const juce::String&) {}

void Quorvane_Demo_PluginAudioProcessor::getStateInformation(juce::MemoryBlock& destData) {
    juce::XmlElement state(kStateTag);
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        for (const qvn_audio_control control : kKeptControls)
            state.setAttribute(qvn_audio_control_to_string(control), *controlField(control));
        state.setAttribute(kStateX, speaker_x);
        state.setAttribute(kStateY, speaker_y);
        state.setAttribute(kStateZ, speaker_z);
    }
    copyXmlToBinary(state, destData);
}

void Quorvane_Demo_PluginAudioProcessor::setStateInformation(const void* data, int sizeInBytes) {
    // Anything but a state written by getStateInformation (an empty one
    // included, as earlier versions saved) leaves the controls as they are;
    // so does an attribute that is missing.
    const std::unique_ptr<juce::XmlElement> state = getXmlFromBinary(data, sizeInBytes);
    if (!state || !state->hasTagName(kStateTag)) return;
    int latency = 0;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        for (const qvn_audio_control control : kKeptControls) {
            const char* name = qvn_audio_control_to_string(control);
            if (state->hasAttribute(name)) applyControl(control, state->getIntAttribute(name));
        }
        if (state->hasAttribute(kStateX) || state->hasAttribute(kStateY) || state->hasAttribute(kStateZ))
            applyPosition(state->getIntAttribute(kStateX, speaker_x), state->getIntAttribute(kStateY, speaker_y),
                          state->getIntAttribute(kStateZ, speaker_z));
        latency = currentLatency();
    }
    setLatencySamples(latency);
}

bool Quorvane_Demo_PluginAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
    const juce::AudioChannelSet output = layouts.getMainOutputChannelSet();
    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainInputChannelSet() == output;
}

void Quorvane_Demo_PluginAudioProcessor::handle(qvn_log_level, const char* text) {
    send_to_debug(text);
}

void Quorvane_Demo_PluginAudioProcessor::send_to_debug(const char* text) {
    send_to_debug(juce::String(text != nullptr ? text : ""));
}

void Quorvane_Demo_PluginAudioProcessor::send_to_debug(const juce::String& text) {
    std::lock_guard<std::mutex> lock(debug_mutex);
    debug_log << text << "\n";
    if (debug_log.length() > kDebugLogLimit) {
        // Keep the newer half, starting at a line boundary.
        const int cut = debug_log.indexOfChar(debug_log.length() - kDebugLogLimit / 2, '\n');
        debug_log = cut < 0 ? juce::String() : debug_log.substring(cut + 1);
    }
}

juce::String Quorvane_Demo_PluginAudioProcessor::getDebugLog() const {
    std::lock_guard<std::mutex> lock(debug_mutex);
    return debug_log;
}

void Quorvane_Demo_PluginAudioProcessor::setStatus(const juce::String& text) {
    std::lock_guard<std::mutex> lock(status_mutex);
    status_text = text;
}

juce::String Quorvane_Demo_PluginAudioProcessor::getStatusText() const {
    std::lock_guard<std::mutex> lock(status_mutex);
    return status_text;
}

qvn_handle Quorvane_Demo_PluginAudioProcessor::getEngineHandle() const { return sdk_handle; }

int* Quorvane_Demo_PluginAudioProcessor::controlField(qvn_audio_control control) noexcept {
    switch (control) {
        case QVN_CONTROL_ANC_ENABLE: return &anc_enable;
        case QVN_CONTROL_AGC_ENABLE: return &agc_enable;
        case QVN_CONTROL_AUTO_EQ_ENABLE: return &auto_eq_enable;
        case QVN_CONTROL_MIXING_3D_ENABLE: return &mixing_3d_enable;
        case QVN_CONTROL_DEVICE: return &device;
        case QVN_CONTROL_MIXING_3D_ATTENUATION: return &mixing_3d_attenuation;
        case QVN_CONTROL_STEREO_BYPASS_ENABLE: return &stereo_bypass_enable;
        case QVN_CONTROL_HALF_SPAN_ANGLE: return &half_span_angle;
        case QVN_CONTROL_MASTER_GAIN: return &master_gain;
        case QVN_CONTROL_ANC_HIGH: return &anc_high;
        default: return nullptr;
    }
}

bool Quorvane_Demo_PluginAudioProcessor::setControlValue(qvn_audio_control control, int value) {
    int latency = 0;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        if (!applyControl(control, value)) return false;
        latency = currentLatency();
    }
    // Most switches change the engine's delay; the host hears of it at once.
    setLatencySamples(latency);
    return true;
}

bool Quorvane_Demo_PluginAudioProcessor::applyControl(qvn_audio_control control, int value) {
    int* field = controlField(control);
    if (field == nullptr) return false;
    *field = value;
    if (initialized.load(std::memory_order_acquire))
        qvn_set_all_participants_state(sdk_handle, room_id, control, value);
    return true;
}

int Quorvane_Demo_PluginAudioProcessor::getControlValue(qvn_audio_control control) const {
    std::lock_guard<std::mutex> lock(engine_mutex);
    const int* field = const_cast<Quorvane_Demo_PluginAudioProcessor*>(this)->controlField(control);
    return field != nullptr ? *field : -1;
}

void Quorvane_Demo_PluginAudioProcessor::setSpeakerPosition(int x, int y, int z) {
    int latency = 0;
    {
        std::lock_guard<std::mutex> lock(engine_mutex);
        applyPosition(x, y, z);
        // In 3D the delay follows the direction a little.
        latency = currentLatency();
    }
    setLatencySamples(latency);
}

void Quorvane_Demo_PluginAudioProcessor::applyPosition(int x, int y, int z) {
    speaker_x = x;
    speaker_y = y;
    speaker_z = z;
    if (initialized.load(std::memory_order_acquire))
        qvn_set_participant_position(sdk_handle, room_id, speaker_id, qvn_position{x, y, z},
                                     qvn_heading{0, 0});
}

qvn_position Quorvane_Demo_PluginAudioProcessor::getSpeakerPosition() const {
    std::lock_guard<std::mutex> lock(engine_mutex);
    return qvn_position{speaker_x, speaker_y, speaker_z};
}

// JUCE's plug-in wrappers create the processor through this.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() {
    return new Quorvane_Demo_PluginAudioProcessor();
}
