/*
 * Paints linear sliders in the version-4 manner: a background track along the full length, a
 * coloured value track, a round thumb, and for two- and three-value styles a pair of pointers at
 * the minimum and maximum. Bar styles return early after one filled rectangle. On vertical
 * sliders, white ticks built from the constants below are stroked after the tracks and before the
 * thumb. The thumb size comes from getSliderThumbRadius.
 */
#include "plugin/CustomLookAndFeel.h"

namespace {

constexpr float kMajorTickLength = 5.0f;  // pixels from the track area's left edge
constexpr float kMinorTickStart = 3.0f;   // minor ticks run from here to the major length
constexpr int kStepsPerHalf = 6;          // minor ticks split each half of the height in six

}  // namespace

// The slider argument is ignored and the field is read at each call, so every slider gets the same
// size.
int CustomLookAndFeel::getSliderThumbRadius(juce::Slider&) { return thumbRadius; }

void CustomLookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height,
                                         float sliderPos, float minSliderPos, float maxSliderPos,
                                         juce::Slider::SliderStyle style, juce::Slider& slider) {
    using Style = juce::Slider::SliderStyle;
    using juce::Point;

    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float fw = static_cast<float>(width), fh = static_cast<float>(height);
    const bool horizontal = slider.isHorizontal();

    // Bar styles fill from the left edge to sliderPos when horizontal, or from sliderPos down to
    // the bottom edge fy + fh when vertical, inset half a pixel on the cross axis.
    if (slider.isBar()) {
        g.setColour(slider.findColour(juce::Slider::trackColourId));
        g.fillRect(horizontal ? juce::Rectangle<float>(fx, fy + 0.5f, sliderPos - fx, fh - 1.0f)
                              : juce::Rectangle<float>(fx + 0.5f, sliderPos, fw - 1.0f, fy + fh - sliderPos));
        return;
    }

    const bool twoValue = style == Style::TwoValueVertical || style == Style::TwoValueHorizontal;
    const bool threeValue = style == Style::ThreeValueVertical || style == Style::ThreeValueHorizontal;
    // The track is a quarter of the cross size, capped at 6: a 20-pixel-wide vertical slider gets
    // 5 and a 33-pixel-wide one gets 6. The same value later sizes the ticks and pointers.
    const float trackWidth = juce::jmin(6.0f, horizontal ? fh * 0.25f : fw * 0.25f);
    const juce::PathStrokeType trackStroke(trackWidth, juce::PathStrokeType::curved,
                                           juce::PathStrokeType::rounded);

    const Point<float> start = horizontal ? Point<float>(fx, fy + fh * 0.5f) : Point<float>(fx + fw * 0.5f, fy + fh);
    const Point<float> end = horizontal ? Point<float>(fx + fw, start.y) : Point<float>(start.x, fy);

    juce::Path backgroundTrack;
    backgroundTrack.startNewSubPath(start);
    backgroundTrack.lineTo(end);
    g.setColour(slider.findColour(juce::Slider::backgroundColourId));
    g.strokePath(backgroundTrack, trackStroke);

    // Two- and three-value positions are placed without the x/y offset, as
    // the version-4 look does.
    auto along = [&](float pos) {
        return horizontal ? Point<float>(pos, fh * 0.5f) : Point<float>(fw * 0.5f, pos);
    };
    Point<float> minPoint, maxPoint, thumbPoint;
    if (twoValue || threeValue) {
        minPoint = along(minSliderPos);
        maxPoint = along(maxSliderPos);
        if (threeValue) thumbPoint = along(sliderPos);
    } else {
        // Single-value styles fill from the track's start to the thumb, which for a vertical
        // slider means from the bottom edge up to sliderPos.
        minPoint = start;
        maxPoint = horizontal ? Point<float>(sliderPos, fy + fh * 0.5f) : Point<float>(fx + fw * 0.5f, sliderPos);
    }

    juce::Path valueTrack;
    valueTrack.startNewSubPath(minPoint);
    // A three-value track ends at the middle thumb, not at the maximum.
    valueTrack.lineTo(threeValue ? thumbPoint : maxPoint);
    g.setColour(slider.findColour(juce::Slider::trackColourId));
    g.strokePath(valueTrack, trackStroke);

    if (!horizontal) {
        juce::Path majorTicks, minorTicks;
        // For a 120-pixel-tall area the major ticks sit at fy, fy + 60 and fy + 120. The step is
        // 10, so the minor ticks fall at fy + 10 to fy + 50 and at fy + 70 to fy + 110. Starting k
        // at 1 keeps any minor tick off a major one.
        const float halfHeight = fh * 0.5f;
        for (const float t : {fy, fy + halfHeight, fy + fh}) {
            majorTicks.startNewSubPath(fx, t);
            majorTicks.lineTo(fx + kMajorTickLength, t);
        }
        const float step = halfHeight / static_cast<float>(kStepsPerHalf);
        for (const float top : {fy, fy + halfHeight})
            for (int k = 1; k < kStepsPerHalf; ++k) {
                const float t = top + static_cast<float>(k) * step;
                minorTicks.startNewSubPath(fx + kMinorTickStart, t);
                minorTicks.lineTo(fx + kMajorTickLength, t);
            }
        // The colour is fixed rather than taken from the slider's colours. Majors are stroked at
        // half the track width and minors at a quarter, so 3 and 1.5 pixels for a 6-pixel track.
        g.setColour(juce::Colours::white);
        g.strokePath(majorTicks, juce::PathStrokeType(0.5f * trackWidth, juce::PathStrokeType::curved,
                                                      juce::PathStrokeType::rounded));
        g.strokePath(minorTicks, juce::PathStrokeType(0.25f * trackWidth, juce::PathStrokeType::curved,
                                                      juce::PathStrokeType::rounded));
    }

    // Two-value styles draw no round thumb; their two positions show only through the pointers
    // below.
    if (!twoValue) {
        const float thumb = static_cast<float>(getSliderThumbRadius(slider));
        g.setColour(slider.findColour(juce::Slider::thumbColourId));
        g.fillEllipse(juce::Rectangle<float>(thumb, thumb).withCentre(threeValue ? thumbPoint : maxPoint));
    }

    if (twoValue || threeValue) {
        const float pointerSize = trackWidth * 2.0f;
        // sr is the track width, or 40 percent of the cross size when that is smaller. It offsets
        // one pointer of each pair, while the other is offset by the full track width.
        const float sr = juce::jmin(trackWidth, (horizontal ? fh : fw) * 0.4f);
        const juce::Colour pointerColour = slider.findColour(juce::Slider::thumbColourId);
        if (horizontal) {
            drawPointer(g, minSliderPos - sr, juce::jmax(0.0f, fy + fh * 0.5f - pointerSize), pointerSize,
                        pointerColour, 2);
            drawPointer(g, maxSliderPos - trackWidth, juce::jmin(fy + fh - pointerSize, fy + fh * 0.5f),
                        pointerSize, pointerColour, 4);
        } else {
            drawPointer(g, juce::jmax(0.0f, fx + fw * 0.5f - pointerSize), minSliderPos - trackWidth,
                        pointerSize, pointerColour, 1);
            drawPointer(g, juce::jmin(fx + fw - pointerSize, fx + fw * 0.5f), maxSliderPos - sr, pointerSize,
                        pointerColour, 3);
        }
    }
}
