/*
 * Builds the plugin window's JUCE controls and ties them to parameters in an
 * AudioProcessorValueTreeState, which has to outlive them. Knobs and section switches stay in step
 * through attachments, while choice buttons write with setParameterPlain and read back with
 * rawParameterValue. Neither the lit choice button nor a section's dimming registers a listener,
 * so refresh() and refreshLook() must be called again for them to follow a change made elsewhere.
 * A section gets its content from the optional callbacks layout, light and headerPainter, each
 * tested before it is called.
 */
#include "ui/Widgets.h"

#include "plugin/PluginProcessor.h"
#include "ui/VelvaneLook.h"

#include <cmath>

float rawParameterValue(const juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId)
{
    // The pointer is null for an ID the tree does not know. Relaxed order is enough because one
    // independent number is read and no other memory is synchronised through it.
    if (const auto* value = tree.getRawParameterValue(parameterId))
        return value->load(std::memory_order_relaxed);
    return 0.0f;
}

float rawParameterValue(VelvaneProcessor& processor, const juce::String& parameterId)
{
    return rawParameterValue(processor.valueTreeState, parameterId);
}

void fillChoiceBox(juce::ComboBox& box, juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId)
{
    // Ids start at 1 because a ComboBox uses id 0 for "nothing selected". Items are appended
    // without clearing the box, so a second call on the same box would add the choices again with
    // ids already in use.
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*>(tree.getParameter(parameterId)))
        box.addItemList(choice->choices, 1);
}

void setParameterPlain(juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId, float plain)
{
    auto* parameter = tree.getParameter(parameterId);
    if (parameter == nullptr)
        return;
    const auto& range = parameter->getNormalisableRange();
    // Begin, set and end must stay in this order, so that the host can record the change as one
    // complete edit.
    parameter->beginChangeGesture();
    // Snapping comes first because it clamps and rounds in plain units, and convertTo0to1 expects
    // a value inside the range. With a linear range of 0 to 10 in steps of 1, a plain 12.3 becomes
    // 10 and is sent as 1.0, and 3.4 becomes 3 and is sent as 0.3.
    parameter->setValueNotifyingHost(range.convertTo0to1(range.snapToLegalValue(plain)));
    parameter->endChangeGesture();
}

void layoutGrid(juce::Rectangle<int> area, const std::vector<juce::Component*>& components, int columns)
{
    const int n = static_cast<int>(components.size());
    if (n == 0)
        return;
    columns = juce::jmax(columns, 1);
    // Division rounded up, so a partly filled last row counts: 7 components in 3 columns give (7 +
    // 2) / 3 = 3 rows. Both n and columns are at least 1 here, so rows is never zero in the
    // division below.
    const int rows = (n + columns - 1) / columns;
    const int cellW = juce::jmax(area.getWidth() / columns, 0);
    const int cellH = juce::jmax(area.getHeight() / rows, 0);
    for (int k = 0; k < n; ++k)
    {
        const int row = k / columns, column = k % columns;
        const int inRow = juce::jmin(n - row * columns, columns);
        // Half the width the row does not use goes to its left. With 7 components in 3 columns
        // over a width of 300, cells are 100 wide and the last row holds one, so it starts at (300
        // - 100) / 2 = 100. In full rows this splits the pixels lost to integer division.
        const int x = area.getX() + (area.getWidth() - cellW * inRow) / 2 + cellW * column;
        const int y = area.getY() + cellH * row;
        // A null entry still counts towards n and keeps its cell, so it leaves a gap in the grid.
        if (components[static_cast<size_t>(k)] != nullptr)
            components[static_cast<size_t>(k)]->setBounds(x, y, cellW, cellH);
    }
}

