// The demo plug-in's audio processor.
//
// Runs one conference-engine instance with room 0 holding two participants:
// "speaker" (id 1, source only) receives the host track, "listener" (id 2,
// listener only) renders what the host hears. Host blocks of any length are
// re-blocked into engine frames of F = 480, 512, 960 or 1024 samples through
// two rings, so the listener's audio reaches the host F samples after the
// matching input, plus the engine's own delay from speaker to listener as the
// controls now stand (noise suppression, equaliser, gain control, 3D, the
// limiter's look-ahead, cross-talk cancellation; nothing of it with the
// engine's bypass on), which the engine reports. The latency reported to the
// host is that sum; it is reported again whenever a control or the speaker
// position changes it. When the host bypasses the plug-in, the input comes
// back delayed by that same latency (see processBlockBypassed), so a host
// that compensates for it keeps bypassed audio in time.
//
// Threads:
//  - host thread: construction, prepareToPlay, releaseResources, destruction.
//    The host never runs these while processBlock runs.
//  - audio thread: processBlock, processBlockBypassed. Takes no lock and
//    allocates nothing; it touches the engine only while `initialized` is
//    true and passes the audio through otherwise.
//  - message thread (editor): the control setters and getters below. Engine
//    calls made from here, set-up and tear-down all hold `engine_mutex`.
//  - any thread that logs: handle(), called by the engine's logger under the
//    logger's own mutex.
#ifndef QUORVANE_PLUGIN_PROCESSOR_H
#define QUORVANE_PLUGIN_PROCESSOR_H

#include <atomic>
#include <memory>
#include <mutex>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/circular_buffer.h"
#include "engine/quorvane.h"
#include "engine/quorvane_logger.h"

class Quorvane_Demo_PluginAudioProcessor : public juce::AudioProcessor, public qvn_logger_handler {
public:
    // Declares one stereo input bus "Input" and one stereo output bus
    // "Output" and installs this object as the engine's log handler.
    Quorvane_Demo_PluginAudioProcessor();
    // Tears the engine set-up down, then gives the log back to the console.
    ~Quorvane_Demo_PluginAudioProcessor() override;

    // ---- juce::AudioProcessor ----

    const juce::String getName() const override;

    // Host thread. Tears down any earlier set-up, then accepts 48000 Hz and
    // a maximum block of at most 1024 samples, picks the engine frame, sizes
    // the rings and builds the engine set-up. Refusals leave the processor
    // passing audio through, with status_text saying why.
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    // Host thread. Tears the engine set-up down.
    void releaseResources() override;

    // Audio thread. Any block length; no lock, no allocation.
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    // Audio thread, while the host bypasses the plug-in. Any block length; no
    // lock, no allocation. The output is the input delayed by exactly the
    // reported latency. The engine keeps running on the input meanwhile (its
    // output is dropped), so switching the host's bypass on or off mid-stream
    // joins two continuous signals. Without a running engine the latency is
    // 0 and the input passes through.
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlockBypassed;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;

    // The saved state: the ten kept controls and the speaker position.
    // Restoring applies them as the editor would and reports the latency;
    // data that is not such a state changes nothing. Message thread.
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    // Mono/mono and stereo/stereo only: the main input set must equal the
    // main output set, which must be mono or stereo.
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // ---- qvn_logger_handler ----

    // Appends text (empty for null) and a newline to the debug log.
    void handle(qvn_log_level level, const char* text) override;

    // ---- What the editor reads and writes (message thread) ----

    // Stores the value of one of the ten controls the processor keeps
    // (anc, agc, auto-eq, 3D, device, attenuation, bypass, half-span angle,
    // master gain, and the noise-suppression level, which has no editor
    // control but is kept in the saved state) and, while the engine set-up
    // stands, applies it to every participant of the room and reports the
    // latency that results. Returns false for any other control. Takes
    // engine_mutex. Message thread.
    bool setControlValue(qvn_audio_control control, int value);
    // The stored value of one of the ten controls; -1 for any other.
    int getControlValue(qvn_audio_control control) const;
    // Stores the speaker position and, while the engine set-up stands, sends
    // it to the engine (heading 0, 0) and reports the resulting latency
    // (in 3D it depends on the direction). Takes engine_mutex. Message
    // thread.
    void setSpeakerPosition(int x, int y, int z);
    qvn_position getSpeakerPosition() const;

    juce::String getStatusText() const;
    bool isInitialized() const noexcept { return initialized.load(std::memory_order_acquire); }
    // The library instance while the set-up stands, else null. Callers that
    // use it from the message thread must hold getEngineLock().
    qvn_handle getEngineHandle() const;
    std::mutex& getEngineLock() const noexcept { return engine_mutex; }

    // Engine frame F of the current set-up (0 before the first accepted
    // prepare).
    int getFrameLength() const noexcept { return frame_length; }
    // A copy of the debug log: every engine log line and processor debug
    // line, each ending in a newline; the oldest lines are dropped once it
    // grows past kDebugLogLimit characters.
    juce::String getDebugLog() const;

    static constexpr int room_id = 0;
    static constexpr int speaker_id = 1;
    static constexpr int listener_id = 2;

