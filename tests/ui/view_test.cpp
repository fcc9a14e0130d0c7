// The editor window and its main view: scaling, layout, polling, presets, drag and
// drop, and the view's lifetime against the processor.
#include "JuceTestSupport.h"
#include "UiTestSupport.h"
#include "VirtualDisplay.h"
#include "capture/MachineSettings.h"
#include "plugin/FactoryPresets.h"
#include "plugin/ParamIDs.h"
#include "tests/nam/model_writer.h"
#include "tools/snapshot/EditorDriver.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// The view writes the machine-wide settings (calibration, interface level).
const velvane::test::PrivateHome privateHome("velvane-ui-tests-home-");

using velvane::editor::Rig;
using velvane::test::describe;
using velvane::test::near;

// Sets a parameter by id in its plain units, such as 3.0 for the fourth amp, not the 0 to 1 range
// a host uses. ASSERT_TRUE in a void helper returns from the helper only, so a refused value is
// recorded as a failure while the calling test runs on.
void setPlain(VelvaneProcessor& processor, const juce::String& id, float value)
{
    juce::String error;
    ASSERT_TRUE(velvane::editor::setPlainValue(processor, id, value, error)) << error;
}

// Sizes the window in two ways: through its constrainer, which applies the limits and the aspect
// ratio, and with setSize, which goes round it. Both must end in a view that keeps its own bounds
// and changes only its transform.
TEST(Editor, OpensAtDesignSizeAndScalesAsAWhole)
{
    Rig rig;
    auto& editor = *rig.editor;
    EXPECT_EQ(editor.getBounds(), juce::Rectangle<int>(0, 0, 1240, 760));
    EXPECT_TRUE(rig.view().getTransform().isIdentity());
    EXPECT_TRUE(editor.isResizable());

    // Requests through the window's constrainer (corner drags and host resizes) keep
    // the aspect ratio within the limits; the view stays at its design size, scaled by
    // width / 1240.
    struct Case
    {
        juce::Rectangle<int> request;
        // The height isn't stored because it follows from the width: 744 * 760 / 1240 = 456.
        int width; // expected width; the height follows the aspect ratio
    };
    // In order: 1.5 times the design size passes unchanged, 5000 is cut to the upper limit 1984
    // (1.6 * 1240), 100 is raised to the lower limit 744 (0.6 * 1240), and 992 (0.8 * 1240) passes
    // unchanged.
    const Case cases[] = { { { 0, 0, 1860, 1140 }, 1860 }, { { 0, 0, 5000, 3000 }, 1984 }, { { 0, 0, 100, 60 }, 744 },
                           { { 0, 0, 992, 608 }, 992 } };
    for (const auto& c : cases)
    {
        // The four flags name the edges being dragged: top, left, bottom, right. With only the
        // last two set, the request acts like a drag of the bottom right corner, and the top left
        // corner stays where it is.
        editor.getConstrainer()->setBoundsForComponent(&editor, c.request, false, false, true, true);
        EXPECT_EQ(editor.getWidth(), c.width) << c.request.toString();
        // One pixel of slack allows for the constrainer rounding the height to a whole number.
        EXPECT_NEAR(editor.getHeight(), c.width * 760.0 / 1240.0, 1.0) << c.request.toString();
        EXPECT_EQ(rig.view().getBounds(), juce::Rectangle<int>(0, 0, 1240, 760));
        const auto t = rig.view().getTransform();
        // At 1860 pixels wide the scale is 1860 / 1240 = 1.5. The vertical scale must equal it, or
        // the controls would be drawn stretched.
        EXPECT_FLOAT_EQ(t.mat00, static_cast<float>(editor.getWidth()) / 1240.0f);
        EXPECT_FLOAT_EQ(t.mat11, t.mat00);
        // No translation: the scaled view stays pinned to the window's top left corner.
        EXPECT_EQ(t.mat02, 0.0f);
        EXPECT_EQ(t.mat12, 0.0f);
    }

    // A host that forces a size off the aspect ratio: scaled by the width only.
    editor.setSize(1240, 900);
    // setSize doesn't consult the constrainer, so 1240 by 900 is taken as it is. The width gives a
    // scale of 1 and the extra height changes nothing.
    EXPECT_TRUE(rig.view().getTransform().isIdentity());
    // A window of no width must not leave a transform that can't be inverted.
    editor.setSize(0, 0);
    // Dividing the width 0 by 1240 would give a scale of 0 on both axes. Such a transform has no
    // inverse, and JUCE needs the inverse to map mouse positions into the view.
    EXPECT_FALSE(rig.view().getTransform().isSingularity());
}