namespace
{
// Fills the rounded rectangle `area` with a vertical gradient from `top` to `bottom`.
// Every row of such a gradient is one colour, so the part between the rounded ends is
// filled as runs of rows of equal colour: solid fills cost a fraction of a gradient
// fill per pixel, and the section panels are the largest area of the window. The
// rounded ends are filled with the gradient itself.
void fillVerticalGradient(juce::Graphics& g, juce::Rectangle<int> area, float radius, juce::Colour top,
                          juce::Colour bottom)
{
    const auto bounds = area.toFloat();
    const juce::ColourGradient gradient(top, 0.0f, bounds.getY(), bottom, 0.0f, bounds.getBottom(), false);
    // Half the height is the upper limit, so the two end bands cannot overlap: radius 10 gives 10
    // rows in a tall area, but 7 in one 15 rows high, leaving a single middle row.
    const int band = juce::jmin(static_cast<int>(std::ceil(radius)), area.getHeight() / 2);
    {
        // The saved state ends with this block and takes the clip with it. Otherwise the solid
        // rows below would be clipped away, as they lie outside both bands.
        juce::Graphics::ScopedSaveState save(g);
        juce::RectangleList<int> ends(area.withHeight(band));
        ends.addWithoutMerging(area.withTrimmedTop(area.getHeight() - band));
        g.reduceClipRegion(ends);
        g.setGradientFill(gradient);
        // The full shape is drawn under the clip, so the corners and the gradient positions are
        // those of one undivided rectangle.
        g.fillRoundedRectangle(bounds, radius);
    }
    const double height = juce::jmax(1.0, static_cast<double>(area.getHeight()));
    auto colourOfRow = [&](int y) {
        // Half a row is added to sample the gradient at the row's centre: in an area 100 rows high
        // the first row is at 0.005 and the last at 0.995.
        return gradient.getColourAtPosition((y - area.getY() + 0.5) / height);
    };
    const int end = area.getBottom() - band;
    for (int y = area.getY() + band; y < end;)
    {
        const auto colour = colourOfRow(y);
        // Starting one row on means each pass covers at least one row, so the outer loop always
        // advances.
        int next = y + 1;
        while (next < end && colourOfRow(next) == colour)
            ++next;
        g.setColour(colour);
        g.fillRect(area.getX(), y, area.getWidth(), next - y);
        y = next;
    }
}
} // namespace

// ---------------------------------------------------------------------------------

Knob::Knob(juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId, const juce::String& name,
           juce::Colour colour)
{
    slider.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    // Angles run clockwise from the top, so the dial goes from lower left (225 degrees) to lower
    // right (495, or 135 a turn later). That is a sweep of 270 degrees with the gap at the bottom,
    // and the midpoint, 2 pi, points straight up. The last argument stops a drag at the ends
    // instead of wrapping round.
    slider.setRotaryParameters(1.25f * juce::MathConstants<float>::pi, 2.75f * juce::MathConstants<float>::pi, true);
    slider.setColour(juce::Slider::rotarySliderFillColourId, colour);
    slider.setTextBoxStyle(juce::Slider::TextBoxBelow, false, 80, 16);
    addAndMakeVisible(slider);

    label.setText(name.toUpperCase(), juce::dontSendNotification);
    label.setJustificationType(juce::Justification::centred);
    label.setFont(themeFont(10.0f, true, 0.05f));
    label.setColour(juce::Label::textColourId, palette::textDim);
    // Clicks on the caption pass through to the knob component behind it.
    label.setInterceptsMouseClicks(false, false);
    addAndMakeVisible(label);

    if (auto* parameter = tree.getParameter(parameterId))
    {
        // The attachment refers to the slider, so it must be destroyed first. Declaring it after
        // the slider in the class ensures that, as members are destroyed in reverse order.
        attachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(tree, parameterId, slider);
        const auto& range = parameter->getNormalisableRange();
        // The parameter reports its default in the 0 to 1 form, while the slider works in plain
        // units, hence the conversion.
        slider.setDoubleClickReturnValue(true, range.convertFrom0to1(parameter->getDefaultValue()));
    }
}

