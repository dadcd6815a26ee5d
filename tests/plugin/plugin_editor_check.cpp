// The demo plug-in's editor, look and feel and logo resource, headless: the
// editor is built without a window, its controls are driven as a user would
// (clicks, slider moves), the engine calls it causes are recorded through an
// event manager on the processor's library instance, and drawings are
// rendered into images and checked pixel by pixel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/logo/BinaryData.h"
#include "engine/quorvane.h"
#include "plugin/CustomLookAndFeel.h"
#include "plugin/PluginEditor.h"
#include "plugin/PluginProcessor.h"

namespace juce {
// JUCE's Linux message loop step (as its own plug-in wrappers use it):
// dispatches one pending message, or returns false when none is pending.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace {

using Processor = Quorvane_Demo_PluginAudioProcessor;
using Editor = Quorvane_Demo_PluginAudioProcessorEditor;

// The whole program runs with JUCE's GUI set up on the test thread, which
// thereby is the message thread.
class JuceGui : public ::testing::Environment {
public:
    void SetUp() override { gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { gui.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};
[[maybe_unused]] ::testing::Environment* const juceGui = ::testing::AddGlobalTestEnvironment(new JuceGui);

// Runs every message already posted (asynchronous slider reports, clicks).
void dispatchPending() {
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
}

// ---- Engine calls, as the library's event manager reports them ----

struct Call {
    std::string what;  // "state" (all participants) or "position"
    int control = 0, value = 0;
    qvn_position position{};
    qvn_heading heading{};
};
std::vector<Call> recorded;

void onAllStates(int, qvn_audio_control control, int value) {
    recorded.push_back({"state", control, value, {}, {}});
}
void onPosition(int, int participant, qvn_position position, qvn_heading heading) {
    if (participant == Processor::speaker_id) recorded.push_back({"position", 0, 0, position, heading});
}

qvn_event_manager_t recorder = [] {
    qvn_event_manager_t m{};
    m.set_all_participants_state = onAllStates;
    m.set_participant_position = onPosition;
    return m;
}();

// A processor prepared at 48 kHz whose engine calls land in `recorded`.
void prepareRecorded(Processor& p) {
    p.setRateAndBufferSizeDetails(48000.0, 480);
    p.prepareToPlay(48000.0, 480);
    ASSERT_TRUE(p.isInitialized());
    std::lock_guard<std::mutex> lock(p.getEngineLock());
    ASSERT_EQ(qvn_add_event_manager(p.getEngineHandle(), &recorder), QVN_ERROR_NONE);
    recorded.clear();
}

template <typename T>
T& child(Editor& editor, const char* id) {
    auto* c = dynamic_cast<T*>(editor.findChildWithID(id));
    EXPECT_NE(c, nullptr) << id;
    if (c == nullptr) throw std::runtime_error(std::string("no component ") + id);
    return *c;
}

// The toggles in the editor's order, with the control each drives.
const char* const kToggleIds[] = {"ancToggle", "agcToggle",         "aeqToggle",   "spatialToggle",
                                  "ctxToggle", "attenuationToggle", "bypassToggle"};
const qvn_audio_control kToggleControls[] = {
    QVN_CONTROL_ANC_ENABLE,       QVN_CONTROL_AGC_ENABLE, QVN_CONTROL_AUTO_EQ_ENABLE,
    QVN_CONTROL_MIXING_3D_ENABLE, QVN_CONTROL_DEVICE,     QVN_CONTROL_MIXING_3D_ATTENUATION,
    QVN_CONTROL_STEREO_BYPASS_ENABLE,
};

int listenerState(Processor& p, qvn_audio_control control) {
    std::lock_guard<std::mutex> lock(p.getEngineLock());
    int value = -1;
    EXPECT_EQ(qvn_get_participant_state(p.getEngineHandle(), Processor::room_id, Processor::listener_id,
                                        control, &value),
              QVN_ERROR_NONE);
    return value;
}

bool isWhite(juce::Colour c) { return c.getRed() > 240 && c.getGreen() > 240 && c.getBlue() > 240; }

}  // namespace

// ---------------------------------------------------------------------------
// Editor

TEST(PluginEditor, FreshProcessorOpensWithStoredDefaultsAndCallsNothing) {
    Processor p;
    ASSERT_TRUE(p.hasEditor());
    std::unique_ptr<juce::AudioProcessorEditor> created(p.createEditor());
    auto* editor = dynamic_cast<Editor*>(created.get());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->getWidth(), 400);
    EXPECT_EQ(editor->getHeight(), 450);

