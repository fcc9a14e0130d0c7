// The view's widgets: the grid layout, knobs, section panels, choice buttons and the
// power button, on a processor's own parameter tree.
#include "UiTestSupport.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "ui/VelvaneLook.h"
#include "ui/Widgets.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using velvane::test::describe;
using velvane::test::near;
using R = juce::Rectangle<int>;

// Cells have equal size, and a last row with fewer items is moved to the middle instead of
// starting at the left.
TEST(Widgets, GridCentresShortRows)
{
    struct Case
    {
        const char* what;
        int count, columns;
        R area;
        std::vector<R> expected;
    };
    // Five in three columns: cells are 90 / 3 = 30 wide, and the last two leave 30 pixels free, so
    // they start at 15. Three in two columns: the single last cell starts at 8 + (152 - 76) / 2 =
    // 46. An area of no size puts every item at its corner.
    const Case cases[] = {
        { "five in three columns", 5, 3, { 0, 0, 90, 60 }, { { 0, 0, 30, 30 }, { 30, 0, 30, 30 }, { 60, 0, 30, 30 }, { 15, 30, 30, 30 }, { 45, 30, 30, 30 } } },
        { "three in two columns", 3, 2, { 8, 38, 152, 178 }, { { 8, 38, 76, 89 }, { 84, 38, 76, 89 }, { 46, 127, 76, 89 } } },
        { "one column", 2, 1, { 8, 38, 84, 178 }, { { 8, 38, 84, 89 }, { 8, 127, 84, 89 } } },
        { "no columns counts as one", 2, 0, { 0, 0, 40, 40 }, { { 0, 0, 40, 20 }, { 0, 20, 40, 20 } } },
        { "zero-sized area", 3, 2, { 5, 5, 0, 0 }, { { 5, 5, 0, 0 }, { 5, 5, 0, 0 }, { 5, 5, 0, 0 } } },
    };
    for (const auto& c : cases)
    {
        // Owns the components; the list beside it holds plain pointers, as layoutGrid takes them.
        std::vector<std::unique_ptr<juce::Component>> owned;
        std::vector<juce::Component*> components;
        for (int i = 0; i < c.count; ++i)
        {
            owned.push_back(std::make_unique<juce::Component>());
            // Matches no expected rectangle, so an item that layoutGrid skips can't pass by
            // chance.
            owned.back()->setBounds(-1, -1, 1, 1);
            components.push_back(owned.back().get());
        }
        layoutGrid(c.area, components, c.columns);
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(components[static_cast<size_t>(i)]->getBounds(), c.expected[static_cast<size_t>(i)])
                << c.what << ", item " << i << ": " << components[static_cast<size_t>(i)]->getBounds().toString();
    }
    // No items means no rows, so the row height must not be worked out by dividing by their
    // number.
    layoutGrid({ 0, 0, 10, 10 }, {}, 3); // nothing to place
}

struct TreeFixture
{
    VelvaneProcessor processor;
    // Refers into the processor, so it has to be declared after it: members are built in order.
    juce::AudioProcessorValueTreeState& tree = processor.valueTreeState;

    void set(const juce::String& id, float plain) { setParameterPlain(tree, id, plain); }
};

// Uses ids of the expected kind, of no parameter and of the wrong kind; the last two must still
// give a usable widget.
TEST(Widgets, KnobsAndChoiceButtonsFollowTheirParameters)
{
    TreeFixture f;
    Knob attached(f.tree, ParamIDs::reverbPre, "Pre-delay", palette::reverb);
    EXPECT_EQ(attached.label.getText(), "PRE-DELAY");
    EXPECT_NE(attached.attachment, nullptr);
    const auto* pre = f.tree.getParameter(ParamIDs::reverbPre);
    // The slider works in plain units while the parameter stores its default from 0 to 1, hence
    // the conversion.
    EXPECT_NEAR(attached.slider.getDoubleClickReturnValue(), pre->convertFrom0to1(pre->getDefaultValue()), 1.0e-4);
    attached.setBounds(0, 0, 80, 100);
    EXPECT_EQ(attached.label.getBounds(), R(0, 0, 80, 14));
    EXPECT_EQ(attached.slider.getBounds(), R(0, 14, 80, 86));

    // An id the tree doesn't know leaves a knob with its label but no attachment, and no default
    // to return to on a double click.
    Knob loose(f.tree, "noSuchParameter", "Ghost", palette::gate);
    EXPECT_EQ(loose.label.getText(), "GHOST");
    EXPECT_EQ(loose.attachment, nullptr);
    EXPECT_FALSE(loose.slider.isDoubleClickReturnEnabled());

    ChoiceButtons modes(f.tree, ParamIDs::reverbMode, palette::reverb);
    ASSERT_EQ(modes.buttons.size(), 3);
    EXPECT_EQ(modes.buttons[2]->getButtonText(), "GATED");
    modes.setBounds(0, 0, 190, 24);
    // Three buttons share 190 pixels. Widths of 60 with the second at 64 leave 4 pixels between
    // neighbours.
    EXPECT_EQ(modes.buttons[1]->getBounds(), R(64, 0, 60, 24));
    modes.select(2);
    EXPECT_FLOAT_EQ(rawParameterValue(f.tree, ParamIDs::reverbMode), 2.0f);
    // Lit by select itself, without a refresh.
    EXPECT_TRUE(modes.buttons[2]->getToggleState());
    f.set(ParamIDs::reverbMode, 1.0f); // changed elsewhere: shown after the next refresh
    modes.refresh();
    EXPECT_TRUE(modes.buttons[1]->getToggleState());
    EXPECT_FALSE(modes.buttons[2]->getToggleState());

    ChoiceButtons none(f.tree, ParamIDs::gain, palette::reverb); // not a choice parameter
    EXPECT_EQ(none.buttons.size(), 0);
    none.setBounds(0, 0, 100, 20); // lays out nothing
}