void Knob::resized()
{
    const int labelHeight = juce::jmin(getHeight(), 14);
    label.setBounds(0, 0, getWidth(), labelHeight);
    // The text box takes the knob's current width, replacing the fixed size given in the
    // constructor.
    slider.setTextBoxStyle(juce::Slider::TextBoxBelow, false, getWidth(), 15);
    slider.setBounds(0, labelHeight, getWidth(), getHeight() - labelHeight);
}

void Knob::setFillColour(juce::Colour colour)
{
    // The constructor sets this colour on the slider itself, so the lookup finds the last one
    // applied and needs no search through parent components.
    if (slider.findColour(juce::Slider::rotarySliderFillColourId, false) == colour)
        return;
    slider.setColour(juce::Slider::rotarySliderFillColourId, colour);
    slider.repaint();
}

// ---------------------------------------------------------------------------------

SectionPanel::SectionPanel(juce::AudioProcessorValueTreeState& t, const juce::String& titleText, juce::Colour c,
                           const juce::String& switchParameter)
    : colour(c), tree(t), title(titleText), switchId(switchParameter)
{
    powerSwitch.setClickingTogglesState(true);
    powerSwitch.setColour(juce::TextButton::buttonOnColourId, colour);
    powerSwitch.setColour(juce::TextButton::textColourOnId, palette::background);
    powerSwitch.setTooltip("Switch " + title.toLowerCase() + " on or off");
    // With an unknown switchId no attachment is made, and isOn() reports false because
    // rawParameterValue falls back to 0.
    if (tree.getParameter(switchId) != nullptr)
        switchAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(tree, switchId, powerSwitch);
    addAndMakeVisible(powerSwitch);
}

bool SectionPanel::isOn() const
{
    // Reads the parameter rather than the button. A switch parameter holds 0 or 1, so the halfway
    // mark separates the two.
    return rawParameterValue(tree, switchId) > 0.5f;
}

void SectionPanel::resized()
{
    const int header = juce::jmin(getHeight(), headerHeight);
    auto headerArea = juce::Rectangle<int>(0, 0, getWidth(), header);
    // The switch takes the right end of the header: in a panel 200 wide, 54 pixels are cut off, 8
    // trimmed from each side and 2 more from the left, giving x 156 to 192 and y 8 to 28.
    auto switchArea = headerArea.removeFromRight(juce::jmin(getWidth(), 54)).reduced(8);
    switchArea.removeFromLeft(2);
    powerSwitch.setBounds(switchArea);

    // Leaves 8 pixels at the sides and bottom and 2 under the header. A 200 by 150 panel passes on
    // x 8, y 38, width 184 and height 104. The lower limit of 0 keeps a very small panel from
    // passing a negative size.
    if (layout)
        layout({ 8, header + 2, juce::jmax(getWidth() - 16, 0), juce::jmax(getHeight() - header - 10, 0) });

    lastOn = !powerSwitch.getToggleState();
    refreshLook();
}

void SectionPanel::refreshLook()
{
    const bool on = isOn();
    if (on == lastOn)
        return;
    lastOn = on;
    const float alpha = on ? 1.0f : 0.38f;
    // The switch itself is left out, so it keeps its full strength while the section is off. Alpha
    // alters the look alone: dimmed controls still react to the mouse.
    for (auto* child : getChildren())
        if (child != &powerSwitch && std::abs(child->getAlpha() - alpha) > 1.0e-4f)
            child->setAlpha(alpha);
    repaint();
}

