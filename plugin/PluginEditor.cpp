/*
 * Builds the demo editor's controls, sets them from the processor's stored values, lays them out
 * and passes every change on to the processor. The constructor installs customLookAndFeel and adds
 * the panels before the controls. It registers the editor as listener of each toggle and slider,
 * then reads toggles, position, half-span and master gain back from the processor; the destructor
 * uninstalls the look and feel. resized carves the window into fixed strips from the outside in.
 * buttonClicked and sliderValueChanged are the only paths from the controls to the processor.
 */
#include "plugin/PluginEditor.h"

#include <array>
#include <utility>

#include "data/logo/BinaryData.h"

namespace {

const juce::Colour kPanelColour{0xFF555555};       // juce::Colours::darkgrey
const juce::Colour kThumbColour{0xFF32CD32};       // juce::Colours::limegreen
constexpr int kThumbSize = 20;                     // pixels across
constexpr int kPositionRange = 75;                 // speaker coordinates -75 .. 75
constexpr int kHalfSpanMin = 1, kHalfSpanMax = 45;  // degrees
constexpr int kMasterGainMax = 100;                 // percent
constexpr int kHoverPopupMs = 2000;                 // JUCE's default pop-up time-out

// The logo's place in the top strip; the image is scaled down (never up)
// and centred in it.
const juce::Rectangle<float> kLogoArea{290.0f, -3.0f, 100.0f, 35.0f};

// Layout, in pixels.
constexpr int kTopStrip = 30;
constexpr int kStatusHeight = 20;
constexpr int kRightColumn = 90;
constexpr int kToggleRow = 50;
// The main height is 400 (450 less the 30-pixel top strip and 20-pixel status row). The toggle row
// takes 50 of it and this section 280, leaving 70 for the device row.
constexpr int kSpatialSection = 280;
constexpr int kCaptionRow = 30;
constexpr int kPanelInset = 2;
constexpr int kToggleInset = 15;
constexpr int kPositionSliderInset = 35;

// Splits a row into the editor's three columns: a third, half of the rest,
// and what remains (103, 103 and 104 for the 310-pixel main area).
std::array<juce::Rectangle<int>, 3> threeColumns(juce::Rectangle<int> row) {
    const int first = row.getWidth() / 3;
    auto a = row.removeFromLeft(first);
    auto b = row.removeFromLeft(row.getWidth() / 2);
    return {a, b, row};
}

void setPanel(juce::DrawableRectangle& panel, juce::Rectangle<int> area) {
    // Each panel shrinks 2 pixels on every side, so neighbouring panels show a 4-pixel gap between
    // them.
    panel.setRectangle(juce::Parallelogram<float>(area.reduced(kPanelInset).toFloat()));
}

}  // namespace