// Pins the position of the view's areas and controls as literal rectangles, so a deliberate change
// of layout has to be repeated here. Direct children are measured from the view's corner, but a
// control inside a section is measured from its panel's corner, so moving a whole panel alters one
// row only.
TEST(View, LayoutAtTheDesignSize)
{
    Rig rig;
    auto& v = rig.view();
    using R = juce::Rectangle<int>;
    struct Case
    {
        // Printed on a mismatch, since the rectangles alone don't say which control is out of
        // place.
        const char* name;
        R actual, expected;
    };
    // Each rectangle is x, y, width, height. The rows check each other: the middle sections end at
    // 270 + 224 = 494, as does the master panel at 54 + 440, and the bottom row starts 10 pixels
    // below, at 504.
    std::vector<Case> cases = {
        { "header", v.headerArea, { 16, 0, 1208, 54 } },
        { "power", v.bypassButton.getBounds(), { 1194, 12, 30, 30 } },
        { "tuner", v.tunerButton.getBounds(), { 1098, 12, 84, 30 } },
        { "quality", v.qualityBox.getBounds(), { 1018, 12, 64, 30 } },
        { "previous preset", v.presetPrevButton.getBounds(), { 436, 12, 30, 30 } },
        { "preset box", v.presetBox.getBounds(), { 471, 12, 330, 30 } },
        { "next preset", v.presetNextButton.getBounds(), { 806, 12, 30, 30 } },
        { "amp panel", v.ampPanel, { 16, 54, 1056, 206 } },
        { "master panel", v.masterPanel, { 1084, 54, 140, 440 } },
        { "meters", v.meterArea, { 1184, 100, 30, 382 } },
        { "bypass cover", v.bypassCover, { 16, 54, 1208, 694 } },
        { "tuner overlay", v.tunerOverlay.getBounds(), { 16, 54, 1208, 694 } },
        { "amp selector", v.ampSelector.getBounds(), { 28, 90, 176, 158 } },
        { "amp screen", v.ampVisual.getBounds(), { 212, 60, 854, 194 } },
        { "<", v.capturePrevButton.getBounds(), { 718, 93, 28, 26 } },
        { ">", v.captureNextButton.getBounds(), { 750, 93, 28, 26 } },
        { "LOAD", v.loadCaptureButton.getBounds(), { 786, 93, 64, 26 } },
        { "CALIBRATE", v.calibrateButton.getBounds(), { 858, 93, 92, 26 } },
        { "interface level", v.interfaceLevelSlider.getBounds(), { 956, 93, 104, 26 } },
        { "input", v.inGainKnob.getBounds(), { 1094, 94, 86, 120 } },
        { "output", v.outGainKnob.getBounds(), { 1094, 230, 86, 120 } },
        { "GATE", v.gatePanel.getBounds(), { 16, 270, 100, 224 } },
        { "OCTAVE", v.octavePanel.getBounds(), { 126, 270, 168, 224 } },
        { "COMP", v.compPanel.getBounds(), { 304, 270, 168, 224 } },
        { "SWELL", v.swellPanel.getBounds(), { 482, 270, 120, 224 } },
        { "CABINET", v.cabinetPanel.getBounds(), { 612, 270, 460, 224 } },
        { "CHORUS", v.chorusPanel.getBounds(), { 16, 504, 182, 244 } },
        { "TREMOLO", v.tremoloPanel.getBounds(), { 208, 504, 192, 244 } },
        { "DETUNE", v.detunePanel.getBounds(), { 410, 504, 160, 244 } },
        { "DELAY", v.delayPanel.getBounds(), { 580, 504, 250, 244 } },
        { "REVERB", v.reverbPanel.getBounds(), { 840, 504, 206, 244 } },
        { "VHS", v.vhsPanel.getBounds(), { 1056, 504, 168, 244 } },
        // Inside the sections, relative to their panels.
        { "GATE switch", v.gatePanel.powerSwitch.getBounds(), { 56, 8, 36, 20 } },
        { "Threshold", v.gateThreshKnob.getBounds(), { 8, 38, 84, 89 } },
        { "Release", v.gateReleaseKnob.getBounds(), { 8, 127, 84, 89 } },
        { "Octave Tone", v.octToneKnob.getBounds(), { 46, 127, 76, 89 } },
        { "Comp Level", v.compLevelKnob.getBounds(), { 8, 127, 76, 89 } },
        { "reduction meter", v.reductionMeter.getBounds(), { 84, 127, 76, 89 } },
        { "Sens", v.swellSensKnob.getBounds(), { 8, 127, 104, 89 } },
        { "LOAD IR", v.loadIrButton.getBounds(), { 374, 38, 78, 26 } },
        { "cabinet box", v.cabBox.getBounds(), { 8, 38, 360, 26 } },
        { "cabinet display", v.cabDisplay.getBounds(), { 8, 72, 234, 140 } },
        { "Mic", v.micPosKnob.getBounds(), { 248, 88, 68, 112 } },
        { "High Cut", v.highCutKnob.getBounds(), { 384, 88, 68, 112 } },
        { "chorus modes", v.chorusModeButtons.getBounds(), { 8, 38, 166, 24 } },
        { "Mod Mix", v.modMixKnob.getBounds(), { 49, 152, 83, 84 } },
        { "trem SYNC", v.tremSyncButton.getBounds(), { 8, 38, 58, 24 } },
        { "STEREO", v.tremStereoButton.getBounds(), { 72, 38, 70, 24 } },
        { "Trem Shape", v.tremShapeKnob.getBounds(), { 52, 152, 88, 84 } },
        { "trem division", v.tremDivisionBox.getBounds(), { 13, 97, 78, 26 } },
        { "Detune Mix", v.detuneMixKnob.getBounds(), { 44, 141, 72, 95 } },
        { "PING-PONG", v.delayPingButton.getBounds(), { 67, 38, 86, 24 } },
        { "ANALOG", v.delayAnalogButton.getBounds(), { 158, 38, 72, 24 } },
        { "Delay Tone", v.delayToneKnob.getBounds(), { 164, 68, 78, 84 } },
        { "Delay Mix", v.delayMixKnob.getBounds(), { 125, 152, 78, 84 } },
        { "delay division", v.delayDivisionBox.getBounds(), { 10, 97, 74, 26 } },
        { "reverb modes", v.reverbModeButtons.getBounds(), { 8, 38, 190, 24 } },
        { "Reverb Mix", v.reverbMixKnob.getBounds(), { 103, 152, 95, 84 } },
        { "VHS Mix", v.vhsMixKnob.getBounds(), { 84, 141, 76, 95 } },
    };
    // Counts the amp knobs from the left: the first is expected at x = 220, the second at 340,
    // each 120 wide with no gap between them.
    int i = 0;
    for (auto* knob : v.ampKnobs())
        cases.push_back({ "amp knob", knob->getBounds(), { 220 + 120 * i++, 132, 120, 116 } });
    // EXPECT rather than ASSERT, so one run reports every rectangle that moved.
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name << ": " << c.actual.toString();
    // Compared as a float because the baseline lies on a half pixel, which the integer rectangles
    // above can't express.
    EXPECT_FLOAT_EQ(v.ampVisual.baseline, 129.5f);

    // Inside a knob: its label on top, the dial and its value box below.
    EXPECT_EQ(v.gainKnob.label.getBounds(), R(0, 0, 120, 14));
    // The label's 14 pixels and the slider's 102 add up to the knob's full height of 116.
    EXPECT_EQ(v.gainKnob.slider.getBounds(), R(0, 14, 120, 102));
    EXPECT_EQ(v.reverbPreKnob.label.getText(), "PRE-DELAY");
}