void SectionPanel::paint(juce::Graphics& g)
{
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    const bool on = isOn();

    fillVerticalGradient(g, getLocalBounds(), 10.0f, palette::panel.brighter(0.06f), palette::panel);

    g.setColour(colour.withAlpha(on ? 0.22f : 0.07f));
    g.drawRoundedRectangle(0.5f, 0.5f, w - 1.0f, h - 1.0f, 10.0f, 1.0f);

    if (on)
    {
        // Both ends use the section colour at zero alpha, so the line fades out without shifting
        // in hue.
        juce::ColourGradient accent(colour.withAlpha(0.0f), 8.0f, 0.0f, colour.withAlpha(0.0f), w - 8.0f, 0.0f, false);
        // The cast picks the 0 to 255 overload of withAlpha, since a plain int would be ambiguous
        // with the float one. 0xb2 is 178, about 70 percent.
        accent.addColour(0.5, colour.withAlpha(static_cast<juce::uint8>(0xb2)));
        g.setGradientFill(accent);
        g.fillRect(juce::Rectangle<float>(8.0f, 0.0f, w - 16.0f, 1.2f));
    }

    const auto titleFont = themeFont(12.5f, true, 0.1f);
    g.setFont(titleFont);
    const juce::Rectangle<float> titleArea(12.0f, 0.0f, w - 64.0f, 36.0f);
    // A headerPainter replaces the title text entirely. It is called with the title font already
    // set, but has to choose its own colour.
    if (headerPainter)
        headerPainter(g, titleArea);
    else if (!on)
    {
        g.setColour(palette::textDim);
        g.drawText(title, titleArea, juce::Justification::centredLeft, true);
    }
    else
        drawGlowText(g, title, titleArea, juce::Justification::centredLeft, colour, 1.0f);

    if (light)
    {
        // The callback is asked for a level while the section is on; otherwise the dot shows just
        // its unlit base.
        const float level = on ? juce::jlimit(0.0f, 1.0f, light()) : 0.0f;
        const float x = 12.0f + juce::GlyphArrangement::getStringWidth(titleFont, title) + 9.0f;
        g.setColour(palette::outline);
        g.fillEllipse(x, 15.0f, 6.0f, 6.0f);
        if (level > 0.01f)
        {
            // The halo is 12 wide and starts 3 pixels up and left of the 6 pixel dot, so both
            // share a centre, at y 18 in the middle of the header.
            g.setColour(colour.withAlpha(level * 0.25f));
            g.fillEllipse(x - 3.0f, 12.0f, 12.0f, 12.0f);
            g.setColour(colour.withAlpha(level));
            g.fillEllipse(x, 15.0f, 6.0f, 6.0f);
        }
    }
}

// ---------------------------------------------------------------------------------

ChoiceButtons::ChoiceButtons(juce::AudioProcessorValueTreeState& t, const juce::String& id, juce::Colour colour)
    : tree(t), parameterId(id)
{
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*>(tree.getParameter(parameterId)))
    {
        for (int i = 0; i < choice->choices.size(); ++i)
        {
            auto* button = buttons.add(new juce::TextButton(choice->choices[i].toUpperCase()));
            button->setColour(juce::TextButton::buttonOnColourId, colour);
            // A click must not flip the button itself: the lit state comes from the parameter,
            // through select() and refresh().
            button->setClickingTogglesState(false);
            button->onClick = [this, i] { select(i); };
            addAndMakeVisible(button);
        }
    }
    refresh();
}

void ChoiceButtons::refresh()
{
    const int index = static_cast<int>(rawParameterValue(tree, parameterId));
    // Changes are made without notification, because a notifying toggle would run onClick and so
    // call select() again.
    for (int i = 0; i < buttons.size(); ++i)
        if (buttons[i]->getToggleState() != (i == index))
            buttons[i]->setToggleState(i == index, juce::dontSendNotification);
}

void ChoiceButtons::select(int index)
{
    if (tree.getParameter(parameterId) == nullptr)
        return;
    setParameterPlain(tree, parameterId, static_cast<float>(index));
    refresh();
}

void ChoiceButtons::setTooltips(const juce::StringArray& texts)
{
    // Surplus texts are ignored, and buttons beyond the last text keep the tooltip they had.
    for (int i = 0; i < juce::jmin(buttons.size(), texts.size()); ++i)
        buttons[i]->setTooltip(texts[i]);
}

