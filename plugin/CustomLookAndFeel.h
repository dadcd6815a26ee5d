// The demo plug-in's look and feel: JUCE's version-4 look with white tick
// marks along vertical linear sliders and one thumb size for every slider.
//
// Message thread only, like all JUCE drawing.
#ifndef QUORVANE_PLUGIN_CUSTOM_LOOK_AND_FEEL_H
#define QUORVANE_PLUGIN_CUSTOM_LOOK_AND_FEEL_H

#include <juce_gui_basics/juce_gui_basics.h>

class CustomLookAndFeel : public juce::LookAndFeel_V4 {
public:
    // The default version-4 colour scheme; thumbRadius 0.
    CustomLookAndFeel() = default;
    ~CustomLookAndFeel() override = default;

    // Draws a linear slider as LookAndFeel_V4 does, adding, for vertical
    // sliders, three major ticks (top, middle, bottom) and ten minor ticks
    // (twelfths of the height) along the left edge of the track area, in
    // white, under the thumb. Bar styles draw only the filled bar.
    void drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                          float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                          juce::Slider& slider) override;

    // thumbRadius, for every slider; the drawing uses it as the thumb's
    // diameter in pixels.
    int getSliderThumbRadius(juce::Slider& slider) override;

    // Thumb size in pixels; set once before the look and feel is installed.
    int thumbRadius = 0;
};

#endif  // QUORVANE_PLUGIN_CUSTOM_LOOK_AND_FEEL_H