    for (const char* id : kToggleIds)
        EXPECT_FALSE(child<juce::ToggleButton>(*editor, id).getToggleState()) << id;

    struct SliderCase {
        const char* id;
        double value, min, max;
        juce::Slider::SliderStyle style;
    };
    const SliderCase sliders[] = {
        {"xSlider", 0, -75, 75, juce::Slider::LinearVertical},
        {"ySlider", 0, -75, 75, juce::Slider::LinearVertical},
        {"zSlider", 0, -75, 75, juce::Slider::LinearVertical},
        {"halfSpanSlider", 1, 1, 45, juce::Slider::LinearHorizontal},
        {"masterGainSlider", 100, 0, 100, juce::Slider::LinearVertical},
    };
    for (const auto& s : sliders) {
        auto& slider = child<juce::Slider>(*editor, s.id);
        EXPECT_EQ(slider.getValue(), s.value) << s.id;
        EXPECT_EQ(slider.getMinimum(), s.min) << s.id;
        EXPECT_EQ(slider.getMaximum(), s.max) << s.id;
        EXPECT_EQ(slider.getSliderStyle(), s.style) << s.id;
        EXPECT_EQ(slider.getTextBoxPosition(), juce::Slider::NoTextBox) << s.id;
    }
    // No engine runs before the host prepares the processor, and the status
    // line says so.
    EXPECT_EQ(child<juce::Label>(*editor, "statusLabel").getText(),
              Quorvane_Demo_PluginAudioProcessor::kNotStartedStatus);

    // The master gain's asynchronous report arrives with nothing to send to.
    dispatchPending();
    EXPECT_FALSE(p.isInitialized());
    EXPECT_EQ(p.getControlValue(QVN_CONTROL_MASTER_GAIN), 100);
    EXPECT_EQ(p.getControlValue(QVN_CONTROL_HALF_SPAN_ANGLE), 1);
}

TEST(PluginEditor, PlacesEveryComponent) {
    Processor p;
    Editor editor(p);
    struct Place {
        const char* id;
        int x, y, w, h;
    };
    const Place places[] = {
        {"statusLabel", 0, 430, 400, 20},       {"bypassPanel", 312, 32, 86, 396},
        {"bypassToggle", 315, 35, 80, 40},      {"masterGainSlider", 340, 80, 30, 310},
        {"masterGainLabel", 310, 390, 90, 40},  {"ancPanel", 2, 32, 99, 46},
        {"agcPanel", 105, 32, 99, 46},          {"aeqPanel", 208, 32, 100, 46},
        {"ancToggle", 15, 45, 73, 20},          {"agcToggle", 118, 45, 73, 20},
        {"aeqToggle", 221, 45, 74, 20},         {"spatialPanel", 2, 82, 306, 276},
        {"spatialToggle", 15, 95, 125, 20},     {"attenuationToggle", 170, 95, 125, 20},
        {"xSlider", 35, 130, 33, 200},          {"ySlider", 138, 130, 33, 200},
        {"zSlider", 241, 130, 34, 200},         {"xLabel", 0, 330, 103, 30},
        {"yLabel", 103, 330, 103, 30},          {"zLabel", 206, 330, 104, 30},
        {"ctxPanel", 2, 362, 306, 66},          {"ctxToggle", 15, 375, 70, 40},
        {"halfSpanSlider", 100, 360, 210, 40},  {"halfSpanLabel", 100, 400, 210, 20},
    };
    for (const auto& place : places) {
        auto* c = editor.findChildWithID(place.id);
        ASSERT_NE(c, nullptr) << place.id;
        EXPECT_EQ(c->getBounds(), juce::Rectangle<int>(place.x, place.y, place.w, place.h)) << place.id;
    }
}

TEST(PluginEditor, OpeningOnARunningEngineResendsOnlyTheMasterGain) {
    Processor p;
    prepareRecorded(p);
    {
        Editor editor(p);
        dispatchPending();
    }
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].what, "state");
    EXPECT_EQ(recorded[0].control, QVN_CONTROL_MASTER_GAIN);
    EXPECT_EQ(recorded[0].value, 100);

    // An editor closed before its reports arrive sends nothing afterwards.
    recorded.clear();
    { Editor closedAtOnce(p); }
    dispatchPending();
    EXPECT_TRUE(recorded.empty());
    p.releaseResources();
}