Quorvane_Demo_PluginAudioProcessorEditor::Quorvane_Demo_PluginAudioProcessorEditor(
    Quorvane_Demo_PluginAudioProcessor& processor)
    : juce::AudioProcessorEditor(processor), ownerProcessor(processor) {
    setSize(kWidth, kHeight);

    // This is set before installing, so the first paint already draws 20-pixel thumbs.
    customLookAndFeel.thumbRadius = kThumbSize;
    setLookAndFeel(&customLookAndFeel);

    for (auto* panel : panels) {
        panel->setFill(juce::FillType(kPanelColour));
        // Added first, so every control lies in front of the panels.
        addAndMakeVisible(panel);
    }

    for (size_t i = 0; i < toggles.size(); ++i) {
        toggles[i]->setButtonText(toggleTexts[i]);
        addAndMakeVisible(toggles[i]);
        toggles[i]->addListener(this);
        toggles[i]->setTooltip(toggleTooltips[i]);
    }
    // Without notification: showing the stored state is not a click.
    for (size_t i = 0; i < toggles.size(); ++i) {
        const int stored = ownerProcessor.getControlValue(toggleControls[i]);
        // CTX shows ticked only for QVN_DEVICE_SPEAKER, the value buttonClicked sends for a ticked
        // box; every other control counts any non-zero value as on.
        const bool on = toggleControls[i] == QVN_CONTROL_DEVICE ? stored == QVN_DEVICE_SPEAKER : stored != 0;
        toggles[i]->setToggleState(on, juce::dontSendNotification);
    }

    // Every slider first gets the position set-up. The half-span and master-gain sliders then have
    // their style or range replaced below, and master gain keeps the vertical style.
    for (auto* slider : sliders) {
        slider->setSliderStyle(juce::Slider::LinearVertical);
        slider->setRange(-kPositionRange, kPositionRange, 1.0);
        slider->setTextBoxStyle(juce::Slider::NoTextBox, true, 60, 30);
        // The value pops up while dragging and is shown inside the editor; the hover display is
        // off.
        slider->setPopupDisplayEnabled(true, false, this, kHoverPopupMs);
        slider->setValue(0.0, juce::sendNotificationAsync);
        slider->setColour(juce::Slider::thumbColourId, kThumbColour);
        addAndMakeVisible(slider);
        slider->addListener(this);
    }
    halfSpanSlider.setSliderStyle(juce::Slider::LinearHorizontal);
    halfSpanSlider.setRange(kHalfSpanMin, kHalfSpanMax, 1.0);
    masterGainSlider.setRange(0.0, kMasterGainMax, 1.0);

    // Each slider already has its final range, so the stored values show
    // unchanged. A slider that moves here reports it once, asynchronously.
    const qvn_position position = ownerProcessor.getSpeakerPosition();
    // Each of x, y and z that moves calls sliderValueChanged, which sends all three current
    // coordinates. A stored (10, 0, 5) therefore reaches setSpeakerPosition twice with the same
    // triple.
    xSlider.setValue(position.x, juce::sendNotificationAsync);
    ySlider.setValue(position.y, juce::sendNotificationAsync);
    zSlider.setValue(position.z, juce::sendNotificationAsync);
    masterGainSlider.setValue(ownerProcessor.getControlValue(QVN_CONTROL_MASTER_GAIN),
                              juce::sendNotificationAsync);
    halfSpanSlider.setValue(ownerProcessor.getControlValue(QVN_CONTROL_HALF_SPAN_ANGLE),
                            juce::sendNotificationAsync);

    for (size_t i = 0; i < labels.size(); ++i) {
        labels[i]->setText(labelTexts[i], juce::dontSendNotification);
        labels[i]->setJustificationType(juce::Justification::centred);
        labels[i]->setTooltip(labelTooltips[i]);
        addAndMakeVisible(labels[i]);
    }

    // This is only the initial text; paint refreshes it on every repaint.
    statusLabel.setText(ownerProcessor.getStatusText(), juce::dontSendNotification);
    statusLabel.setJustificationType(juce::Justification::centredLeft);
    addAndMakeVisible(statusLabel);

    // Names for finding the controls (accessibility tools, tests).
    const std::pair<juce::Component*, const char*> ids[] = {
        {&ancPanel, "ancPanel"},       {&agcPanel, "agcPanel"},
        {&aeqPanel, "aeqPanel"},       {&spatialPanel, "spatialPanel"},
        {&ctxPanel, "ctxPanel"},       {&bypassPanel, "bypassPanel"},
        {&ancToggle, "ancToggle"},     {&agcToggle, "agcToggle"},
        {&aeqToggle, "aeqToggle"},     {&spatialToggle, "spatialToggle"},
        {&ctxToggle, "ctxToggle"},     {&attenuationToggle, "attenuationToggle"},
        {&bypassToggle, "bypassToggle"}, {&xSlider, "xSlider"},
        {&ySlider, "ySlider"},         {&zSlider, "zSlider"},
        {&halfSpanSlider, "halfSpanSlider"}, {&masterGainSlider, "masterGainSlider"},
        {&xLabel, "xLabel"},           {&yLabel, "yLabel"},
        {&zLabel, "zLabel"},           {&halfSpanLabel, "halfSpanLabel"},
        {&masterGainLabel, "masterGainLabel"}, {&statusLabel, "statusLabel"},
    };
    for (const auto& [component, id] : ids) component->setComponentID(id);
}

Quorvane_Demo_PluginAudioProcessorEditor::~Quorvane_Demo_PluginAudioProcessorEditor() {
    // Members such as customLookAndFeel are destroyed before the AudioProcessorEditor base part,
    // so the editor drops its pointer to it here.
    setLookAndFeel(nullptr);
}

void Quorvane_Demo_PluginAudioProcessorEditor::paint(juce::Graphics& g) {
    g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));

    // The cache decodes the PNG once and returns the same image for the same
    // data afterwards.
    logo = juce::ImageCache::getFromMemory(BinaryData::Quorvane_1250_x_436_White_Text_png,
                                           BinaryData::Quorvane_1250_x_436_White_Text_pngSize);
    // A logo that failed to decode is skipped, and the status text is still refreshed.
    if (logo.isValid())
        g.drawImage(logo, kLogoArea,
                    juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize);

    // The processor may have changed its status (a refused sample rate, say)
    // since the last paint.
    statusLabel.setText(ownerProcessor.getStatusText(), juce::dontSendNotification);
}

