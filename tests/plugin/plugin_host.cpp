// A small plug-in host built from JUCE's hosting classes, run as a test.
//
//   quorvane_plugin_host <build folder> <wav file> <file in a bundle>...
//
// Each bundle (VST3 or LV2) is copied into a fresh folder outside the build
// tree and loaded from there; once it is loaded, no shared object from the
// build folder may be mapped into the process (the installed bundle must be
// self-contained). The WAV file (48 kHz speech, made stereo with a scaled and
// shifted right channel) is processed in host blocks of 64, 480, 1000 and
// 1024 samples, preparing the same instance again for each size:
//  - as it runs, the output is the input delayed by exactly the latency the
//    plug-in reports (the engine's defaults leave speech unchanged), never
//    silent and never NaN;
//  - with the host's bypass on (VST3), the output is the input delayed by
//    exactly the reported latency, so a latency-compensating host keeps
//    bypassed audio in time.
// Then, through the saved state a host restores (VST3), the engine's switches
// are changed one set at a time while the plug-in runs at engine frames of
// 480 and 1024: the audio comes out delayed by exactly the latency the
// plug-in reports after each change (clicks peak that much later; speech,
// which noise suppression keeps and clicks it removes, correlates best
// with the input at that lag).
// Then an audio thread runs blocks while the message thread releases and
// prepares the plug-in again with changing block sizes, serialised as
// JUCE's own player does (one lock around each call); afterwards the output
// must be the delayed input again. Prints one line per check and exits 1
// when any fails.
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double RATE = 48000.0;
const int BLOCK_SIZES[] = {64, 480, 1000, 1024};

int passes = 0;
int failures = 0;

void check(bool ok, const juce::String& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.toRawUTF8());
    ++(ok ? passes : failures);
}

using Signal = std::vector<std::vector<float>>;  // [channel][sample]

Signal readSpeech(const juce::File& file) {
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (!reader || reader->sampleRate != RATE) return {};
    const int n = static_cast<int>(reader->lengthInSamples);
    juce::AudioBuffer<float> buffer(1, n);
    reader->read(&buffer, 0, n, 0, true, false);
    // Peak at 0.5, so the engine's limiter stays idle; the right channel is
    // the left one at 0.6, 37 samples later, so a swap or a lost channel shows.
    const float peak = buffer.getMagnitude(0, 0, n);
    Signal s(2, std::vector<float>(static_cast<size_t>(n), 0.0f));
    for (int i = 0; i < n; ++i) {
        s[0][static_cast<size_t>(i)] = 0.5f * buffer.getSample(0, i) / peak;
        if (i >= 37) s[1][static_cast<size_t>(i)] = 0.6f * s[0][static_cast<size_t>(i - 37)];
    }
    return s;
}

// Runs the whole signal and `tail` samples of silence through the plug-in in
// blocks of `block`, under the host lock.
Signal run(juce::AudioPluginInstance& plugin, std::mutex& hostLock, const Signal& input, int block, int tail) {
    const int n = static_cast<int>(input[0].size()) + tail;
    Signal out(2, std::vector<float>(static_cast<size_t>(n), 0.0f));
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer(2, block);
    for (int at = 0; at < n; at += block) {
        const int k = std::min(block, n - at);
        buffer.setSize(2, k, false, false, true);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < k; ++i) {
                const size_t t = static_cast<size_t>(at + i);
                buffer.setSample(c, i, t < input[0].size() ? input[static_cast<size_t>(c)][t] : 0.0f);
            }
        {
            std::lock_guard<std::mutex> lock(hostLock);
            plugin.processBlock(buffer, midi);
        }
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < k; ++i) out[static_cast<size_t>(c)][static_cast<size_t>(at + i)] = buffer.getSample(c, i);
    }
    return out;
}

bool allFinite(const Signal& s) {
    for (const auto& channel : s)
        for (float v : channel)
            if (!std::isfinite(v)) return false;
    return true;
}

double rms(const std::vector<float>& x, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to && i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(std::max<size_t>(1, to - from)));
}

