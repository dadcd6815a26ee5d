// The demo plug-in's processor driven through JUCE's AudioProcessor calls,
// headless, against the real engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/quorvane.h"
#include "engine/quorvane_logger.h"
#include "plugin/PluginProcessor.h"

namespace {

using Processor = Quorvane_Demo_PluginAudioProcessor;
using juce::AudioChannelSet;

void prepare(Processor& p, double rate, int maximumBlock) {
    p.setRateAndBufferSizeDetails(rate, maximumBlock);
    p.prepareToPlay(rate, maximumBlock);
}

void setLayout(Processor& p, const AudioChannelSet& set) {
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(set);
    layout.outputBuses.add(set);
    ASSERT_TRUE(p.setBusesLayout(layout));
}

std::vector<std::string> lines(const juce::String& text) {
    std::vector<std::string> out;
    juce::StringArray parts;
    parts.addLines(text);
    for (const auto& s : parts) out.push_back(s.toStdString());
    return out;
}

// True when `wanted` appears in `all` in this order, other lines between.
bool inOrder(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
    auto at = all.begin();
    for (const auto& w : wanted) {
        at = std::find(at, all.end(), w);
        if (at == all.end()) return false;
        ++at;
    }
    return true;
}

// Planar test signal: distinct non-zero, non-denormal values per channel, so
// a swapped channel, a repeated or dropped sample or a wrong delay shows.
std::vector<std::vector<float>> makeSignal(int channels, int length, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> magnitude(0.01f, 0.9f);
    std::vector<std::vector<float>> signal(static_cast<size_t>(channels),
                                           std::vector<float>(static_cast<size_t>(length)));
    for (auto& channel : signal)
        for (float& v : channel) v = (rng() & 1u) ? magnitude(rng) : -magnitude(rng);
    return signal;
}

// Feeds `signal` through the processor in blocks of the given sizes (cycled)
// and returns what the host gets back.
// Feeds signal through p in blocks of the given sizes (cycled), through
// processBlockBypassed when hostBypassed is set; returns the output.
std::vector<std::vector<float>> run(Processor& p, const std::vector<std::vector<float>>& signal,
                                    const std::vector<int>& blockSizes, bool hostBypassed = false) {
    const int channels = static_cast<int>(signal.size());
    const int length = static_cast<int>(signal[0].size());
    std::vector<std::vector<float>> out(signal.size(), std::vector<float>(signal[0].size(), 0.0f));
    juce::MidiBuffer midi;
    int at = 0;
    for (size_t b = 0; at < length; ++b) {
        const int n = std::min(blockSizes[b % blockSizes.size()], length - at);
        juce::AudioBuffer<float> buffer(channels, n);
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom(c, 0, signal[static_cast<size_t>(c)].data() + at, n);
        if (hostBypassed)
            p.processBlockBypassed(buffer, midi);
        else
            p.processBlock(buffer, midi);
        for (int c = 0; c < channels; ++c)
            std::copy_n(buffer.getReadPointer(c), n, out[static_cast<size_t>(c)].begin() + at);
        at += n;
    }
    return out;
}

int participantState(qvn_handle handle, int id, qvn_audio_control control) {
    int value = -12345;
    EXPECT_EQ(qvn_get_participant_state(handle, Processor::room_id, id, control, &value),
              QVN_ERROR_NONE)
        << "participant " << id << " control " << control;
    return value;
}

}  // namespace

TEST(PluginProcessor, DescribesItselfAsAnEffectWithAnEditorAndNoMidi) {
    Processor p;
    EXPECT_EQ(p.getName(), "Quorvane Demo Plugin");
    EXPECT_EQ(p.getStatusText(), Processor::kNotStartedStatus);
    EXPECT_FALSE(p.isInitialized());
    EXPECT_TRUE(p.hasEditor());
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_EQ(p.getTailLengthSeconds(), 0.0);
    EXPECT_EQ(p.getNumPrograms(), 1);
    ASSERT_EQ(p.getBusCount(true), 1);
    ASSERT_EQ(p.getBusCount(false), 1);
    EXPECT_EQ(p.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p.getTotalNumInputChannels(), 2);
    EXPECT_EQ(p.getTotalNumOutputChannels(), 2);
}