// Paints the editor into an image and compares single pixels with palette colours. Each change of
// state is followed by a direct call to timerCallback, because the view picks up the processor's
// state when it polls and would otherwise be painted with the old one.
TEST(View, PaletteInTheSnapshot)
{
    Rig rig;
    // The amp is chosen first because the outline probe below expects the accent colour of amp 3.
    setPlain(rig.processor, ParamIDs::amp, 3.0f); // STATIC
    rig.view().timerCallback();
    const auto image = velvane::editor::paint(*rig.editor);
    // Rows y % 3 == 2 carry the scanline film; these probes avoid them.
    struct Case
    {
        const char* what;
        int x, y;
        juce::Colour colour;
    };
    // Each y here leaves 0 or 1 when divided by 3, for example 460 = 3 * 153 + 1. A probe moved to
    // a row such as 302 would read the film as well as the colour. In the outline row, alpha 51 of
    // 255 is 20 percent of the accent laid over the panel.
    const Case cases[] = {
        { "window background", 6, 300, palette::background },
        { "amp panel", 20, 150, palette::panel },
        { "master panel", 1090, 460, palette::panel },
        { "empty meter track", 1188, 300, palette::outline },
        { "preset display", 775, 18, palette::displayBackground },
        { "amp outline in the amp's accent", 16, 150, palette::panel.overlaidWith(ampAccentColour(3).withAlpha(static_cast<juce::uint8>(51))) },
    };
    // The last argument of near is the tolerance: 4 for these flat colours, 40 for the meter bar
    // further down.
    for (const auto& c : cases)
        EXPECT_TRUE(near(image.getPixelAt(c.x, c.y), c.colour, 4))
            << c.what << ": " << describe(image.getPixelAt(c.x, c.y)) << " wanted " << describe(c.colour);

    // A peak at full scale turns the whole meter bar red.
    rig.processor.outputPeak = 1.0f;
    // The peak reaches the meter only through this poll. The image painted before it still shows
    // the empty track and serves as the reference for the scanline check.
    rig.view().timerCallback();
    const auto loud = velvane::editor::paint(*rig.editor);
    // The meter area ends at 1184 + 30 = 1214, so this probe is at x = 1209, near its right edge
    // where the output bar is. The empty track was probed near the left edge, at 1188.
    const int outX = rig.view().meterArea.getRight() - 5;
    // One row near the top of the bar and one near the bottom: red at both shows that the colour
    // covers the bar and not just its tip.
    for (int y : { 160, 451 }) // inside the bar, off the scanline rows
        EXPECT_TRUE(near(loud.getPixelAt(outX, y), palette::alert, 40)) << y << ": " << describe(loud.getPixelAt(outX, y));

    // The scanline film darkens every third row.
    EXPECT_LT(image.getPixelAt(6, 302).getBrightness(), image.getPixelAt(6, 300).getBrightness());

    // Bypassed: the cover darkens the panels under it.
    setPlain(rig.processor, ParamIDs::bypass, 1.0f);
    rig.view().timerCallback();
    const auto covered = velvane::editor::paint(*rig.editor);
    // The expected colour is worked out the way the cover is painted: the background at alpha 158
    // of 255, about 62 percent, over the panel colour.
    EXPECT_TRUE(near(covered.getPixelAt(20, 150), palette::panel.overlaidWith(palette::background.withAlpha(static_cast<juce::uint8>(158))), 4))
        << describe(covered.getPixelAt(20, 150));
    // The cover starts at x = 16, so a pixel at x = 6 must keep the plain background colour.
    EXPECT_TRUE(near(covered.getPixelAt(6, 300), palette::background)); // outside the cover
}