// Largest difference between out[t + delay] and in[t] over the input.
double mismatch(const Signal& out, const Signal& in, int delay) {
    double worst = 0;
    for (size_t c = 0; c < 2; ++c)
        for (size_t t = 0; t < in[c].size(); ++t) {
            const size_t u = t + static_cast<size_t>(delay);
            if (u >= out[c].size()) break;
            worst = std::max(worst, static_cast<double>(std::fabs(out[c][u] - in[c][t])));
        }
    return worst;
}

// The delay (0 .. 4096 samples) at which the output best matches the input.
int bestDelay(const Signal& out, const Signal& in) {
    int best = -1;
    double smallest = 1e30;
    for (int d = 0; d <= 4096; ++d) {
        double error = 0;
        for (size_t t = 0; t < in[0].size(); t += 7) {
            const size_t u = t + static_cast<size_t>(d);
            if (u >= out[0].size()) break;
            const double e = out[0][u] - in[0][t];
            error += e * e;
        }
        if (error < smallest) {
            smallest = error;
            best = d;
        }
    }
    return best;
}

// The delay (0 .. 8000 samples) at which the sum of the output channels
// correlates best with the input's first channel: the delay of processed
// audio (suppressed, equalised, rendered in 3D), which no longer matches
// the input sample for sample. Over the first second of the input.
int correlationDelay(const Signal& out, const Signal& in) {
    const size_t n = std::min<size_t>(in[0].size(), 48000);
    int best = -1;
    double largest = -1e30;
    for (int d = 0; d <= 8000; ++d) {
        double sum = 0;
        for (size_t t = 0; t < n; ++t) {
            const size_t u = t + static_cast<size_t>(d);
            if (u >= out[0].size()) break;
            sum += static_cast<double>(in[0][t]) * (out[0][u] + out[1][u]);
        }
        if (sum > largest) {
            largest = sum;
            best = d;
        }
    }
    return best;
}