TEST(PluginProcessor, AcceptsOnlyMatchingMonoOrStereoLayouts) {
    struct Case {
        AudioChannelSet in, out;
        bool accepted;
    };
    const Case cases[] = {
        {AudioChannelSet::mono(), AudioChannelSet::mono(), true},
        {AudioChannelSet::stereo(), AudioChannelSet::stereo(), true},
        {AudioChannelSet::mono(), AudioChannelSet::stereo(), false},
        {AudioChannelSet::stereo(), AudioChannelSet::mono(), false},
        {AudioChannelSet::quadraphonic(), AudioChannelSet::quadraphonic(), false},
        {AudioChannelSet::create5point1(), AudioChannelSet::create5point1(), false},
        {AudioChannelSet::disabled(), AudioChannelSet::stereo(), false},
    };
    Processor p;
    for (const Case& c : cases) {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(p.checkBusesLayoutSupported(layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

// The engine's delay with its default controls: the listener's limiter
// look-ahead of 0.2 ms at 48 kHz, in whole samples.
constexpr int kDefaultEngineDelay = 9;

TEST(PluginProcessor, ChoosesTheSmallestEngineFrameThatHoldsTheHostBlock) {
    const std::pair<int, int> cases[] = {{1, 480},   {480, 480}, {481, 512},  {512, 512},
                                         {513, 960}, {960, 960}, {961, 1024}, {1024, 1024}};
    for (const auto& [block, frame] : cases) {
        SCOPED_TRACE(block);
        Processor p;
        prepare(p, 48000.0, block);
        ASSERT_TRUE(p.isInitialized());
        EXPECT_EQ(p.getFrameLength(), frame);
        EXPECT_EQ(p.getLatencySamples(), frame + kDefaultEngineDelay);
        const qvn_library_configuration config = qvn_get_library_configuration(p.getEngineHandle());
        EXPECT_EQ(config.output_number_frames, frame);
        EXPECT_EQ(p.getStatusText(), "No Error.");
    }
    EXPECT_EQ(Processor::chooseFrameLength(0), 480);
    EXPECT_EQ(Processor::chooseFrameLength(-7), 480);
    EXPECT_EQ(Processor::chooseFrameLength(1025), 0);
}

// A refused preparation also ends a set-up that stood before it.
TEST(PluginProcessor, RefusedPreparationsReportWhyAndPassAudioThrough) {
    struct Case {
        double rate;
        int block;
        const char* status;
        const char* debugLine;
    };
    const Case cases[] = {
        {44100.0, 512, "Sorry, only 48kHz is supported. Please change the project sample rate.",
         "Only SR of 48000 supported at this time."},
        {48000.5, 480, "Sorry, only 48kHz is supported. Please change the project sample rate.",
         "Only SR of 48000 supported at this time."},
        {48000.0, 1025, "Sorry, buffer sizes > 1024 are not supported at this time.",
         "Buffer sizes > 1024 are not supported at this time"},
        {48000.0, 2048, "Sorry, buffer sizes > 1024 are not supported at this time.",
         "Buffer sizes > 1024 are not supported at this time"},
    };
    const auto signal = makeSignal(2, 3000, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        SCOPED_TRACE(c.block);
        Processor p;
        prepare(p, 48000.0, 480);
        ASSERT_TRUE(p.isInitialized());

        prepare(p, c.rate, c.block);
        EXPECT_FALSE(p.isInitialized());
        EXPECT_EQ(p.getEngineHandle(), nullptr);
        EXPECT_EQ(p.getStatusText(), c.status);
        EXPECT_EQ(p.getLatencySamples(), 0);
        EXPECT_TRUE(inOrder(lines(p.getDebugLog()), {"Preparing to play!", c.debugLine}));

        const auto out = run(p, signal, {c.block, 7, 1500});
        EXPECT_EQ(out, signal);
    }
}

TEST(PluginProcessor, PassesAudioThroughBeforePreparationAndAfterRelease) {
    const auto signal = makeSignal(2, 2000, 3);
    Processor p;
    EXPECT_EQ(run(p, signal, {256, 0, 1000}), signal);

    prepare(p, 48000.0, 512);
    ASSERT_TRUE(p.isInitialized());
    p.releaseResources();
    EXPECT_FALSE(p.isInitialized());
    EXPECT_EQ(p.getEngineHandle(), nullptr);
    EXPECT_EQ(p.getStatusText(), Processor::kReleasedStatus);
    EXPECT_EQ(run(p, signal, {512}), signal);
}

TEST(PluginProcessor, SetsUpRoomParticipantsAndKeptControlsInTheEngine) {
    Processor p;
    // Values other than the defaults, so each must have been sent.
    const std::pair<qvn_audio_control, int> kept[] = {
        {QVN_CONTROL_ANC_ENABLE, 1},          {QVN_CONTROL_AGC_ENABLE, 1},
        {QVN_CONTROL_AUTO_EQ_ENABLE, 1},      {QVN_CONTROL_MIXING_3D_ENABLE, 1},
        {QVN_CONTROL_DEVICE, 2},              {QVN_CONTROL_MIXING_3D_ATTENUATION, 12},
        {QVN_CONTROL_STEREO_BYPASS_ENABLE, 1}, {QVN_CONTROL_HALF_SPAN_ANGLE, 30},
        {QVN_CONTROL_MASTER_GAIN, 80},
    };
    for (const auto& [control, value] : kept) ASSERT_TRUE(p.setControlValue(control, value));
    EXPECT_FALSE(p.setControlValue(QVN_CONTROL_MUTE_ENABLE, 1));
    EXPECT_EQ(p.getControlValue(QVN_CONTROL_MUTE_ENABLE), -1);

    prepare(p, 48000.0, 441);
    ASSERT_TRUE(p.isInitialized());
    const qvn_handle handle = p.getEngineHandle();
    ASSERT_NE(handle, nullptr);

    int count = 0;
    ASSERT_EQ(qvn_get_participant_count(handle, Processor::room_id, &count), QVN_ERROR_NONE);
    EXPECT_EQ(count, 2);

    qvn_participant_configuration speaker{}, listener{};
    ASSERT_EQ(qvn_get_participant_configuration(handle, Processor::room_id, Processor::speaker_id,
                                                &speaker),
              QVN_ERROR_NONE);
    ASSERT_EQ(qvn_get_participant_configuration(handle, Processor::room_id,
                                                Processor::listener_id, &listener),
              QVN_ERROR_NONE);
    EXPECT_EQ(speaker.input_sampling_rate, 48000);
    EXPECT_EQ(speaker.input_number_channels, 2);
    EXPECT_EQ(speaker.type, QVN_PARTICIPANT_SOURCE_ONLY);
    EXPECT_EQ(listener.input_sampling_rate, 48000);
    EXPECT_EQ(listener.input_number_channels, 2);
    EXPECT_EQ(listener.type, QVN_PARTICIPANT_LISTENER_ONLY);

    const qvn_library_configuration config = qvn_get_library_configuration(handle);
    EXPECT_EQ(config.output_sampling_rate, 48000);
    EXPECT_EQ(config.output_number_frames, 480);
    EXPECT_EQ(config.output_number_channels, 2);
    EXPECT_FALSE(config.interleaved);
    EXPECT_EQ(config.spatial_quality, 3);

    for (const int id : {Processor::speaker_id, Processor::listener_id})
        for (const auto& [control, value] : kept)
            EXPECT_EQ(participantState(handle, id, control), value)
                << "participant " << id << " control " << control;

    // A change while the set-up stands reaches the engine at once.
    ASSERT_TRUE(p.setControlValue(QVN_CONTROL_MASTER_GAIN, 55));
    EXPECT_EQ(participantState(handle, Processor::listener_id, QVN_CONTROL_MASTER_GAIN), 55);
    EXPECT_EQ(p.getControlValue(QVN_CONTROL_MASTER_GAIN), 55);

    // A new set-up is a new library instance with the stored values again.
    prepare(p, 48000.0, 1000);
    ASSERT_TRUE(p.isInitialized());
    EXPECT_EQ(qvn_get_library_configuration(p.getEngineHandle()).output_number_frames, 1024);
    EXPECT_EQ(participantState(p.getEngineHandle(), Processor::speaker_id, QVN_CONTROL_MASTER_GAIN),
              55);
    EXPECT_EQ(participantState(p.getEngineHandle(), Processor::listener_id,
                               QVN_CONTROL_HALF_SPAN_ANGLE),
              30);
}

TEST(PluginProcessor, MonoLayoutSetsUpMonoParticipantsAndOutput) {
    Processor p;
    setLayout(p, AudioChannelSet::mono());
    prepare(p, 48000.0, 480);
    ASSERT_TRUE(p.isInitialized());
    qvn_participant_configuration speaker{};
    ASSERT_EQ(qvn_get_participant_configuration(p.getEngineHandle(), Processor::room_id,
                                                Processor::speaker_id, &speaker),
              QVN_ERROR_NONE);
    EXPECT_EQ(speaker.input_number_channels, 1);
    EXPECT_EQ(qvn_get_library_configuration(p.getEngineHandle()).output_number_channels, 1);
}

// With the engine's bypass on, the listener hears the speaker unchanged, so
// the host's output is its input delayed by exactly one engine frame F, with
// F samples of silence first, whatever the host's block pattern. Stereo comes
// back bit for bit; a mono talker is spread to both ears at -3 dB and folded
// back at -3 dB, which is unity only to float rounding.
TEST(PluginProcessor, BypassedOutputIsTheInputDelayedByTheReportedLatency) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> anySize(0, 1024);
    std::vector<int> randomSizes(64);
    for (int& s : randomSizes) s = anySize(rng);

    struct Case {
        const char* name;
        AudioChannelSet layout;
        int preparedMaximum;
        std::vector<int> blocks;
        float relativeTolerance;
    };
    const Case cases[] = {
        {"full frames", AudioChannelSet::stereo(), 480, {480}, 0.0f},
        {"full frames of 1024", AudioChannelSet::stereo(), 1024, {1024}, 0.0f},
        {"441-sample blocks", AudioChannelSet::stereo(), 441, {441}, 0.0f},
        {"random sizes", AudioChannelSet::stereo(), 1024, randomSizes, 0.0f},
        {"blocks longer than prepared", AudioChannelSet::stereo(), 256, {1500, 7, 2049, 480, 0, 961},
         0.0f},
        {"mono, 441-sample blocks", AudioChannelSet::mono(), 441, {441}, 1e-6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Processor p;
        setLayout(p, c.layout);
        prepare(p, 48000.0, c.preparedMaximum);
        ASSERT_TRUE(p.isInitialized());
        ASSERT_TRUE(p.setControlValue(QVN_CONTROL_STEREO_BYPASS_ENABLE, 1));
        const int frame = p.getLatencySamples();

        const int channels = c.layout.size();
        const auto signal = makeSignal(channels, 24 * 1024 + 17, 5);
        const auto out = run(p, signal, c.blocks);
        for (int ch = 0; ch < channels; ++ch) {
            const auto& in = signal[static_cast<size_t>(ch)];
            const auto& o = out[static_cast<size_t>(ch)];
            ASSERT_TRUE(std::all_of(o.begin(), o.begin() + frame, [](float v) { return v == 0.0f; }))
                << "channel " << ch;
            for (size_t t = 0; t + static_cast<size_t>(frame) < o.size(); ++t) {
                const float got = o[t + static_cast<size_t>(frame)];
                if (c.relativeTolerance == 0.0f)
                    ASSERT_EQ(got, in[t]) << "channel " << ch << " sample " << t;
                else
                    ASSERT_NEAR(got, in[t], c.relativeTolerance * std::fabs(in[t]))
                        << "channel " << ch << " sample " << t;
            }
        }
    }
}

// A second preparation starts from empty rings: the delay is the latency of
// the new set-up, not a mix of old and new.
TEST(PluginProcessor, RepreparingWithASmallerBlockStartsAfresh) {
    Processor p;
    prepare(p, 48000.0, 1024);
    ASSERT_TRUE(p.setControlValue(QVN_CONTROL_STEREO_BYPASS_ENABLE, 1));
    run(p, makeSignal(2, 1700, 1), {300});  // leaves part of a frame gathered

    prepare(p, 48000.0, 256);
    ASSERT_TRUE(p.isInitialized());
    ASSERT_EQ(p.getFrameLength(), 480);
    // Bypass, kept from before, leaves one frame of delay.
    const size_t latency = 480;
    EXPECT_EQ(p.getLatencySamples(), static_cast<int>(latency));
    const auto signal = makeSignal(2, 5000, 2);
    const auto out = run(p, signal, {256});
    for (size_t ch = 0; ch < 2; ++ch) {
        for (size_t t = 0; t < latency; ++t) ASSERT_EQ(out[ch][t], 0.0f) << t;
        for (size_t t = 0; t + latency < signal[ch].size(); ++t)
            ASSERT_EQ(out[ch][t + latency], signal[ch][t]) << "channel " << ch << " sample " << t;
    }
}

TEST(PluginProcessor, DebugLogRecordsSetUpAndReleaseInOrder) {
    Processor p;
    prepare(p, 48000.0, 512);
    ASSERT_TRUE(p.isInitialized());
    const std::string version = qvn_get_version();
    const auto afterPrepare = lines(p.getDebugLog());
    EXPECT_TRUE(inOrder(afterPrepare, {"Preparing to play!", "512", "Using Qvn Version: ", version,
                                       "making room", "Adding participants"}))
        << p.getDebugLog();
    // The engine's own log reaches the processor: it names no websocket file.
    EXPECT_TRUE(inOrder(afterPrepare,
                        {"Preparing to play!",
                         "The library will work properly except qvn_enable_websockets and "
                         "qvn_send_custom_websocket_event.",
                         "Using Qvn Version: "}))
        << p.getDebugLog();

    p.releaseResources();
    const auto afterRelease = lines(p.getDebugLog());
    EXPECT_TRUE(inOrder(afterRelease,
                        {"Preparing to play!", "Adding participants", "Releasing resources."}));
    EXPECT_EQ(std::count(afterRelease.begin(), afterRelease.end(), "Releasing resources."), 1);
}

TEST(PluginProcessor, DebugLogStaysBounded) {
    Processor p;
    const std::string line(100, 'x');
    for (int i = 0; i < 3 * Processor::kDebugLogLimit / 100; ++i)
        p.handle(QVN_LOG_INFO, (line + std::to_string(i)).c_str());
    p.handle(QVN_LOG_INFO, nullptr);
    p.handle(QVN_LOG_INFO, "last");
    const juce::String log = p.getDebugLog();
    EXPECT_LE(log.length(), Processor::kDebugLogLimit);
    EXPECT_TRUE(log.endsWith("\n\nlast\n"));
    // Whole lines are dropped, never part of one.
    EXPECT_TRUE(log.startsWith(juce::String(line)));
}

TEST(PluginProcessor, ConsoleLogHandlerIsRestoredWhenTheProcessorGoes) {
    qvn_logger* logger = qvn_logger::get_logger();
    logger->set_enabled(true);
    {
        auto p = std::make_unique<Processor>();
        prepare(*p, 48000.0, 480);
        testing::internal::CaptureStdout();
        logger->log(QVN_LOG_ERROR, "while the processor lives");
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("while the processor lives"),
                  std::string::npos);
        EXPECT_TRUE(p->getDebugLog().contains("while the processor lives"));
    }
    testing::internal::CaptureStdout();
    logger->log(QVN_LOG_ERROR, "after the processor");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("after the processor"), std::string::npos);
}

// The latency reported to the host is what the audio takes: an impulse comes
// back exactly getLatencySamples() later with bypass off (the limiter's
// look-ahead on top of one frame) and on (one frame), also when bypass is
// switched on while audio runs, which reports the new latency at once.
TEST(PluginProcessor, ReportedLatencyIsTheMeasuredDelayWithBypassOnAndOff) {
    struct Case {
        int maximumBlock;
        std::vector<int> blocks;
        AudioChannelSet layout;
    };
    const Case cases[] = {{480, {480}, AudioChannelSet::stereo()},
                          {512, {441, 17}, AudioChannelSet::stereo()},
                          {1024, {1024}, AudioChannelSet::stereo()},
                          {960, {333}, AudioChannelSet::mono()}};
    for (const Case& c : cases) {
        for (const int bypass : {0, 1, 2}) {  // 2: switched on half way
            SCOPED_TRACE(::testing::Message() << c.maximumBlock << " bypass " << bypass << " channels "
                                              << c.layout.size());
            Processor p;
            setLayout(p, c.layout);
            prepare(p, 48000.0, c.maximumBlock);
            ASSERT_TRUE(p.isInitialized());
            EXPECT_EQ(p.getLatencySamples(), p.getFrameLength() + kDefaultEngineDelay);
            ASSERT_TRUE(p.setControlValue(QVN_CONTROL_STEREO_BYPASS_ENABLE, bypass == 1 ? 1 : 0));
            const int latency = p.getLatencySamples();
            EXPECT_EQ(latency, p.getFrameLength() + (bypass == 1 ? 0 : kDefaultEngineDelay));
            int latencyAfterSwitch = latency;
            const int channels = c.layout.size();
            const int length = 12 * 1024;
            std::vector<std::vector<float>> signal(static_cast<size_t>(channels),
                                                   std::vector<float>(static_cast<size_t>(length), 0.0f));
            const int clicks[] = {2000, 9000};
            for (auto& ch : signal)
                for (int at : clicks) ch[static_cast<size_t>(at)] = 0.5f;
            std::vector<std::vector<float>> out;
            if (bypass == 2) {
                std::vector<std::vector<float>> first(signal), second(signal);
                for (auto& ch : first) ch.resize(5120);
                for (auto& ch : second) ch.erase(ch.begin(), ch.begin() + 5120);
                out = run(p, first, c.blocks);
                ASSERT_TRUE(p.setControlValue(QVN_CONTROL_STEREO_BYPASS_ENABLE, 1));
                latencyAfterSwitch = p.getLatencySamples();
                EXPECT_EQ(latencyAfterSwitch, p.getFrameLength());
                const auto rest = run(p, second, c.blocks);
                for (size_t ch = 0; ch < out.size(); ++ch)
                    out[ch].insert(out[ch].end(), rest[ch].begin(), rest[ch].end());
            } else {
                out = run(p, signal, c.blocks);
            }
            for (int ch = 0; ch < channels; ++ch) {
                const auto& o = out[static_cast<size_t>(ch)];
                for (int at : clicks) {
                    const auto peak = std::max_element(o.begin() + at, o.begin() + at + 2048,
                                                       [](float a, float b) { return std::fabs(a) < std::fabs(b); });
                    EXPECT_EQ(peak - (o.begin() + at), at < 5120 ? latency : latencyAfterSwitch)
                        << "channel " << ch << " click at " << at;
                    EXPECT_NEAR(*peak, 0.5f, 1e-5f);
                }
            }
        }
    }
}

// With the host's bypass the output is the input delayed by exactly the
// reported latency, so a host that compensates for it keeps bypassed audio in
// time; switching the host's bypass on or off mid-stream (engine bypass on or
// off) joins the two paths without a gap or a jump. Blocks longer than the
// prepared maximum and odd lengths included.
TEST(PluginProcessor, HostBypassDelaysTheInputByTheReportedLatency) {
    struct Case {
        int maximumBlock;
        std::vector<int> blocks;
        AudioChannelSet layout;
        int engineBypass;
        bool hostBypassFirst;   // host bypass during the first half
        bool hostBypassSecond;  // host bypass during the second half
    };
    const Case cases[] = {{480, {480}, AudioChannelSet::stereo(), 0, true, true},
                          {512, {441, 17, 1500}, AudioChannelSet::stereo(), 0, false, true},
                          {1024, {1024, 3000}, AudioChannelSet::stereo(), 1, true, false},
                          {960, {333}, AudioChannelSet::mono(), 0, true, false},
                          {480, {101, 2049}, AudioChannelSet::mono(), 1, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.maximumBlock << " engine bypass " << c.engineBypass << " host bypass "
                                          << c.hostBypassFirst << c.hostBypassSecond << " channels "
                                          << c.layout.size());
        Processor p;
        setLayout(p, c.layout);
        prepare(p, 48000.0, c.maximumBlock);
        ASSERT_TRUE(p.isInitialized());
        ASSERT_TRUE(p.setControlValue(QVN_CONTROL_STEREO_BYPASS_ENABLE, c.engineBypass));
        const int latency = p.getLatencySamples();
        ASSERT_EQ(latency, p.getFrameLength() + (c.engineBypass ? 0 : kDefaultEngineDelay));

        const int channels = c.layout.size();
        const int length = 12 * 1024;
        const int half = 6000;
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
        std::vector<std::vector<float>> signal(static_cast<size_t>(channels),
                                               std::vector<float>(static_cast<size_t>(length)));
        for (auto& ch : signal) {
            for (float& x : ch) x = noise(rng);
            ch[2000] = 0.5f;
            ch[9000] = -0.5f;
        }
        std::vector<std::vector<float>> first(signal), second(signal);
        for (auto& ch : first) ch.resize(half);
        for (auto& ch : second) ch.erase(ch.begin(), ch.begin() + half);
        auto out = run(p, first, c.blocks, c.hostBypassFirst);
        const auto rest = run(p, second, c.blocks, c.hostBypassSecond);
        for (size_t ch = 0; ch < out.size(); ++ch) out[ch].insert(out[ch].end(), rest[ch].begin(), rest[ch].end());

        for (size_t ch = 0; ch < out.size(); ++ch) {
            for (size_t t = 0; t < static_cast<size_t>(latency); ++t) ASSERT_EQ(out[ch][t], 0.0f) << t;
            for (size_t t = 0; t + latency < out[ch].size(); ++t) {
                const size_t at = t + static_cast<size_t>(latency);
                const bool hostBypassed = at < static_cast<size_t>(half) ? c.hostBypassFirst : c.hostBypassSecond;
                // Host-bypassed samples are the input itself; the engine's
                // default path leaves this signal unchanged to rounding.
                if (hostBypassed)
                    ASSERT_EQ(out[ch][at], signal[ch][t]) << "channel " << ch << " sample " << t;
                else
                    ASSERT_NEAR(out[ch][at], signal[ch][t], 1e-5f) << "channel " << ch << " sample " << t;
            }
        }
    }
}

// Without a running engine nothing is reported as latency, and the host's
// bypass passes the input straight through.
TEST(PluginProcessor, HostBypassPassesThroughUndelayedWithoutEngine) {
    Processor p;
    prepare(p, 44100.0, 512);
    ASSERT_FALSE(p.isInitialized());
    ASSERT_EQ(p.getLatencySamples(), 0);
    std::vector<std::vector<float>> signal(2, std::vector<float>(3000));
    for (size_t t = 0; t < signal[0].size(); ++t) {
        signal[0][t] = std::sin(0.01f * static_cast<float>(t));
        signal[1][t] = -signal[0][t];
    }
    EXPECT_EQ(run(p, signal, {512, 77}, true), signal);
}

// Switches that change the engine's delay report the new latency at once,
// whether the editor sets them or the host restores a saved state; a state
// that is not the plug-in's changes nothing; the saved state carries the
// ten kept controls and the position into a new processor.
TEST(PluginProcessor, SwitchesAndRestoredStateReportTheLatency) {
    Processor p;
    prepare(p, 48000.0, 480);
    ASSERT_TRUE(p.isInitialized());
    const int base = p.getLatencySamples();
    ASSERT_EQ(base, 480 + kDefaultEngineDelay);
    ASSERT_TRUE(p.setControlValue(QVN_CONTROL_ANC_ENABLE, 1));
    const int suppressed = p.getLatencySamples();
    EXPECT_GT(suppressed, base);
    ASSERT_EQ(p.getControlValue(QVN_CONTROL_ANC_HIGH), 1);  // the engine's default level
    ASSERT_TRUE(p.setControlValue(QVN_CONTROL_ANC_HIGH, 0));
    const int lowLevel = p.getLatencySamples();
    EXPECT_NE(lowLevel, suppressed);
    ASSERT_TRUE(p.setControlValue(QVN_CONTROL_MIXING_3D_ENABLE, 1));
    ASSERT_TRUE(p.setControlValue(QVN_CONTROL_MASTER_GAIN, 70));
    p.setSpeakerPosition(40, 0, 20);
    const int everything = p.getLatencySamples();
    EXPECT_GT(everything, lowLevel + 480);  // 3D adds a block and the arrival

    juce::MemoryBlock saved;
    p.getStateInformation(saved);
    const char junk[] = "not a state";
    p.setStateInformation(junk, sizeof junk);
    EXPECT_EQ(p.getControlValue(QVN_CONTROL_ANC_ENABLE), 1);
    EXPECT_EQ(p.getLatencySamples(), everything);

    Processor q;
    prepare(q, 48000.0, 480);
    q.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    EXPECT_EQ(q.getLatencySamples(), everything);
    for (const auto control : {QVN_CONTROL_ANC_ENABLE, QVN_CONTROL_ANC_HIGH, QVN_CONTROL_MIXING_3D_ENABLE,
                               QVN_CONTROL_MASTER_GAIN, QVN_CONTROL_AGC_ENABLE})
        EXPECT_EQ(q.getControlValue(control), p.getControlValue(control)) << control;
    EXPECT_EQ(q.getSpeakerPosition().x, 40);
    EXPECT_EQ(q.getSpeakerPosition().z, 20);
    int engineValue = -1;
    ASSERT_EQ(qvn_get_participant_state(q.getEngineHandle(), Processor::room_id, Processor::speaker_id,
                                        QVN_CONTROL_ANC_HIGH, &engineValue),
              QVN_ERROR_NONE);
    EXPECT_EQ(engineValue, 0);
}

// With an effect on, the latency exceeds one frame and the look-ahead by
// far; the host's bypass still gives the input back exactly that much later.
TEST(PluginProcessor, HostBypassFollowsTheLatencyOfTheSwitchedOnEffects) {
    Processor p;
    prepare(p, 48000.0, 480);
    ASSERT_TRUE(p.setControlValue(QVN_CONTROL_ANC_ENABLE, 1));
    const int latency = p.getLatencySamples();
    ASSERT_GT(latency, 480 + kDefaultEngineDelay);
    const auto signal = makeSignal(2, 6000, 3);
    const auto out = run(p, signal, {480, 77, 1024}, true);
    for (size_t ch = 0; ch < 2; ++ch) {
        for (size_t t = 0; t < static_cast<size_t>(latency); ++t) ASSERT_EQ(out[ch][t], 0.0f) << t;
        for (size_t t = 0; t + static_cast<size_t>(latency) < out[ch].size(); ++t)
            ASSERT_EQ(out[ch][t + static_cast<size_t>(latency)], signal[ch][t]) << "channel " << ch << " sample " << t;
    }
}

namespace {

// Right minus left level in dB of what the host hears of a noise that is the
// same in both input channels, measured after the first half second.
double rightOverLeftDb(Processor& p) {
    std::vector<std::vector<float>> signal(2, std::vector<float>(48000));
    std::mt19937 rng(19);
    std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
    for (size_t t = 0; t < signal[0].size(); ++t) signal[0][t] = signal[1][t] = noise(rng);
    const auto out = run(p, signal, {480});
    double energy[2] = {0.0, 0.0};
    for (size_t ch = 0; ch < 2; ++ch)
        for (size_t t = 24000; t < out[ch].size(); ++t) energy[ch] += static_cast<double>(out[ch][t]) * out[ch][t];
    return 10.0 * std::log10((energy[1] + 1e-30) / (energy[0] + 1e-30));
}

}  // namespace

// Whatever the order in which a host restores, prepares and releases, the
// engine that runs holds everything the plug-in stores: the talker stands
// where the plug-in says (heard on the right), and the latency reported is
// that of the engine as set up directly.
TEST(PluginProcessor, EveryHostOrderRunsTheEngineWithTheStoredPosition) {
    constexpr int kX = 60;
    Processor reference;
    prepare(reference, 48000.0, 480);
    ASSERT_TRUE(reference.setControlValue(QVN_CONTROL_MIXING_3D_ENABLE, 1));
    reference.setSpeakerPosition(kX, 0, 0);
    const int latency = reference.getLatencySamples();
    const double balance = rightOverLeftDb(reference);
    ASSERT_GT(balance, 10.0);  // the talker is heard on the right
    juce::MemoryBlock saved;
    reference.getStateInformation(saved);

    struct Case {
        const char* order;
        void (*drive)(Processor&, const juce::MemoryBlock&);
    };
    const Case cases[] = {
        {"state restored before prepare",
         [](Processor& p, const juce::MemoryBlock& s) {
             p.setStateInformation(s.getData(), static_cast<int>(s.getSize()));
             prepare(p, 48000.0, 480);
         }},
        {"prepare, position, release, prepare",
         [](Processor& p, const juce::MemoryBlock&) {
             prepare(p, 48000.0, 480);
             ASSERT_TRUE(p.setControlValue(QVN_CONTROL_MIXING_3D_ENABLE, 1));
             p.setSpeakerPosition(kX, 0, 0);
             p.releaseResources();
             prepare(p, 48000.0, 480);
         }},
        {"position, then prepare twice in a row",
         [](Processor& p, const juce::MemoryBlock&) {
             prepare(p, 48000.0, 480);
             ASSERT_TRUE(p.setControlValue(QVN_CONTROL_MIXING_3D_ENABLE, 1));
             p.setSpeakerPosition(kX, 0, 0);
             prepare(p, 48000.0, 480);
             prepare(p, 48000.0, 480);
         }},
        {"state restored while prepared",
         [](Processor& p, const juce::MemoryBlock& s) {
             prepare(p, 48000.0, 480);
             p.setStateInformation(s.getData(), static_cast<int>(s.getSize()));
         }},
        {"state restored before prepare, released and prepared again",
         [](Processor& p, const juce::MemoryBlock& s) {
             p.setStateInformation(s.getData(), static_cast<int>(s.getSize()));
             prepare(p, 48000.0, 480);
             p.releaseResources();
             prepare(p, 48000.0, 480);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        Processor p;
        c.drive(p, saved);
        ASSERT_TRUE(p.isInitialized());
        EXPECT_EQ(p.getSpeakerPosition().x, kX);
        qvn_position position{};
        qvn_heading heading{};
        ASSERT_EQ(qvn_get_participant_position(p.getEngineHandle(), Processor::room_id, Processor::speaker_id,
                                               &position, &heading),
                  QVN_ERROR_NONE);
        EXPECT_EQ(position.x, kX);
        EXPECT_EQ(position.y, 0);
        EXPECT_EQ(position.z, 0);
        EXPECT_EQ(p.getLatencySamples(), latency);
        EXPECT_NEAR(rightOverLeftDb(p), balance, 0.5);
    }
}