// Checks the box from two sides: its selectable items by index and id, then the raw popup menu,
// where separators and headings show up too.
TEST(View, PresetBoxListsPresetsByCategory)
{
    Rig rig;
    auto& box = rig.view().presetBox;
    const auto& presets = getFactoryPresets();
    // Stops the test on a wrong count, because the code below reads presets by index and compares
    // ids up to 33.
    ASSERT_EQ(presets.size(), 33u);
    EXPECT_EQ(box.getNumItems(), 33);
    EXPECT_EQ(box.getItemText(0), "Default");
    // Ids are the preset index plus one, since a juce::ComboBox keeps id 0 for "nothing selected".
    // Headings and separators have no id and aren't counted by getItemId.
    for (int i = 0; i < 33; ++i)
        EXPECT_EQ(box.getItemId(i), i + 1);

    // Default first with no heading; each category after a separator and its heading.
    juce::StringArray structure;
    for (juce::PopupMenu::MenuItemIterator it(*box.getRootMenu()); it.next();)
    {
        const auto& item = it.getItem();
        // Flattens the menu to strings: "---" for a separator, "# " before a heading and the bare
        // name for a preset, so the order can be compared as text.
        structure.add(item.isSeparator ? "---" : item.isSectionHeader ? "# " + item.text : item.text);
    }
    EXPECT_EQ(structure[0], "Default");
    EXPECT_EQ(structure[1], "---");
    EXPECT_EQ(structure[2], "# " + presets[1].category);
    EXPECT_EQ(structure[3], presets[1].name);
    juce::StringArray categories;
    // Starts at 1 because preset 0, Default, stands outside the categories.
    for (size_t i = 1; i < presets.size(); ++i)
        categories.addIfNotAlreadyThere(presets[i].category);
    int headings = 0, separators = 0;
    for (const auto& s : structure)
    {
        headings += s.startsWith("# ") ? 1 : 0;
        separators += s == "---" ? 1 : 0;
    }
    // Compared with the number of distinct categories, so a category listed in two places with a
    // heading for each would fail here.
    EXPECT_EQ(headings, categories.size());
    EXPECT_EQ(separators, categories.size());
    EXPECT_EQ(box.getSelectedId(), 1); // a new processor holds "Default"
}

// Covers three ways to reach a preset: the step buttons, applyPreset with an index, and a choice
// in the box. With 33 presets the valid indexes are 0 to 32.
TEST(View, PresetStepsWrapAndUnknownIndexesShowNoPreset)
{
    Rig rig;
    auto& v = rig.view();
    struct Case
    {
        int current;
        bool next;
        int expected;
    };
    // An index that names no preset acts as "none": from -1, -7 or 40, next goes to the first
    // preset, and from -1 or 40 previous goes to the last. It isn't wrapped by arithmetic, which
    // would take 40 somewhere into the middle of the list.
    const Case cases[] = {
        { -1, true, 0 }, { -1, false, 32 }, { 0, false, 32 }, { 32, true, 0 }, { 5, true, 6 }, { 5, false, 4 },
        { 40, true, 0 }, { 40, false, 32 }, { -7, true, 0 },
    };
    for (const auto& c : cases)
    {
        // Written straight into the processor, without applying a preset, so that a step can start
        // from an index no preset has.
        rig.processor.currentPreset = c.current;
        if (c.next)
            v.presetNextButton.triggerClick();
        else
            v.presetPrevButton.triggerClick();
        // Clicks are delivered through the message loop.
        velvane::test::pumpMessagesUntil([&] { return rig.processor.currentPreset.load() == c.expected; }, 2000);
        // The wait above gives up after its time limit without failing, so this check is what
        // reports a click that never arrived.
        EXPECT_EQ(rig.processor.currentPreset.load(), c.expected) << c.current << (c.next ? " next" : " previous");
        EXPECT_EQ(v.presetBox.getSelectedId(), c.expected + 1);
    }

    // An index outside the list, from a foreign state, selects nothing.
    for (int index : { -1, 33, 1000 })
    {
        // 33 is the first index past the end, and -1 the last before the start.
        rig.processor.currentPreset = index;
        v.timerCallback();
        EXPECT_EQ(v.presetBox.getSelectedId(), 0) << index;
        EXPECT_EQ(v.presetBox.getText(), "") << index;
        // Painting with nothing selected must get through; a lookup of the preset by this index
        // would read outside the list.
        EXPECT_NO_FATAL_FAILURE(velvane::editor::paint(*rig.editor));
    }
    // Applying one: the preset's note shows; an out-of-range one applies nothing.
    v.applyPreset(3);
    // The index is set by the call itself, with no poll in between.
    EXPECT_EQ(rig.processor.currentPreset.load(), 3);
    EXPECT_EQ(v.presetNote, getFactoryPresets()[3].description);
    // A marker: 9.0 is set by hand after the preset, so it survives only as long as no preset is
    // applied over it.
    setPlain(rig.processor, ParamIDs::gain, 9.0f);
    v.applyPreset(33);
    EXPECT_EQ(rig.processor.currentPreset.load(), 3);
    EXPECT_FLOAT_EQ(rawParameterValue(rig.processor, ParamIDs::gain), 9.0f);

    // Choosing the current preset in the box does nothing; another applies it.
    v.presetBox.setSelectedId(4, juce::dontSendNotification);
    // The selection was made without a notification, so presetChosen runs exactly once, from here.
    // Id 4 is index 3, already current, and the hand-set gain of 9 stays. Choosing the current
    // preset again therefore doesn't discard the user's changes.
    v.presetChosen();
    EXPECT_FLOAT_EQ(rawParameterValue(rig.processor, ParamIDs::gain), 9.0f);
    v.presetBox.setSelectedId(1, juce::dontSendNotification);
    v.presetChosen();
    EXPECT_EQ(rig.processor.currentPreset.load(), 0);
    // Id 1 is index 0. Default brings its own gain of 5.0, which shows that its values were
    // applied and not only its index stored.
    EXPECT_FLOAT_EQ(rawParameterValue(rig.processor, ParamIDs::gain), 5.0f);
}