// Lets the message thread (this one) deliver what the plug-in posted to it,
// such as a changed latency, as a host's event loop would.
void pumpMessages(int milliseconds) {
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

// On the message thread, as VST3 requires.
void prepare(juce::AudioPluginInstance& plugin, std::mutex& hostLock, int block) {
    {
        std::lock_guard<std::mutex> lock(hostLock);
        plugin.prepareToPlay(RATE, block);
    }
    pumpMessages(30);
}

void release(juce::AudioPluginInstance& plugin, std::mutex& hostLock) {
    std::lock_guard<std::mutex> lock(hostLock);
    plugin.releaseResources();
}

// The shared objects mapped into the process from under `folder`, the host
// program itself excepted.
juce::StringArray mappedFrom(const juce::File& folder) {
    juce::StringArray found;
    const juce::String self = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName();
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const juce::String prefix = folder.getFullPathName() + "/";
    while (std::getline(maps, line)) {
        const juce::String text(line);
        const int slash = text.indexOfChar('/');
        if (slash < 0) continue;
        const juce::String path = text.substring(slash).trim();
        if (path.startsWith(prefix) && path != self) found.addIfNotAlreadyThere(path);
    }
    return found;
}

// Speech through the plug-in as it runs, and with the host's bypass.
// The latency is read after the run: an LV2 plug-in reports it through an
// output port that the host reads when the plug-in has run.
void checkBlockSizes(juce::AudioPluginInstance& plugin, std::mutex& hostLock, const Signal& speech,
                     const juce::String& name, bool checkBypass) {
    juce::AudioProcessorParameter* bypass = plugin.getBypassParameter();
    for (int block : BLOCK_SIZES) {
        const juce::String tag = name + ", host blocks of " + juce::String(block);
        if (bypass) bypass->setValue(0.0f);
        prepare(plugin, hostLock, block);
        const Signal out = run(plugin, hostLock, speech, block, 4096 + 2048);
        pumpMessages(10);
        const int latency = plugin.getLatencySamples();
        check(allFinite(out), tag + ": every output sample finite");
        const size_t n = speech[0].size();
        const double in_level = rms(speech[0], 0, n);
        const double out_level = rms(out[0], static_cast<size_t>(latency), n + static_cast<size_t>(latency));
        check(out_level > 0.5 * in_level,
              tag + ": not silent (level " + juce::String(out_level, 4) + " for input " + juce::String(in_level, 4) + ")");
        const int delay = bestDelay(out, speech);
        check(delay == latency, tag + ": output delayed by " + juce::String(delay) + " samples, reported latency " +
                                    juce::String(latency));
        const double error = mismatch(out, speech, latency);
        check(error < 1e-3, tag + ": output is the input delayed by the reported latency (largest difference " +
                                juce::String(error, 6) + ")");

        if (!checkBypass) continue;
        if (bypass == nullptr) {
            check(false, tag + ": the plug-in offers the host no bypass");
            continue;
        }
        bypass->setValue(1.0f);
        prepare(plugin, hostLock, block);
        const Signal passed = run(plugin, hostLock, speech, block, 4096 + 2048);
        const double delayed = mismatch(passed, speech, latency);
        check(delayed < 1e-6, tag + ": bypassed output is the input delayed by the reported latency (largest "
                                    "difference " + juce::String(delayed, 6) + ")");
        const int bypassDelay = bestDelay(passed, speech);
        check(bypassDelay == latency, tag + ": bypassed output delayed by " + juce::String(bypassDelay) +
                                          " samples, reported latency " + juce::String(latency));
        bypass->setValue(0.0f);
    }
}

// The latency once the host has taken in a change from `before`: JUCE's
// VST3 host learns of it through a message, which a busy machine may deliver
// late, so this waits up to two seconds for the value to move.
int latencyAfterChange(juce::AudioPluginInstance& plugin, int before) {
    for (int waited = 0; waited < 2000 && plugin.getLatencySamples() == before; waited += 10) pumpMessages(10);
    pumpMessages(10);
    return plugin.getLatencySamples();
}

// A saved state of the plug-in's own format, wrapped as JUCE's VST3 host
// keeps a plug-in's state, with the given engine switches (every other
// control at its default).
struct Switches {
    const char* name;
    bool clicks;  // measured with clicks, else with speech
    int anc, ancHigh, agc, eq, spatial, bypass;
};

// Clicks of 0.002 on both channels every 12000 samples, the first at 6000.
// Gain control may raise the talker by up to 35 dB, and its compressor
// (threshold -15.5 dBFS, sample by sample) reshapes a click that then
// crosses the threshold, which moves its peak; clicks this small stay
// below it at any gain, so each one measures the delay alone.
Signal makeClicks() {
    Signal s(2, std::vector<float>(48000, 0.0f));
    for (size_t at = 6000; at < s[0].size(); at += 12000) s[0][at] = s[1][at] = 0.002f;
    return s;
}

// The delay of the clicks: where |left| + |right| peaks after each click;
// -1 when the clicks disagree.
int clickDelay(const Signal& out, const Signal& in) {
    int delay = -2;
    for (size_t at = 6000; at < in[0].size(); at += 12000) {
        int best = 0;
        float peak = -1.0f;
        for (int d = 0; d < 8000 && at + static_cast<size_t>(d) < out[0].size(); ++d) {
            const size_t u = at + static_cast<size_t>(d);
            const float v = std::fabs(out[0][u]) + std::fabs(out[1][u]);
            if (v > peak) {
                peak = v;
                best = d;
            }
        }
        delay = delay == -2 || delay == best ? best : -1;
    }
    return delay;
}

juce::MemoryBlock vst3State(const Switches& s) {
    juce::XmlElement state("QUORVANE_DEMO_STATE");
    state.setAttribute("QVN_CONTROL_ANC_ENABLE", s.anc);
    state.setAttribute("QVN_CONTROL_ANC_HIGH", s.ancHigh);
    state.setAttribute("QVN_CONTROL_AGC_ENABLE", s.agc);
    state.setAttribute("QVN_CONTROL_AUTO_EQ_ENABLE", s.eq);
    state.setAttribute("QVN_CONTROL_MIXING_3D_ENABLE", s.spatial);
    state.setAttribute("QVN_CONTROL_STEREO_BYPASS_ENABLE", s.bypass);
    juce::MemoryBlock chunk;
    juce::AudioProcessor::copyXmlToBinary(state, chunk);
    juce::XmlElement wrapped("VST3PluginState");
    wrapped.createNewChildElement("IComponent")->addTextElement(chunk.toBase64Encoding());
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(wrapped, block);
    return block;
}

// Each switch that changes the engine's delay, alone and together, changed
// while the plug-in runs (as the editor or a restored state does): the
// measured delay of speech is the latency reported after the change.
void checkSwitches(juce::AudioPluginInstance& plugin, std::mutex& hostLock, const Signal& speech,
                   const juce::String& name) {
    const Switches sets[] = {
        {"noise suppression (low)", false, 1, 0, 0, 0, 0, 0},
        {"noise suppression (high)", false, 1, 1, 0, 0, 0, 0},
        {"gain control", true, 0, 0, 1, 0, 0, 0},
        {"equaliser", true, 0, 0, 0, 1, 0, 0},
        {"3D", true, 0, 0, 0, 0, 1, 0},
        {"suppression (high), gain control, equaliser", false, 1, 1, 1, 1, 0, 0},
        {"gain control, equaliser, 3D", true, 0, 0, 1, 1, 1, 0},
        {"bypass over every effect and 3D", true, 1, 1, 1, 1, 1, 1},
        {"defaults", true, 0, 0, 0, 0, 0, 0},
    };
    const Signal clicks = makeClicks();
    int latency = plugin.getLatencySamples();
    for (int block : {480, 1024}) {
        prepare(plugin, hostLock, block);
        const int defaultLatency = latency = latencyAfterChange(plugin, latency);
        for (const Switches& s : sets) {
            const juce::String tag = name + ", engine frames of " + juce::String(block) + ", " + s.name;
            const juce::MemoryBlock state = vst3State(s);
            plugin.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
            // Each set's delay differs from the one before.
            latency = latencyAfterChange(plugin, latency);
            // Every set but the defaults changes the delay, so an unchanged
            // latency means the switches did not arrive or were not reported.
            if (std::string(s.name) != "defaults")
                check(latency != defaultLatency, tag + ": the latency changed from " + juce::String(defaultLatency) +
                                                     " to " + juce::String(latency));
            const Signal& input = s.clicks ? clicks : speech;
            const Signal out = run(plugin, hostLock, input, block, 8192 + 2048);
            check(allFinite(out), tag + ": every output sample finite");
            const int delay = s.clicks ? clickDelay(out, input) : correlationDelay(out, input);
            check(delay == latency, tag + ": output delayed by " + juce::String(delay) + " samples, reported latency " +
                                        juce::String(latency));
        }
    }
}

// Audio keeps running on one thread while another releases and prepares
// the plug-in with changing block sizes.
void checkPrepareWhileRunning(juce::AudioPluginInstance& plugin, std::mutex& hostLock, const Signal& speech,
                              const juce::String& name) {
    prepare(plugin, hostLock, 1024);
    std::atomic<bool> stop{false};
    std::atomic<bool> nonFinite{false};
    std::atomic<long> blocks{0};
    std::thread audio([&] {
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> buffer(2, 64);
        size_t at = 0;
        while (!stop) {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i) buffer.setSample(c, i, speech[static_cast<size_t>(c)][(at + static_cast<size_t>(i)) % speech[0].size()]);
            {
                std::lock_guard<std::mutex> lock(hostLock);
                plugin.processBlock(buffer, midi);
            }
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i)
                    if (!std::isfinite(buffer.getSample(c, i))) nonFinite = true;
            at += 64;
            ++blocks;
        }
    });
    const int sizes[] = {1024, 64, 480, 1000, 512, 960, 200};
    for (int round = 0; round < 14; ++round) {
        pumpMessages(15);
        if (round % 3 == 2) release(plugin, hostLock);
        pumpMessages(5);
        prepare(plugin, hostLock, sizes[round % 7]);
    }
    stop = true;
    audio.join();
    check(!nonFinite, name + ": audio stayed finite while another thread prepared and released (" +
                          juce::String(blocks.load()) + " blocks)");

    prepare(plugin, hostLock, 480);
    const Signal out = run(plugin, hostLock, speech, 480, 4096 + 2048);
    pumpMessages(10);
    const int latency = plugin.getLatencySamples();
    check(mismatch(out, speech, latency) < 1e-3, name + ": after that, the output is the input delayed by the latency " +
                                                     juce::String(latency) + " again");
}