TEST(PluginEditor, EveryToggleClickSendsAllSevenStatesInOrder) {
    Processor p;
    prepareRecorded(p);
    Editor editor(p);
    dispatchPending();

    // Switch the toggles on one by one; each click reports all seven, the
    // ones clicked so far on. CTX drives the device: 2 on, 1 off.
    for (size_t clicked = 0; clicked < std::size(kToggleIds); ++clicked) {
        recorded.clear();
        child<juce::ToggleButton>(editor, kToggleIds[clicked]).triggerClick();
        dispatchPending();
        ASSERT_EQ(recorded.size(), 7u) << kToggleIds[clicked];
        for (size_t i = 0; i < 7; ++i) {
            const int on = i <= clicked ? 1 : 0;
            const int expected = kToggleControls[i] == QVN_CONTROL_DEVICE ? on + 1 : on;
            EXPECT_EQ(recorded[i].control, kToggleControls[i]) << "click " << clicked << " call " << i;
            EXPECT_EQ(recorded[i].value, expected) << "click " << clicked << " call " << i;
            EXPECT_EQ(p.getControlValue(kToggleControls[i]), expected);
        }
    }
    EXPECT_EQ(listenerState(p, QVN_CONTROL_DEVICE), QVN_DEVICE_SPEAKER);

    recorded.clear();
    child<juce::ToggleButton>(editor, "ctxToggle").triggerClick();
    dispatchPending();
    ASSERT_EQ(recorded.size(), 7u);
    EXPECT_EQ(recorded[4].control, QVN_CONTROL_DEVICE);
    EXPECT_EQ(recorded[4].value, QVN_DEVICE_HEADPHONE);
    EXPECT_EQ(listenerState(p, QVN_CONTROL_DEVICE), QVN_DEVICE_HEADPHONE);
    p.releaseResources();
}

TEST(PluginEditor, SlidersSendTheirControlOrTheWholePosition) {
    Processor p;
    prepareRecorded(p);
    Editor editor(p);
    dispatchPending();
    recorded.clear();

    child<juce::Slider>(editor, "ySlider").setValue(40.0, juce::sendNotificationSync);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].what, "position");
    EXPECT_EQ(recorded[0].position.x, 0);
    EXPECT_EQ(recorded[0].position.y, 40);
    EXPECT_EQ(recorded[0].position.z, 0);
    EXPECT_EQ(recorded[0].heading.azimuth, 0);
    EXPECT_EQ(recorded[0].heading.elevation, 0);
    const qvn_position stored = p.getSpeakerPosition();
    EXPECT_EQ(stored.x, 0);
    EXPECT_EQ(stored.y, 40);
    EXPECT_EQ(stored.z, 0);

    struct Case {
        const char* id;
        double moveTo;
        qvn_audio_control control;
    };
    const Case cases[] = {
        {"halfSpanSlider", 30, QVN_CONTROL_HALF_SPAN_ANGLE},
        {"masterGainSlider", 55, QVN_CONTROL_MASTER_GAIN},
    };
    for (const auto& c : cases) {
        recorded.clear();
        child<juce::Slider>(editor, c.id).setValue(c.moveTo, juce::sendNotificationSync);
        ASSERT_EQ(recorded.size(), 1u) << c.id;
        EXPECT_EQ(recorded[0].control, c.control) << c.id;
        EXPECT_EQ(recorded[0].value, static_cast<int>(c.moveTo)) << c.id;
        EXPECT_EQ(p.getControlValue(c.control), static_cast<int>(c.moveTo)) << c.id;
        EXPECT_EQ(listenerState(p, c.control), static_cast<int>(c.moveTo)) << c.id;
    }
    p.releaseResources();
}

