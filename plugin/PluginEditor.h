// The demo plug-in's window, 400 by 450 pixels.
//
// Switches the engine's effects for every participant of the processor's
// room (ANC, AGC, AEQ, Spatial, CTX, Attenuation, Bypass), sets the
// half-span angle and the master gain, moves the participant "speaker"
// relative to the listener, shows the processor's status text and draws the
// logo. It keeps no engine state: the controls start from the processor's
// stored values, and every change goes to the processor, which stores it and
// passes it to the engine while its set-up stands (under the processor's
// engine lock, so never during a set-up or tear-down).
//
// Message thread only: construction, painting, the listener callbacks and
// destruction.
#ifndef QUORVANE_PLUGIN_EDITOR_H
#define QUORVANE_PLUGIN_EDITOR_H

#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/CustomLookAndFeel.h"
#include "plugin/PluginProcessor.h"

class Quorvane_Demo_PluginAudioProcessorEditor : public juce::AudioProcessorEditor,
                                                 public juce::Button::Listener,
                                                 public juce::Slider::Listener {
public:
    static constexpr int kWidth = 400;   // pixels
    static constexpr int kHeight = 450;  // pixels
    static constexpr int kTooltipDelayMs = 800;

    // Builds every control from the processor's stored values. The sliders
    // whose stored value differs from their starting point report it once,
    // asynchronously, after construction (the processor then receives the
    // same value again).
    explicit Quorvane_Demo_PluginAudioProcessorEditor(Quorvane_Demo_PluginAudioProcessor& processor);
    // Detaches the look and feel before any component goes.
    ~Quorvane_Demo_PluginAudioProcessorEditor() override;

    // Window background, the logo at the right end of the top strip, and the
    // processor's current status text.
    void paint(juce::Graphics& g) override;
    void resized() override;

    // Any toggle click applies all seven toggle states, in the order ANC,
    // AGC, AEQ, Spatial, CTX (device 2 on, 1 off), Attenuation, Bypass.
    void buttonClicked(juce::Button* button) override;
    // Half-span and master gain send their own control; any position slider
    // sends all three coordinates with heading (0, 0).
    void sliderValueChanged(juce::Slider* slider) override;

private:
    juce::Image logo;  // the image cache's decoded logo, held while the editor lives
    juce::TooltipWindow tooltipWindow{nullptr, kTooltipDelayMs};
    CustomLookAndFeel customLookAndFeel;

    juce::DrawableRectangle ancPanel, agcPanel, aeqPanel, spatialPanel, ctxPanel, bypassPanel;
    std::vector<juce::DrawableRectangle*> panels{&ancPanel, &agcPanel, &aeqPanel,
                                                 &spatialPanel, &ctxPanel, &bypassPanel};

    juce::ToggleButton ancToggle, agcToggle, aeqToggle, spatialToggle, ctxToggle, attenuationToggle,
        bypassToggle;
    std::vector<juce::ToggleButton*> toggles{&ancToggle, &agcToggle, &aeqToggle, &spatialToggle,
                                             &ctxToggle, &attenuationToggle, &bypassToggle};
    // Parallel to toggles.
    std::vector<std::string> toggleTexts{"ANC", "AGC", "AEQ", "Spatial", "CTX", "Attenuation", "Bypass"};
    std::vector<std::string> toggleTooltips{
        "Enable AI Noise Cancellation",
        "Enable Automatic Gain Control",
        "Enable Automatic Equalization",
        "Enable 3D Spatial Audio",
        "Enable Cross-Talk Cancellation",
        "Attenuate spatial as it gets further from (0, 0, 0)",
        "Bypass All Effects",
    };
    // The engine control each toggle drives, parallel to toggles.
    std::vector<qvn_audio_control> toggleControls{
        QVN_CONTROL_ANC_ENABLE,       QVN_CONTROL_AGC_ENABLE, QVN_CONTROL_AUTO_EQ_ENABLE,
        QVN_CONTROL_MIXING_3D_ENABLE, QVN_CONTROL_DEVICE,     QVN_CONTROL_MIXING_3D_ATTENUATION,
        QVN_CONTROL_STEREO_BYPASS_ENABLE,
    };

    juce::Slider xSlider, ySlider, zSlider, halfSpanSlider, masterGainSlider;
    std::vector<juce::Slider*> sliders{&xSlider, &ySlider, &zSlider, &halfSpanSlider, &masterGainSlider};

    juce::Label xLabel, yLabel, zLabel, halfSpanLabel, masterGainLabel;
    std::vector<juce::Label*> labels{&xLabel, &yLabel, &zLabel, &halfSpanLabel, &masterGainLabel};
    // Parallel to labels.
    std::vector<std::string> labelTexts{"X pos", "Y pos", "Z pos", "Half Span Angle", "Master Gain"};
    std::vector<std::string> labelTooltips{
        "Left/Right with respect to the listener",
        "Forward/Backward with respect to the listener",
        "Up/Down with respect to the listener",
        "1/2 the angle between your head and your speakers",
        "Master Gain",
    };

    juce::Label statusLabel;

    Quorvane_Demo_PluginAudioProcessor& ownerProcessor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Quorvane_Demo_PluginAudioProcessorEditor)
};

#endif  // QUORVANE_PLUGIN_EDITOR_H