void hostOne(juce::AudioPluginFormat& format, const juce::String& identifier, const juce::File& buildFolder,
             const Signal& speech, bool checkBypass) {
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, identifier);
    check(types.size() == 1, format.getName() + ": one plug-in found in " + identifier);
    if (types.isEmpty()) return;
    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> plugin =
        format.createInstanceFromDescription(*types[0], RATE, 1024, error);
    check(plugin != nullptr, format.getName() + ": instance created " + error);
    if (!plugin) return;
    const juce::String name = format.getName() + " " + plugin->getName();

    const juce::StringArray fromBuild = mappedFrom(buildFolder);
    check(fromBuild.isEmpty(), name + ": nothing loaded from the build folder " + fromBuild.joinIntoString(", "));

    juce::AudioProcessor::BusesLayout stereo;
    stereo.inputBuses.add(juce::AudioChannelSet::stereo());
    stereo.outputBuses.add(juce::AudioChannelSet::stereo());
    check(plugin->setBusesLayout(stereo), name + ": stereo in and out");

    std::mutex hostLock;
    checkBlockSizes(*plugin, hostLock, speech, name, checkBypass);
    // The switches reach the plug-in through the state a VST3 host restores;
    // JUCE 7.0.5's LV2 host restores none.
    if (checkBypass) checkSwitches(*plugin, hostLock, speech, name);
    checkPrepareWhileRunning(*plugin, hostLock, speech, name);
    release(*plugin, hostLock);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: quorvane_plugin_host <build folder> <wav file> <bundle>...\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::File buildFolder(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]));
    const Signal speech = readSpeech(juce::File::getCurrentWorkingDirectory().getChildFile(argv[2]));
    if (speech.empty()) {
        std::fprintf(stderr, "cannot read %s as 48 kHz audio\n", argv[2]);
        return 2;
    }

    // The install folder: outside the build tree, removed at the end.
    const juce::TemporaryFile installFolder("quorvane-plugins");
    const juce::File install = installFolder.getFile();
    install.createDirectory();
    if (install.getFullPathName().startsWith(buildFolder.getFullPathName())) {
        std::fprintf(stderr, "the install folder lies inside the build folder\n");
        return 2;
    }

    for (int i = 3; i < argc; ++i) {
        // A bundle is named by any file inside it.
        juce::File bundle = juce::File::getCurrentWorkingDirectory().getChildFile(argv[i]);
        while (bundle.getFileExtension() != ".vst3" && bundle.getFileExtension() != ".lv2" &&
               bundle.getParentDirectory() != bundle)
            bundle = bundle.getParentDirectory();
        const bool isVst3 = bundle.getFileExtension() == ".vst3";
        const juce::File folder = install.getChildFile(isVst3 ? "vst3" : "lv2");
        folder.createDirectory();
        const juce::File installed = folder.getChildFile(bundle.getFileName());
        check(bundle.copyDirectoryTo(installed), "bundle copied to " + installed.getFullPathName());
        if (isVst3) {
            juce::VST3PluginFormat vst3;
            hostOne(vst3, installed.getFullPathName(), buildFolder, speech, true);
        } else {
            juce::LV2PluginFormat lv2;
            // The search also lists plug-ins installed on the machine.
            juce::StringArray uris;
            for (const juce::String& uri :
                 lv2.searchPathsForPlugins(juce::FileSearchPath(folder.getFullPathName()), true))
                if (uri.containsIgnoreCase("quorvane")) uris.add(uri);
            check(uris.size() == 1, "LV2: one Quorvane plug-in in " + folder.getFullPathName() + " " +
                                        uris.joinIntoString(" "));
            // JUCE 7.0.5's LV2 host does not pass its bypass to the plug-in's
            // enable port, so bypass is checked through VST3 only.
            if (uris.size() == 1) hostOne(lv2, uris[0], buildFolder, speech, false);
        }
    }
    install.deleteRecursively();
    std::printf("%d passed, %d failed\n", passes, failures);
    return failures == 0 ? 0 : 1;
}