// Before the host prepares the processor nothing reaches an engine, but
// every choice is kept: a new editor shows it and the engine set-up that
// follows starts from it.
TEST(PluginEditor, ChoicesMadeBeforeTheEngineRunsAreKeptAndApplied) {
    Processor p;
    {
        Editor editor(p);
        dispatchPending();
        child<juce::Slider>(editor, "xSlider").setValue(-20.0, juce::sendNotificationSync);
        child<juce::ToggleButton>(editor, "ctxToggle").triggerClick();
        child<juce::ToggleButton>(editor, "agcToggle").triggerClick();
        dispatchPending();
        child<juce::Slider>(editor, "masterGainSlider").setValue(70.0, juce::sendNotificationSync);
    }
    const qvn_position stored = p.getSpeakerPosition();
    EXPECT_EQ(stored.x, -20);
    EXPECT_EQ(p.getControlValue(QVN_CONTROL_DEVICE), QVN_DEVICE_SPEAKER);
    EXPECT_EQ(p.getControlValue(QVN_CONTROL_AGC_ENABLE), 1);
    EXPECT_EQ(p.getControlValue(QVN_CONTROL_MASTER_GAIN), 70);

    {
        Editor again(p);
        EXPECT_EQ(child<juce::Slider>(again, "xSlider").getValue(), -20.0);
        EXPECT_EQ(child<juce::Slider>(again, "masterGainSlider").getValue(), 70.0);
        EXPECT_TRUE(child<juce::ToggleButton>(again, "ctxToggle").getToggleState());
        EXPECT_TRUE(child<juce::ToggleButton>(again, "agcToggle").getToggleState());
        EXPECT_FALSE(child<juce::ToggleButton>(again, "ancToggle").getToggleState());
        dispatchPending();
    }

    p.setRateAndBufferSizeDetails(48000.0, 480);
    p.prepareToPlay(48000.0, 480);
    ASSERT_TRUE(p.isInitialized());
    EXPECT_EQ(listenerState(p, QVN_CONTROL_DEVICE), QVN_DEVICE_SPEAKER);
    EXPECT_EQ(listenerState(p, QVN_CONTROL_MASTER_GAIN), 70);
    p.releaseResources();
}

TEST(PluginEditor, PaintsBackgroundPanelsLogoAndTheCurrentStatus) {
    Processor p;
    Editor editor(p);
    // The host refuses 44.1 kHz after the editor opened: the next paint
    // shows why.
    p.setRateAndBufferSizeDetails(44100.0, 512);
    p.prepareToPlay(44100.0, 512);
    const juce::Image shot = editor.createComponentSnapshot(editor.getLocalBounds());
    EXPECT_EQ(child<juce::Label>(editor, "statusLabel").getText(),
              "Sorry, only 48kHz is supported. Please change the project sample rate.");

    const juce::Colour background = editor.getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId);
    EXPECT_EQ(shot.getPixelAt(100, 15), background);  // top strip, left of the logo
    EXPECT_EQ(shot.getPixelAt(20, 200), juce::Colour(0xFF555555));  // spatial panel beside the x slider

    // The logo is white and lies within (290, -3, 100, 35), scaled to fit:
    // some of its pixels are white, none outside its box in the strip.
    int whiteInLogo = 0, whiteElsewhere = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 400; ++x) {
            if (!isWhite(shot.getPixelAt(x, y))) continue;
            (x >= 290 && x < 390 && y < 32 ? whiteInLogo : whiteElsewhere)++;
        }
    EXPECT_GT(whiteInLogo, 50);
    EXPECT_EQ(whiteElsewhere, 0);

    if (const char* dir = std::getenv("QVN_PLUGIN_SNAPSHOT_DIR")) {
        juce::FileOutputStream out(juce::File(dir).getChildFile("editor.png"));
        juce::PNGImageFormat().writeImageToStream(shot, out);
    }
}