void ChoiceButtons::resized()
{
    const int n = buttons.size();
    if (n == 0)
        return;
    // The gaps of 4 pixels are taken off before dividing: 3 buttons in 308 pixels get (308 - 8) /
    // 3 = 100 each. Any remainder stays empty at the right.
    const int width = (getWidth() - 4 * (n - 1)) / n;
    auto row = getLocalBounds();
    for (int i = 0; i < n; ++i)
    {
        buttons[i]->setBounds(row.removeFromLeft(width));
        row.removeFromLeft(4);
    }
}

// ---------------------------------------------------------------------------------

PowerButton::PowerButton() : juce::Button("Bypass")
{
    setClickingTogglesState(true);
}

void PowerButton::paintButton(juce::Graphics& g, bool highlighted, bool down)
{
    const float w = static_cast<float>(juce::jmax(getWidth() - 2, 0));
    const float h = static_cast<float>(juce::jmax(getHeight() - 2, 0));
    const bool bypassed = getToggleState();

    auto face = bypassed ? palette::controlFace : palette::outline;
    if (highlighted || down)
        face = face.brighter(0.12f);
    g.setColour(face);
    g.fillEllipse(1.0f, 1.0f, w, h);

    if (!bypassed)
    {
        // The lit look belongs to the untoggled state, since toggled means bypassed.
        g.setColour(palette::display.withAlpha(static_cast<juce::uint8>(0x1f)));
        g.fillEllipse(-1.0f, -1.0f, w + 4.0f, h + 4.0f);
        g.setColour(palette::display.withAlpha(static_cast<juce::uint8>(0x4c)));
        g.drawEllipse(2.0f, 2.0f, juce::jmax(w - 2.0f, 0.0f), juce::jmax(h - 2.0f, 0.0f), 2.0f);
    }

    const float cx = w * 0.5f + 1.0f, r = 0.24f * w;
    juce::Path arc;
    // Angles are in radians clockwise from the top, so starting at 0.75 and stopping 0.75 short of
    // a full turn leaves an opening of 1.5 radians, about 86 degrees, centred at the top for the
    // stem drawn below.
    arc.addCentredArc(cx, h * 0.5f + 2.0f, r, r, 0.0f, 0.75f, juce::MathConstants<float>::twoPi - 0.75f, true);
    g.setColour(bypassed ? palette::textDim : palette::display);
    g.strokePath(arc, juce::PathStrokeType(2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    g.drawLine(cx, h * 0.5f - r - 1.0f, cx, h * 0.5f, 2.0f);
}

// ---------------------------------------------------------------------------------

ArrowButton::ArrowButton(bool right) : juce::Button(right ? "Next" : "Previous"), pointsRight(right) {}

void ArrowButton::paintButton(juce::Graphics& g, bool highlighted, bool down)
{
    const float w = static_cast<float>(juce::jmax(getWidth() - 1, 0));
    const float h = static_cast<float>(juce::jmax(getHeight() - 1, 0));
    g.setColour(highlighted || down ? palette::controlFace.brighter(0.12f) : palette::controlFace);
    g.fillRoundedRectangle(0.5f, 0.5f, w, h, 5.0f);

    // The sign of d turns the chevron. In a 24 by 24 button the centre is 12, so the right arrow
    // runs x 10, 14, 10 and the left one 14, 10, 14.
    const float cx = w * 0.5f + 0.5f, cy = h * 0.5f + 0.5f, d = pointsRight ? 2.0f : -2.0f;
    juce::Path chevron;
    chevron.startNewSubPath(cx - d, cy - 5.0f);
    chevron.lineTo(cx + d, cy);
    chevron.lineTo(cx - d, cy + 5.0f);
    g.setColour(highlighted ? palette::accentCyan : palette::textDim);
    g.strokePath(chevron, juce::PathStrokeType(1.8f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}