// Changes the processor's state from outside, as a host or the audio thread would, then calls
// timerCallback by hand. One poll must be enough for the view to catch up.
TEST(View, PollingFollowsTheProcessor)
{
    Rig rig;
    auto& v = rig.view();

    // Amp: CAPTURE shows the capture controls and recolours the amp knobs.
    for (int amp : { 5, 2, 5, 0 })
    {
        // Amp 5 is CAPTURE. The order 5, 2, 5, 0 enters it twice and leaves it twice, so a control
        // that is shown but not hidden again, or a tooltip that isn't put back, is caught.
        setPlain(rig.processor, ParamIDs::amp, static_cast<float>(amp));
        v.timerCallback();
        EXPECT_EQ(v.loadCaptureButton.isVisible(), amp == 5) << amp;
        EXPECT_EQ(v.interfaceLevelSlider.isVisible(), amp == 5) << amp;
        EXPECT_EQ(v.masterKnob.slider.findColour(juce::Slider::rotarySliderFillColourId), ampAccentColour(amp)) << amp;
        EXPECT_EQ(v.gainKnob.slider.getTooltip().startsWith("Drive into the capture"), amp == 5) << amp;
    }

    // Tempo sync swaps the time knobs for the division boxes.
    setPlain(rig.processor, ParamIDs::delaySync, 1.0f);
    v.timerCallback();
    EXPECT_FALSE(v.delayTimeKnob.isVisible());
    EXPECT_TRUE(v.delayDivisionBox.isVisible());
    // Only the delay was synced. The tremolo keeps its rate knob, so the two swaps don't depend on
    // each other.
    EXPECT_TRUE(v.tremRateKnob.isVisible());
    EXPECT_FALSE(v.tremDivisionBox.isVisible());

    // A section switched off elsewhere is dimmed within one tick, its switch is not.
    setPlain(rig.processor, ParamIDs::gateOn, 0.0f);
    v.timerCallback();
    // JUCE stores a component's alpha in 8 bits, so 0.38 comes back as 97 / 255, about 0.3804.
    // Full alpha survives exactly and can be compared without slack.
    EXPECT_NEAR(v.gateThreshKnob.getAlpha(), 0.38f, 0.005f);
    EXPECT_FLOAT_EQ(v.gatePanel.powerSwitch.getAlpha(), 1.0f);
    setPlain(rig.processor, ParamIDs::gateOn, 1.0f);
    v.timerCallback();
    EXPECT_FLOAT_EQ(v.gateThreshKnob.getAlpha(), 1.0f);

    // Mode buttons follow a host change.
    setPlain(rig.processor, ParamIDs::reverbMode, 2.0f);
    v.timerCallback();
    EXPECT_TRUE(v.reverbModeButtons.buttons[2]->getToggleState());
    // The earlier choice has to go out as well, or two modes would appear to be on.
    EXPECT_FALSE(v.reverbModeButtons.buttons[0]->getToggleState());

    // Meters take the peaks (leaving 0 behind) and decay by 0.85 a tick.
    rig.processor.inputPeak = 0.5f;
    v.timerCallback();
    EXPECT_FLOAT_EQ(v.inputLevel, 0.5f);
    // Taking the peak resets it to 0, so the next poll sees only what was played since this one.
    EXPECT_EQ(rig.processor.inputPeak.load(), 0.0f);
    v.timerCallback();
    EXPECT_FLOAT_EQ(v.inputLevel, 0.5f * 0.85f);
    rig.processor.inputPeak = 0.1f;
    v.timerCallback();
    // The level is the larger of the new peak and the decayed old level. Here 0.5 has fallen to
    // 0.425 and now to 0.36125, which is above the new peak of 0.1, so the decay wins.
    EXPECT_FLOAT_EQ(v.inputLevel, 0.5f * 0.85f * 0.85f);

    // Section lights.
    struct Light
    {
        // The panel to look at, the step that puts the processor into the state, and the
        // brightness expected from 0 to 1.
        SectionPanel& panel;
        std::function<void()> set;
        float level;
    };
    // Compressor: 6 dB of reduction gives half brightness, and 15 dB is already capped at full.
    // Tremolo: brightest a quarter of the way through its cycle and dark at three quarters. Gate:
    // lit while open.
    const Light lights[] = {
        { v.compPanel, [&] { rig.processor.gainReductionDb = 0.0f; }, 0.0f },
        { v.compPanel, [&] { rig.processor.gainReductionDb = 6.0f; }, 0.5f },
        { v.compPanel, [&] { rig.processor.gainReductionDb = 15.0f; }, 1.0f },
        { v.tremoloPanel, [&] { rig.processor.tremoloPhase = 0.25f; }, 1.0f },
        { v.tremoloPanel, [&] { rig.processor.tremoloPhase = 0.75f; }, 0.0f },
        { v.gatePanel, [&] { rig.processor.gateOpen = true; }, 1.0f },
        { v.gatePanel, [&] { rig.processor.gateOpen = false; }, 0.0f },
        { v.vhsPanel, [&] { rig.processor.vhsRunning = false; }, 0.0f },
    };
    for (const auto& light : lights)
    {
        // Run just before the reading, because several rows write the same field and would
        // overwrite each other if they were all set up front. No poll follows, so light() must
        // work from the processor's present state.
        light.set();
        EXPECT_NEAR(light.panel.light(), light.level, 1.0e-5f) << light.panel.title;
    }

    // The preset note: fully visible for 5.4 s, gone at 6 s.
    v.presetNote = "A note";
    // In seconds, the unit of presetNoteTime.
    const double now = juce::Time::getMillisecondCounterHiRes() / 1000.0;
    for (auto [age, weight] : { std::pair { 1.0, 1.0f }, { 5.3, 1.0f }, { 5.7, 0.5f }, { 6.1, 0.0f } })
    {
        // Backdates the note instead of waiting for it to fade.
        v.presetNoteTime = now - age;
        // The fade lasts 0.6 s, from 5.4 to 6, so at 5.7 s half is left: (6 - 5.7) / 0.6 = 0.5.
        // The slack of 0.02 covers about 12 ms passing between the reading of the clock and this
        // call.
        EXPECT_NEAR(v.presetNoteWeight(), weight, 0.02f) << age;
    }

    // The cabinet caption.
    EXPECT_EQ(v.cabinetCaption(), "");
    setPlain(rig.processor, ParamIDs::cab, 4.0f);
    // Cabinet 4 needs a loaded impulse response. None is loaded here, so the caption names the
    // cabinet used in its place. It reads the parameter directly, with no poll in between.
    EXPECT_EQ(v.cabinetCaption(), "No IR loaded, using 2x12 Open Back");
}