// ---------------------------------------------------------------------------
// Look and feel

TEST(CustomLookAndFeel, ReportsOneThumbSizeForEverySlider) {
    CustomLookAndFeel lf;
    juce::Slider vertical(juce::Slider::LinearVertical, juce::Slider::NoTextBox);
    juce::Slider horizontal(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
    EXPECT_EQ(lf.getSliderThumbRadius(vertical), 0);
    lf.thumbRadius = 20;
    EXPECT_EQ(lf.getSliderThumbRadius(vertical), 20);
    EXPECT_EQ(lf.getSliderThumbRadius(horizontal), 20);

    Processor p;
    Editor editor(p);
    auto& gain = child<juce::Slider>(editor, "masterGainSlider");
    EXPECT_EQ(gain.getLookAndFeel().getSliderThumbRadius(gain), 20);
}

// The slider area (0, 20, 33, 160) drawn on black: white ticks only for the
// vertical style, a 20-pixel lime thumb unless the style is a bar.
TEST(CustomLookAndFeel, DrawsTicksOnVerticalSlidersAndThumbsOutsideBars) {
    CustomLookAndFeel lf;
    lf.thumbRadius = 20;
    struct Case {
        juce::Slider::SliderStyle style;
        bool ticks, thumb;
    };
    const Case cases[] = {
        {juce::Slider::LinearVertical, true, true},
        {juce::Slider::LinearHorizontal, false, true},
        {juce::Slider::LinearBar, false, false},
        {juce::Slider::LinearBarVertical, false, false},
    };
    const juce::Colour lime(0xFF32CD32);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.style));
        juce::Slider slider(c.style, juce::Slider::NoTextBox);
        slider.setColour(juce::Slider::thumbColourId, lime);
        const bool vertical = c.style == juce::Slider::LinearVertical || c.style == juce::Slider::LinearBarVertical;
        // Thumb half way along the track.
        const float pos = vertical ? 100.0f : 16.0f;
        juce::Image image(juce::Image::RGB, 60, 200, true);
        {
            juce::Graphics g(image);
            g.fillAll(juce::Colours::black);
            lf.drawLinearSlider(g, 0, 20, 33, 160, pos, 0.0f, 0.0f, c.style, slider);
        }
        int white = 0;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 60; ++x) white += isWhite(image.getPixelAt(x, y)) ? 1 : 0;

        if (c.ticks) {
            // Major ticks 3 px thick at 20, 100 and 180 from x 0 to 5; minor
            // ones 1.5 px thick at 20 + k * 40 / 3 from x 3 to 5.
            for (const int y : {20, 99, 100, 179})
                EXPECT_TRUE(isWhite(image.getPixelAt(2, y))) << "major at " << y;
            for (const int y : {33, 46, 126, 166})  // k = 1, 2, 8, 11
                EXPECT_TRUE(isWhite(image.getPixelAt(4, y))) << "minor at " << y;
            EXPECT_FALSE(isWhite(image.getPixelAt(1, 33))) << "minor ticks start at x 3";
            for (const int y : {27, 40, 93, 107})
                EXPECT_FALSE(isWhite(image.getPixelAt(4, y))) << "between ticks at " << y;
        } else {
            EXPECT_EQ(white, 0);
        }

        if (c.thumb) {
            const int cx = 16, cy = 100;  // the thumb point, for either orientation
            const int along = vertical ? 0 : 1;  // axis the 20-pixel diameter is measured on
            EXPECT_EQ(image.getPixelAt(cx, cy), lime);
            EXPECT_EQ(image.getPixelAt(cx + 8 * along, cy + 8 * (1 - along)), lime);
            EXPECT_NE(image.getPixelAt(cx + 12 * along, cy + 12 * (1 - along)), lime);
            EXPECT_NE(image.getPixelAt(cx - 12 * along, cy - 12 * (1 - along)), lime);
        } else {
            EXPECT_NE(image.getPixelAt(16, 100), lime);
        }
    }
}