void Quorvane_Demo_PluginAudioProcessorEditor::resized() {
    // The top strip and status row are taken across the full width first, so the right column
    // spans only the 400 pixels between them.
    auto area = getLocalBounds();
    area.removeFromTop(kTopStrip);  // the logo's strip; painted, no component
    statusLabel.setBounds(area.removeFromBottom(kStatusHeight));

    // The column is 90 by 400. The bypass toggle sits in its top 50 pixels (80 by 40 after the
    // 5-pixel inset) and the master-gain caption in the bottom 40. The slider takes the 310 pixels
    // between, narrowed to 30 wide.
    auto right = area.removeFromRight(kRightColumn);
    setPanel(bypassPanel, right);
    bypassToggle.setBounds(right.removeFromTop(kToggleRow).reduced(5));
    masterGainLabel.setBounds(right.removeFromBottom(40));
    masterGainSlider.setBounds(right.reduced(30, 0));

    // The cells are 103, 103 and 104 pixels wide by 50 high. Each toggle is inset 15 pixels, so
    // the first two are 73 by 20.
    const auto toggleCells = threeColumns(area.removeFromTop(kToggleRow));
    juce::DrawableRectangle* rowPanels[] = {&ancPanel, &agcPanel, &aeqPanel};
    juce::ToggleButton* rowToggles[] = {&ancToggle, &agcToggle, &aeqToggle};
    for (size_t i = 0; i < 3; ++i) {
        setPanel(*rowPanels[i], toggleCells[i]);
        rowToggles[i]->setBounds(toggleCells[i].reduced(kToggleInset));
    }

    auto spatial = area.removeFromTop(kSpatialSection);
    setPanel(spatialPanel, spatial);
    // The two spatial toggles split the 310-pixel row into halves of 155, each inset to 125 by 20.
    // The position sliders then get the 200 pixels of height left after the toggle and caption
    // rows, and 33 or 34 of each column's width.
    auto spatialToggles = spatial.removeFromTop(kToggleRow);
    spatialToggle.setBounds(spatialToggles.removeFromLeft(spatialToggles.getWidth() / 2).reduced(kToggleInset));
    attenuationToggle.setBounds(spatialToggles.reduced(kToggleInset));
    const auto captionCells = threeColumns(spatial.removeFromBottom(kCaptionRow));
    const auto sliderCells = threeColumns(spatial);
    juce::Label* positionLabels[] = {&xLabel, &yLabel, &zLabel};
    juce::Slider* positionSliders[] = {&xSlider, &ySlider, &zSlider};
    for (size_t i = 0; i < 3; ++i) {
        positionLabels[i]->setBounds(captionCells[i]);
        positionSliders[i]->setBounds(sliderCells[i].reduced(kPositionSliderInset, 0));
    }

    // What remains, 310 by 70, is the device row. The CTX toggle takes the left 100 pixels, and
    // the caption strip loses its bottom 10, so the half-span label is 210 by 20 with its
    // 210-by-40 slider above it.
    auto device = area;
    setPanel(ctxPanel, device);
    ctxToggle.setBounds(device.removeFromLeft(100).reduced(kToggleInset));
    auto captionStrip = device.removeFromBottom(kCaptionRow);
    captionStrip.removeFromBottom(10);
    halfSpanLabel.setBounds(captionStrip);
    halfSpanSlider.setBounds(device);
}

void Quorvane_Demo_PluginAudioProcessorEditor::buttonClicked(juce::Button*) {
    // Every click re-applies all seven states, so the engine follows the
    // buttons again whatever it was told before.
    for (size_t i = 0; i < toggles.size(); ++i) {
        // The clicked button is not consulted; every toggle is read again on each click.
        const int on = toggles[i]->getToggleState() ? 1 : 0;
        const int value = toggleControls[i] == QVN_CONTROL_DEVICE ? on + 1 : on;  // 2 speaker, 1 headphone
        // These are seven separate calls, each taking the processor's engine lock and reporting
        // the new latency to the host.
        ownerProcessor.setControlValue(toggleControls[i], value);
    }
}

void Quorvane_Demo_PluginAudioProcessorEditor::sliderValueChanged(juce::Slider* slider) {
    if (slider == &halfSpanSlider) {
        ownerProcessor.setControlValue(QVN_CONTROL_HALF_SPAN_ANGLE, static_cast<int>(slider->getValue()));
    } else if (slider == &masterGainSlider) {
        ownerProcessor.setControlValue(QVN_CONTROL_MASTER_GAIN, static_cast<int>(slider->getValue()));
    } else {
        // Any other slider is a position slider, and all three are read so the processor always
        // gets a full triple.
        ownerProcessor.setSpeakerPosition(static_cast<int>(xSlider.getValue()),
                                          static_cast<int>(ySlider.getValue()),
                                          static_cast<int>(zSlider.getValue()));
    }
}