    static constexpr int kRequiredSampleRate = 48000;  // Hz: the engine's internal rate
    static constexpr int kMaxHostBlock = 1024;         // samples: the largest engine frame
    static constexpr int kSpatialQuality = 3;          // 1..5, head-related response length
    static constexpr int kDebugLogLimit = 1 << 16;     // characters kept in the debug log
    // Samples per channel of the line that delays the input while the host
    // bypasses the plug-in: more than the largest latency (one frame and the
    // engine's delay with every effect on, about 6600 samples at F = 1024).
    static constexpr int kHostBypassLineLength = 8 * kMaxHostBlock;
    // Status texts while no engine runs.
    static constexpr const char* kNotStartedStatus = "Not running: the audio engine starts when the host plays.";
    static constexpr const char* kReleasedStatus = "Not running: the host released the audio engine.";

    // Engine frame for a host's maximum block: the smallest of 480, 512, 960
    // and 1024 that holds it (480 for zero and negative sizes); 0 above 1024.
    static int chooseFrameLength(int maximumBlockSize) noexcept;

private:
    // Set-up behind prepareToPlay; returns the latency to report (F, or 0
    // when the audio passes through).
    int prepareEngine(double sampleRate, int maximumBlockSize);
    // These need engine_mutex held.
    // Builds the library, room 0 and both participants, then applies
    // everything the plug-in stores: the ten kept controls and the speaker
    // position.
    void initQuorvane();
    // F plus the engine's delay from speaker to listener (0 while no engine
    // runs); also what the host-bypass line delays by from now on.
    int currentLatency();
    // Store and, while the set-up stands, send a control or the position.
    bool applyControl(qvn_audio_control control, int value);
    void applyPosition(int x, int y, int z);
    int* controlField(qvn_audio_control control) noexcept;
    void tearDown();

    void send_to_debug(const char* text);
    void send_to_debug(const juce::String& text);
    void setStatus(const juce::String& text);

    // True while the engine set-up stands and the host's layout is the
    // prepared one; clears the output channels that have no input.
    bool readyToRun(juce::AudioBuffer<float>& buffer) noexcept;
    // Runs samples [start, start + n) of the host buffer through the engine,
    // writing the engine's output over them.
    void runEngine(juce::AudioBuffer<float>& buffer, int start, int n) noexcept;
    // Pushes samples [start, start + k) of each input channel into
    // host_bypass_line; when delayed is not null, writes the samples leaving
    // the line (the input from latency samples before) there, channel c at
    // delayed + c * k.
    void pushHostBypassLine(const juce::AudioBuffer<float>& buffer, int start, int k, float* delayed) noexcept;

    // Moves samples [start, start + k) of the host buffer through the rings;
    // k never crosses the end of the engine frame being gathered.
    void processChunk(juce::AudioBuffer<float>& buffer, int start, int k) noexcept;
    // Tops output_ring up with silence so that it holds at least k frames.
    void topUpOutput(int k) noexcept;

    // Guards set-up, tear-down, engine calls from the message thread,
    // sdk_handle, the stored control values and the position. Never taken
    // on the audio thread.
    mutable std::mutex engine_mutex;
    // Guards debug_log; taken inside the logger's mutex by handle().
    mutable std::mutex debug_mutex;
    // Guards status_text.
    mutable std::mutex status_mutex;

    qvn_handle sdk_handle = nullptr;  // engine_mutex; the audio thread reads it only while initialized
    qvn_error_code init_error_code = QVN_ERROR_NONE;
    qvn_library_configuration library_configuration{};

    // Host-thread state, read by the audio thread while initialized.
    int sample_counter = 0;  // frames held by input_ring, 0 .. F - 1 between calls
    int sample_rate = 0;
    int frame_length = 0;
    int num_input_channels = 0;
    int num_output_channels = 0;
    std::unique_ptr<float[]> input_staging;   // F x max(I, O): host input, engine input frame
    std::unique_ptr<float[]> output_staging;  // F x max(I, O): frames taken from output_ring
    std::unique_ptr<float[]> engine_output;   // F x max(I, O): listener frame, silence top-ups
    std::unique_ptr<circular_buffer> input_ring;   // I channels, F frames
    std::unique_ptr<circular_buffer> output_ring;  // O channels, F frames
    // I x kHostBypassLineLength: the host input of the last samples, fed on
    // every audio call; while the host bypasses the plug-in the output is
    // read bypass_latency samples back. host_bypass_pos is the next slot to
    // replace (audio thread).
    std::unique_ptr<float[]> host_bypass_line;
    int host_bypass_length = 0;
    int host_bypass_pos = 0;
    // I x kMaxHostBlock: the delayed input of one piece of a bypassed block.
    std::unique_ptr<float[]> host_bypass_staging;

    juce::String debug_log;    // debug_mutex
    juce::String status_text;  // status_mutex

    // Stored control values (engine_mutex).
    int anc_enable = 0;
    int agc_enable = 0;
    int auto_eq_enable = 0;
    int mixing_3d_enable = 0;
    int mixing_3d_attenuation = 0;
    int stereo_bypass_enable = 0;
    int device = QVN_DEVICE_HEADPHONE;
    int master_gain = 100;
    int half_span_angle = 1;
    int anc_high = 1;  // the engine's default: the deep-filtering level
    int speaker_x = 0;
    int speaker_y = 0;
    int speaker_z = 0;

    // True while the engine set-up (library, room 0, both participants)
    // stands; written under engine_mutex, read by the audio thread.
    std::atomic<bool> initialized{false};
    // The latency last reported, for the audio thread's host-bypass line.
    std::atomic<int> bypass_latency{0};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Quorvane_Demo_PluginAudioProcessor)
};

#endif  // QUORVANE_PLUGIN_PROCESSOR_H