// ---------------------------------------------------------------------------
// Logo resource

TEST(PluginLogo, LooksUpOnlyItsExactName) {
    struct Case {
        const char* name;
        bool found;
    };
    const Case cases[] = {
        {"Quorvane_1250_x_436_White_Text_png", true},
        {"Quorvane_1250_x_436_White_Text.png", false},  // the file name is not the resource name
        {"quorvane_1250_x_436_white_text_png", false},
        {"", false},
        {nullptr, false},
        // Same 31-multiplier string hash as the real name ("Qu" -> "RV").
        {"RVorvane_1250_x_436_White_Text_png", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        int size = -1;
        const char* data = BinaryData::getNamedResource(c.name, size);
        if (c.found) {
            EXPECT_EQ(data, BinaryData::Quorvane_1250_x_436_White_Text_png);
            EXPECT_EQ(size, BinaryData::Quorvane_1250_x_436_White_Text_pngSize);
            EXPECT_STREQ(BinaryData::getNamedResourceOriginalFilename(c.name), "Quorvane_1250_x_436_White_Text.png");
        } else {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(size, 0);
            EXPECT_EQ(BinaryData::getNamedResourceOriginalFilename(c.name), nullptr);
        }
    }
}

TEST(PluginLogo, IsA1250By436PngWithAlphaAndWhiteText) {
    const char* data = BinaryData::Quorvane_1250_x_436_White_Text_png;
    const int size = BinaryData::Quorvane_1250_x_436_White_Text_pngSize;
    ASSERT_GT(size, 1000);
    ASSERT_EQ(std::memcmp(data, "\x89PNG\r\n\x1a\n", 8), 0);
    // IHDR: width, height, 16 bits per channel, colour type 6 (RGBA).
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    EXPECT_EQ(std::memcmp(data + 12, "IHDR", 4), 0);
    EXPECT_EQ((bytes[16] << 24) | (bytes[17] << 16) | (bytes[18] << 8) | bytes[19], 1250);
    EXPECT_EQ((bytes[20] << 24) | (bytes[21] << 16) | (bytes[22] << 8) | bytes[23], 436);
    EXPECT_EQ(bytes[24], 16);
    EXPECT_EQ(bytes[25], 6);

    const juce::Image logo = juce::ImageFileFormat::loadFrom(data, static_cast<size_t>(size));
    ASSERT_TRUE(logo.isValid());
    EXPECT_EQ(logo.getWidth(), 1250);
    EXPECT_EQ(logo.getHeight(), 436);
    EXPECT_TRUE(logo.hasAlphaChannel());
    EXPECT_EQ(logo.getPixelAt(0, 0).getAlpha(), 0);
    EXPECT_EQ(logo.getPixelAt(1249, 435).getAlpha(), 0);
    int opaqueWhite = 0;
    for (int y = 0; y < logo.getHeight(); y += 2)
        for (int x = 0; x < logo.getWidth(); x += 2) {
            const juce::Colour c = logo.getPixelAt(x, y);
            opaqueWhite += c.getAlpha() == 255 && isWhite(c) ? 1 : 0;
        }
    EXPECT_GT(opaqueWhite, 5000);
}