TEST(Widgets, SectionPanelSwitchDimsItsControls)
{
    TreeFixture f;
    SectionPanel panel(f.tree, "GATE", palette::gate, ParamIDs::gateOn);
    // The panel's title is put in lower case for the tooltip.
    EXPECT_EQ(panel.powerSwitch.getTooltip(), "Switch gate on or off");
    juce::Component control;
    panel.addAndMakeVisible(control);
    juce::Rectangle<int> laidOut { -1, -1, -1, -1 };
    // The panel hands its owner the area left for controls; recording it shows what layout
    // receives.
    panel.layout = [&](R area) { laidOut = area; };

    panel.setBounds(0, 0, 100, 224);
    EXPECT_EQ(panel.powerSwitch.getBounds(), R(56, 8, 36, 20));
    // The switch ends 8 pixels from the right edge: 100 - 8 - 36 = 56. The controls get the width
    // less 8 on each side, 84, and the height less 38 above and 8 below, 178.
    EXPECT_EQ(laidOut, R(8, 38, 84, 178));
    EXPECT_FLOAT_EQ(control.getAlpha(), 1.0f);

    f.set(ParamIDs::gateOn, 0.0f);
    panel.refreshLook();
    EXPECT_NEAR(control.getAlpha(), 0.38f, 0.005f);
    // The children are faded one by one. Fading the panel as a whole would take the switch with
    // it.
    EXPECT_FLOAT_EQ(panel.powerSwitch.getAlpha(), 1.0f);
    f.set(ParamIDs::gateOn, 1.0f);
    panel.refreshLook();
    EXPECT_FLOAT_EQ(control.getAlpha(), 1.0f);

    // Smaller than its header: the switch is still placed, the controls get no height.
    panel.setBounds(0, 0, 60, 20);
    // 20 - 38 - 8 is negative and has to end as 0, not as a negative height passed to the
    // controls.
    EXPECT_EQ(laidOut.getHeight(), 0);
    EXPECT_FALSE(panel.powerSwitch.getBounds().isEmpty());
}

// The toggle state means bypassed, so the button is lit while it is off.
TEST(Widgets, PowerSymbolLightsOnlyWhileActive)
{
    VelvaneLook look;
    PowerButton button;
    button.setLookAndFeel(&look);
    button.setBounds(0, 0, 30, 30);
    // The symbol's stem: a vertical line through the middle, above the centre.
    auto stem = [&] { return velvane::test::paintComponent(button).getPixelAt(15, 9); };
    const auto active = stem();
    EXPECT_TRUE(near(active, palette::display, 24)) << describe(active);
    button.setToggleState(true, juce::dontSendNotification); // bypassed
    const auto bypassed = stem();
    EXPECT_TRUE(near(bypassed, palette::textDim, 24)) << describe(bypassed);
    // The glow around the face only while active.
    button.setToggleState(false, juce::dontSendNotification);
    // A pixel on the left edge, outside the round face. Nothing else is painted there, so its
    // alpha tells whether the glow is drawn.
    EXPECT_GT(velvane::test::paintComponent(button).getPixelAt(0, 15).getAlpha(), 0);
    button.setToggleState(true, juce::dontSendNotification);
    EXPECT_EQ(velvane::test::paintComponent(button).getPixelAt(0, 15).getAlpha(), 0);
    // The button doesn't own the look, so it is detached before the two are destroyed.
    button.setLookAndFeel(nullptr);
}
} // namespace