// The decision is made on the names alone, as none of these paths is created by the test.
TEST(View, DropsAcceptOnlyCaptureFiles)
{
    Rig rig;
    auto& v = rig.view();
    struct Case
    {
        juce::StringArray files;
        bool wanted;
    };
    // One name ending in .nam, in upper or lower case, is enough, even beside other files. The
    // ending must be the last one and needs its dot, so "notes.nam.txt" and plain "nam" are turned
    // down, as is an empty list.
    const Case cases[] = {
        { { "/tmp/a.nam" }, true },
        { { "/tmp/LEAD.NAM" }, true },
        { { "/tmp/ir.wav", "/tmp/amp.Nam" }, true },
        { { "/tmp/ir.wav" }, false },
        { { "/tmp/notes.nam.txt" }, false },
        { { "/tmp/nam" }, false },
        { {}, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(v.isInterestedInFileDrag(c.files), c.wanted) << c.files.joinIntoString(", ");

    // Enter and exit only switch the hover flag; no load is started by them.
    v.fileDragEnter({ "/tmp/a.nam" }, 10, 10);
    EXPECT_TRUE(v.dragHover);
    v.fileDragExit({ "/tmp/a.nam" });
    EXPECT_FALSE(v.dragHover);
}

// Writes a small capture file.
juce::File writeCapture(const juce::File& folder, const juce::String& name, std::uint32_t seed)
{
    auto file = folder.getChildFile(name);
    // Overwrites a file of the same name, so a test may write the same capture again.
    file.replaceWithText(juce::String::fromUTF8(nam_test::wavenet_document(seed).text().c_str()));
    return file;
}

// Drives the slot by hand, since no messages are pumped while this waits. It gives up after 4000
// rounds of 5 ms, about 20 seconds plus the polls, and then returns false.
bool waitForLoader(CaptureSlot& slot)
{
    for (int i = 0; i < 4000 && slot.isLoading(); ++i)
    {
        slot.poll();
        juce::Thread::sleep(5);
    }
    // Runs even if the loop never did, so a result that arrived after the loop's last poll is
    // still taken up.
    slot.poll();
    return !slot.isLoading();
}

// Loading runs in the background: a drop returns at once, and the outcome can be read only after
// waitForLoader. Each outcome is then polled into the view before its status line is compared.
TEST(View, DroppedCapturesLoadAndReportMissingFiles)
{
    Rig rig;
    auto& v = rig.view();
    const auto folder = privateHome.folder.getChildFile("drops");
    folder.createDirectory();
    const auto good = writeCapture(folder, "Crunch.nam", 3);

    // A missing file: CAPTURE is selected at once and the loader's error is shown.
    v.filesDropped({ folder.getChildFile("gone.wav").getFullPathName(), folder.getChildFile("gone.NAM").getFullPathName(),
                     good.getFullPathName() },
                   0, 0);
    EXPECT_FALSE(v.dragHover);
    // Checked before the wait: the amp switches with the drop and doesn't depend on how the load
    // ends.
    EXPECT_EQ(v.currentAmp(), 5);
    ASSERT_TRUE(waitForLoader(rig.processor.captureSlot));
    v.timerCallback();
    const auto [message, colour] = v.captureStatusLine();
    EXPECT_TRUE(message.isNotEmpty());
    EXPECT_EQ(message, rig.processor.captureSlot.getStatusMessage());
    EXPECT_EQ(colour, palette::alert);
    // The drop also held a good capture after the missing one. Only the first .nam name is tried;
    // the .wav is passed over and nothing falls back to the later file.
    EXPECT_FALSE(rig.processor.captureSlot.hasCapture());

    // The next drop loads, and the name line and description follow.
    v.filesDropped({ good.getFullPathName() }, 0, 0);
    // Read before any poll, so the line must already stand for the new load and not for the
    // earlier error.
    EXPECT_EQ(v.captureStatusLine().first, "Loading...");
    ASSERT_TRUE(waitForLoader(rig.processor.captureSlot));
    v.timerCallback();
    EXPECT_TRUE(rig.processor.captureSlot.hasCapture());
    EXPECT_EQ(v.captureStatusLine().first, rig.processor.captureSlot.getDescription());
    EXPECT_EQ(v.captureStatusLine().second, palette::textDim);
    EXPECT_TRUE(v.capturePrevButton.isEnabled());

    // Calibration is a machine-wide setting.
    v.calibrateButton.setToggleState(true, juce::dontSendNotification);
    // The toggle state was set silently above, so this call does what a click would do after
    // flipping the button: it copies the button's state into the setting.
    v.toggleCalibrate();
    EXPECT_TRUE(MachineSettings::getInstance().getCalibrateInput());
    v.timerCallback();
    EXPECT_TRUE(v.interfaceLevelSlider.isEnabled());
    // Changed behind the view's back, as another instance would; the next poll must bring both
    // button and slider into line. It also leaves calibration off for later tests in the same
    // process, which share this object.
    MachineSettings::getInstance().setCalibrateInput(false);
    v.timerCallback();
    EXPECT_FALSE(v.calibrateButton.getToggleState());
    EXPECT_FALSE(v.interfaceLevelSlider.isEnabled());
    // Disabled controls are also faded. The slack covers the 8-bit alpha, where 0.55 is kept as
    // 140 / 255, about 0.549.
    EXPECT_NEAR(v.interfaceLevelSlider.getAlpha(), 0.55f, 0.005f);
}

// A capture whose output runs out of range is muted on the audio thread; the next poll
// of the processor's timer says why where a failed load says why, and the next capture
// that loads clears it.
TEST(View, AMutedCaptureSaysWhy)
{
    Rig rig;
    auto& v = rig.view();
    auto& slot = rig.processor.captureSlot;
    const auto folder = privateHome.folder.getChildFile("muted");
    folder.createDirectory();
    nam_test::LinearShape shape;
    shape.bias = false;
    const auto broken = folder.getChildFile("Broken.nam");
    // With no bias, all eight values are weights of the linear model. 3.0e38 is still a finite
    // float, but eight samples near the sine's peak of 0.3 can add up to 8 * 0.3 * 3.0e38 =
    // 7.2e38, beyond the largest float of about 3.4e38.
    ASSERT_TRUE(broken.replaceWithText(juce::String::fromUTF8(
        nam_test::linear_document(shape, std::vector<float>(8, 3.0e38f)).text().c_str())));
    juce::String error;
    // The file has to load without an error: the trouble appears only when audio runs through it,
    // which is what sets this case apart from a failed load.
    ASSERT_TRUE(velvane::editor::loadCapture(rig, broken, error)) << error;

    // The audio thread alone changes no message: nothing until the timer has looked.
    juce::AudioBuffer<float> block(2, Rig::blockSize);
    // A steady tone on both channels. Silence would not do, as zero times any finite weight stays
    // zero and nothing would overflow.
    for (int i = 0; i < Rig::blockSize; ++i)
        for (int ch = 0; ch < 2; ++ch)
            block.setSample(ch, i, 0.3f * std::sin(0.05f * static_cast<float>(i)));
    juce::MidiBuffer midi;
    rig.processor.processBlock(block, midi);
    EXPECT_TRUE(slot.getStatusMessage().isEmpty());
    // As in a host, the processor's timer (which playRiff runs) turns it into the
    // message, and the view's next poll shows it.
    velvane::editor::playRiff(rig, 0.2);
    EXPECT_EQ(v.captureStatusLine(), std::make_pair(juce::String(CaptureSlot::kMutedCaptureMessage), palette::alert));
    // The capture is muted but still loaded, so its name stays in place beside the reason.
    EXPECT_EQ(slot.getDisplayName(), "Broken");

    ASSERT_TRUE(velvane::editor::loadCapture(rig, writeCapture(folder, "Crunch.nam", 3), error)) << error;
    velvane::editor::playRiff(rig, 0.2);
    // The description in the normal text colour means that both the message and its alert colour
    // are gone.
    EXPECT_EQ(v.captureStatusLine(), std::make_pair(slot.getDescription(), palette::textDim));
}

// The processor outlives its editors here, so a tuner flag left set by one of them would stay set
// with no window to clear it. Three rounds also check that each new editor starts with its tuner
// button off.
TEST(View, ClosingWithTheTunerOpenUnmutes)
{
    VelvaneProcessor processor;
    for (int round = 0; round < 3; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
        // Refers into the editor and must not be used after editor.reset() below.
        auto& view = dynamic_cast<VelvaneEditor&>(*editor).view;
        EXPECT_FALSE(view.tunerButton.getToggleState());
        view.tunerButton.triggerClick();
        velvane::test::pumpMessagesUntil([&] { return processor.tunerOpen.load(); }, 2000);
        EXPECT_TRUE(processor.tunerOpen.load());
        EXPECT_TRUE(view.tunerOverlay.isVisible());
        EXPECT_FALSE(view.ampVisual.isVisible());
        // Above every control (only the always-on-top tooltip window may be higher).
        for (auto* child : view.getChildren())
            if (child != &view.tooltipWindow)
            {
                // JUCE draws children in index order, so the overlay needs the highest index to
                // lie on top of the controls it covers.
                EXPECT_LE(view.getIndexOfChildComponent(child), view.getIndexOfChildComponent(&view.tunerOverlay));
            }
        // Destroyed with the tuner still open, which leaves the clean-up to the destructors alone.
        editor.reset();
        EXPECT_FALSE(processor.tunerOpen.load()) << round;
    }
}

// The editor stays alive here and is only hidden, so no destructor can close the tuner. The view
// has to notice it while polling.
TEST(View, HidingTheWindowClosesTheTuner)
{
    // Comes before the editor is put on the desktop, since a real window needs a display to open
    // on.
    velvane::test::prepareVirtualDisplay();
    Rig rig;
    auto& editor = *rig.editor;
    editor.addToDesktop(0);
    editor.setVisible(true);
    // A poll with the window already showing, so that the later hide is a change the view can see.
    rig.view().timerCallback();
    rig.view().tunerButton.setToggleState(true, juce::dontSendNotification);
    // Called directly after a silent toggle, which avoids waiting for a click to travel through
    // the message loop.
    rig.view().toggleTuner();
    ASSERT_TRUE(rig.processor.tunerOpen.load());
    rig.view().timerCallback();
    EXPECT_TRUE(rig.processor.tunerOpen.load()); // still showing: stays open
    editor.setVisible(false);
    rig.view().timerCallback();
    EXPECT_FALSE(rig.processor.tunerOpen.load());
    // The button has to fall back together with the flag; if it stayed lit, the next click would
    // switch it off instead of opening the tuner.
    EXPECT_FALSE(rig.view().tunerButton.getToggleState());
    editor.removeFromDesktop();
}

// Passes mainly by not crashing. Choosers, loads, timers and clicks are left pending when the
// editor goes, and messages are pumped afterwards so that any late callback runs while the view no
// longer exists.
TEST(View, CallbacksAreSafeAfterTheViewIsGone)
{
    VelvaneProcessor processor;
    processor.setPlayConfigDetails(2, 2, 48000.0, 512);
    processor.prepareToPlay(48000.0, 512);
    const auto folder = privateHome.folder.getChildFile("lifetime");
    folder.createDirectory();
    const auto capture = writeCapture(folder, "Lead.nam", 5);

    // Destroyed with a file chooser open and a capture loading.
    {
        // The inner scope destroys the editor at its end, while the processor and its capture slot
        // live on.
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
        auto& view = dynamic_cast<VelvaneEditor&>(*editor).view;
        view.loadCaptureFile(capture);
        view.chooseCapture();
        velvane::test::pumpMessages(50);
        view.chooseIR(); // replaces the first chooser
        velvane::test::pumpMessages(50);
    }
    // Gives callbacks from the closed choosers the chance to arrive after the view's end. Without
    // this they might never run within the test.
    velvane::test::pumpMessages(100);
    ASSERT_TRUE(waitForLoader(processor.captureSlot));
    // The load was started by a view that is gone, yet it completes, because the slot belongs to
    // the processor.
    EXPECT_TRUE(processor.captureSlot.hasCapture());

    // Reopened many times while the processor's timer and the host's threads go on.
    for (int round = 0; round < 5; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
        velvane::test::pumpMessages(40);
        auto& view = dynamic_cast<VelvaneEditor&>(*editor).view;
        // The amp was switched to CAPTURE by the first editor's load. It is kept in the processor,
        // so every new view must show it.
        EXPECT_EQ(view.currentAmp(), 5);
        view.presetNextButton.triggerClick(); // a click still queued when the editor goes
    }
    // Works through what the last round left in the queue while the processor still exists.
    velvane::test::pumpMessages(100);
    processor.releaseResources();
}
} // namespace
