/*
 * Supplies the look shared by the interface: fonts, accent colours, glowing text and strokes, a
 * scanline film, text fitting, and the drawing of buttons, combo boxes and sliders. The glow and
 * film helpers are free functions that draw into whatever context they are given, so the look's
 * own methods and other components can share them. The constructor sets default colours, which
 * several drawing methods read back through the component, so a colour set on a single component
 * wins. Component properties choose variants, such as the display style of a combo box.
 */
#include "ui/VelvaneLook.h"

#include <array>
#include <cmath>

// The index is clamped, so -1 gives the first colour and 9 the last. The limit of 5 must follow
// the array's size if a colour is added.
juce::Colour ampAccentColour(int index)
{
    static const std::array<juce::Colour, 6> accents {
        juce::Colour(0xff4deeffu), // GLASS
        juce::Colour(0xffb57bffu), // PRISM
        juce::Colour(0xffc9d6ffu), // CHROME
        juce::Colour(0xff9dff4du), // STATIC
        juce::Colour(0xffff2f7eu), // LASER
        juce::Colour(0xffffe14du), // CAPTURE
    };
    return accents[static_cast<size_t>(juce::jlimit(0, 5, index))];
}

// The kerning is a fraction of the font height, so 0.1 at height 13 adds 1.3 px between
// characters.
juce::Font themeFont(float height, bool bold, float kerning)
{
    // An empty typeface name is the default sans-serif face.
    return juce::Font(juce::FontOptions(height, bold ? juce::Font::bold : juce::Font::plain)
                          .withKerningFactor(kerning));
}

// Imitates a glow by drawing faint shifted copies under the sharp text: four at 1.5 px and two,
// sideways only, at 3 px. The font is the one already set on the context, so callers set it first.
// Strength scales the copies' opacity: 2 gives 0.2 and 0.12, while 0 skips them.
void drawGlowText(juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area,
                  juce::Justification justification, juce::Colour colour, float strength)
{
    if (strength > 0.0f)
    {
        static constexpr float nearRing[4][2] { { -1.5f, 0.0f }, { 1.5f, 0.0f }, { 0.0f, -1.5f }, { 0.0f, 1.5f } };
        static constexpr float farRing[2][2] { { -3.0f, 0.0f }, { 3.0f, 0.0f } };
        g.setColour(colour.withAlpha(0.1f * strength));
        for (const auto& o : nearRing)
            g.drawText(text, area.translated(o[0], o[1]), justification, false);
        g.setColour(colour.withAlpha(0.06f * strength));
        for (const auto& o : farRing)
            g.drawText(text, area.translated(o[0], o[1]), justification, false);
    }
    g.setColour(colour);
    g.drawText(text, area, justification, false);
}

// Returns the text unchanged if it fits, else its longest fitting start plus an ellipsis, found by
// binary search. When not even one character fits, the result is the ellipsis alone, which may
// itself be wider than asked.
juce::String fitWithEllipsis(const juce::Font& font, const juce::String& text, float width)
{
    if (juce::GlyphArrangement::getStringWidth(font, text) <= width)
        return text;
    const juce::String ellipsis = juce::String::charToString(0x2026);
    // The longest start that fits with the ellipsis: widths grow with the length.
    int low = 0, high = text.length();
    while (low < high)
    {
        // Rounding up makes the loop end: with low 3 and high 4, rounding down would give 3 again
        // and low = mid would change nothing.
        const int mid = (low + high + 1) / 2;
        if (juce::GlyphArrangement::getStringWidth(font, text.substring(0, mid).trimEnd() + ellipsis) <= width)
            low = mid;
        else
            high = mid - 1;
    }
    return text.substring(0, low).trimEnd() + ellipsis;
}

// A line break in the text decides the split; without one, text that is too wide breaks at the
// last space that lets the first line fit. The second line is not measured and may still be too
// wide, and text with no usable space comes back as one long line.
juce::StringArray splitIntoTwoLines(const juce::Font& font, const juce::String& text, float width)
{
    auto fits = [&](const juce::String& line) { return juce::GlyphArrangement::getStringWidth(font, line) <= width; };
    juce::String first = text, rest;
    if (text.containsChar('\n'))
    {
        first = text.upToFirstOccurrenceOf("\n", false, false);
        // Further breaks become spaces, so there are never more than two lines.
        rest = text.fromFirstOccurrenceOf("\n", false, false).replaceCharacter('\n', ' ');
    }
    else if (!fits(text))
    {
        // Tries the spaces from right to left; one at index 0 is no use, as it would leave the
        // first line empty.
        for (int space = text.lastIndexOfChar(' '); space > 0; space = text.substring(0, space).lastIndexOfChar(' '))
            if (fits(text.substring(0, space).trimEnd()))
            {
                first = text.substring(0, space).trimEnd();
                rest = text.substring(space + 1).trimStart();
                break;
            }
    }
    juce::StringArray lines { first };
    if (rest.isNotEmpty())
        lines.add(rest);
    return lines;
}

std::array<GlowStroke, 3> glowStrokes(juce::Colour colour, float thickness, float strength)
{
    return { { { 3.4f * thickness, colour.withAlpha(0.07f * strength) },
               { 1.9f * thickness, colour.withAlpha(0.16f * strength) },
               { thickness, colour } } };
}

void strokeGlowPath(juce::Graphics& g, const juce::Path& path, juce::Colour colour, float thickness, float strength)
{
    if (path.isEmpty() || g.getClipBounds().isEmpty())
        return;
    for (const auto& s : glowStrokes(colour, thickness, strength))
    {
        g.setColour(s.colour);
        g.strokePath(path, juce::PathStrokeType(s.width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
}

void fillScanlines(juce::Graphics& g, juce::Rectangle<int> area, float opacity)
{
    // The film is the tiling of a 4 x 3 tile, transparent but for its opaque black
    // bottom row, anchored at the context's origin: every row y with y mod 3 == 2 is
    // darkened. Filling just those rows as one list of rectangles gives the same
    // pixels as the tiled image fill at a fraction of its cost (the tiled fill blends
    // every pixel of the area, two thirds of them transparent), which matters because
    // the film covers the whole view on every repaint.
    area = area.getIntersection(g.getClipBounds());
    if (area.isEmpty() || opacity <= 0.0f)
        return;
    juce::RectangleList<int> rows;
    rows.ensureStorageAllocated(area.getHeight() / 3 + 1);
    // The first row at or below the top with y mod 3 == 2: a top of 4 gives 5, and 5 gives 5.
    // Adding 3 before the second remainder is needed because C++ gives a negative remainder when 2
    // - y is below zero. Working from the absolute y keeps the rows in place when only part of the
    // area is repainted.
    const int first = area.getY() + ((2 - area.getY()) % 3 + 3) % 3;
    for (int y = first; y < area.getBottom(); y += 3)
        rows.addWithoutMerging({ area.getX(), y, area.getWidth(), 1 });
    g.setColour(juce::Colours::black.withAlpha(opacity));
    g.fillRectList(rows);
}

namespace
{
const juce::Colour transparentBlack { 0x00000000u };

// Adds the circular arc of radius r around (cx, cy) from angle `from` to `to` (radians,
// clockwise from twelve o'clock) as cubic pieces of at most a quarter turn. The
// renderer flattens curves to the output's resolution, where the framework's own arc
// is a fixed run of short lines: a knob's four strokes of it cost several times more.
void addArc(juce::Path& path, float cx, float cy, float r, float from, float to)
{
    const float quarter = juce::MathConstants<float>::halfPi;
    // The small allowance keeps rounding from turning an exact quarter turn into two pieces; the
    // minimum of one avoids a division by zero for an arc of no length. A sweep of 300 degrees
    // takes 4 pieces of 75.
    const int pieces = juce::jmax(1, static_cast<int>(std::ceil(std::abs(to - from) / quarter - 1.0e-4f)));
    const float step = (to - from) / static_cast<float>(pieces);
    // Handle length relative to the radius for a cubic that closely follows the arc, about 0.552
    // for a quarter turn. It takes the sign of the step, so an arc running backwards also comes
    // out right.
    const float k = 4.0f / 3.0f * std::tan(step / 4.0f);
    auto point = [&](float a) { return juce::Point<float>(cx + r * std::sin(a), cy - r * std::cos(a)); };
    auto tangent = [&](float a) { return juce::Point<float>(r * std::cos(a), r * std::sin(a)) * k; };
    path.startNewSubPath(point(from));
    for (int i = 0; i < pieces; ++i)
    {
        const float a0 = from + step * static_cast<float>(i), a1 = a0 + step;
        path.cubicTo(point(a0) + tangent(a0), point(a1) - tangent(a1), point(a1));
    }
}
} // namespace

// Sets defaults by colour id, which also reach widgets drawn by the base class. The rotary fill
// and the bar's track colour are not set here; the drawing code looks them up on the slider, which
// can carry its own.
VelvaneLook::VelvaneLook()
{
    setColour(juce::ResizableWindow::backgroundColourId, palette::background);
    setColour(juce::Slider::textBoxTextColourId, palette::text);
    setColour(juce::Slider::textBoxOutlineColourId, transparentBlack);
    setColour(juce::Slider::textBoxBackgroundColourId, transparentBlack);
    setColour(juce::Slider::textBoxHighlightColourId, palette::accentPink.withAlpha(static_cast<juce::uint8>(0x4c)));
    setColour(juce::Slider::rotarySliderOutlineColourId, palette::outline);
    setColour(juce::Label::textColourId, palette::text);
    setColour(juce::ComboBox::backgroundColourId, palette::controlFace);
    setColour(juce::ComboBox::textColourId, palette::text);
    setColour(juce::ComboBox::outlineColourId, transparentBlack);
    setColour(juce::ComboBox::arrowColourId, palette::textDim);
    setColour(juce::PopupMenu::backgroundColourId, palette::panel);
    setColour(juce::PopupMenu::textColourId, palette::text);
    setColour(juce::PopupMenu::headerTextColourId, palette::accentPink);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, palette::outline);
    setColour(juce::PopupMenu::highlightedTextColourId, palette::accentCyan);
    setColour(juce::TextButton::buttonColourId, palette::controlFace);
    setColour(juce::TextButton::buttonOnColourId, palette::textBright);
    setColour(juce::TextButton::textColourOffId, palette::textDim);
    setColour(juce::TextButton::textColourOnId, palette::background);
    setColour(juce::TextEditor::backgroundColourId, palette::panel);
    setColour(juce::TextEditor::textColourId, palette::text);
    setColour(juce::TextEditor::highlightColourId, palette::accentPink.withAlpha(static_cast<juce::uint8>(0x4c)));
    setColour(juce::CaretComponent::caretColourId, palette::accentCyan);
    setColour(juce::TooltipWindow::backgroundColourId, palette::controlFace);
    setColour(juce::TooltipWindow::textColourId, palette::text);
    setColour(juce::TooltipWindow::outlineColourId, palette::outline);
}

// The one test behind the drawing, font and text placement of a combo box, so that the three
// agree. A box without the property is a normal one.
bool VelvaneLook::isDisplayStyle(const juce::Component& box)
{
    return static_cast<bool>(box.getProperties().getWithDefault("vfd", false));
}

// The face sits 1.5 px inside the bounds, which leaves room for the halo of a switched-on button.
// A height of 30 gives a face of 27 with corner radius 13.5 and a halo of 30 with radius 15. The
// colour passed in is ignored in favour of a lookup by toggle state.
void VelvaneLook::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                       bool highlighted, bool down)
{
    const float w = static_cast<float>(juce::jmax(button.getWidth() - 3, 0));
    const float h = static_cast<float>(juce::jmax(button.getHeight() - 3, 0));
    const bool on = button.getToggleState();
    auto base = button.findColour(on ? juce::TextButton::buttonOnColourId : juce::TextButton::buttonColourId);
    if (highlighted || down)
        base = base.brighter(0.12f);
    const float k = button.isEnabled() ? 1.0f : 0.5f;

    if (on)
    {
        g.setColour(base.withAlpha(0.18f * k));
        g.fillRoundedRectangle(0.0f, 0.0f, w + 3.0f, h + 3.0f, h * 0.5f + 1.5f);
    }
    g.setColour(base.withMultipliedAlpha(k));
    g.fillRoundedRectangle(1.5f, 1.5f, w, h, h * 0.5f);
}

juce::Font VelvaneLook::getTextButtonFont(juce::TextButton&, int)
{
    return themeFont(10.5f, true, 0.04f);
}

void VelvaneLook::drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int, int,
                               juce::ComboBox& box)
{
    const float w = static_cast<float>(juce::jmax(width - 1, 0));
    const float h = static_cast<float>(juce::jmax(height - 1, 0));
    const bool vfd = isDisplayStyle(box);

    if (vfd)
    {
        g.setColour(palette::displayBackground);
        g.fillRoundedRectangle(0.5f, 0.5f, w, h, 5.0f);
        g.setColour(palette::display.withAlpha(static_cast<juce::uint8>(0x40)));
        g.drawRoundedRectangle(1.0f, 1.0f, juce::jmax(w - 1.0f, 0.0f), juce::jmax(h - 1.0f, 0.0f), 5.0f, 1.0f);
        // Filled before the arrow is stroked, so the film darkens the face but not the arrow.
        fillScanlines(g,
                      { 1, 1, juce::jmax(juce::roundToInt(w) - 2, 0), juce::jmax(juce::roundToInt(h) - 2, 0) },
                      0.35f);
    }
    else
    {
        auto face = box.findColour(juce::ComboBox::backgroundColourId);
        if (!box.isEnabled())
            face = face.withMultipliedAlpha(0.5f);
        g.setColour(face);
        g.fillRoundedRectangle(0.5f, 0.5f, w, h, 5.0f);
    }

    const float fw = static_cast<float>(width), mid = static_cast<float>(height) * 0.5f;
    juce::Path arrow;
    arrow.startNewSubPath(fw - 18.0f, mid - 2.0f);
    arrow.lineTo(fw - 14.0f, mid + 2.5f);
    arrow.lineTo(fw - 10.0f, mid - 2.0f);
    g.setColour(vfd ? palette::display.withAlpha(static_cast<juce::uint8>(0xcc))
                    : box.findColour(juce::ComboBox::arrowColourId));
    g.strokePath(arrow, juce::PathStrokeType(1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

juce::Font VelvaneLook::getComboBoxFont(juce::ComboBox& box)
{
    return isDisplayStyle(box) ? themeFont(15.0f, true, 0.06f) : themeFont(12.5f);
}

void VelvaneLook::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    // Starts at 8 and ends at width - 18, where the arrow begins, so long text does not run under
    // it.
    label.setBounds(8, 1, box.getWidth() - 26, box.getHeight() - 2);
    label.setFont(getComboBoxFont(box));
    if (isDisplayStyle(box))
        label.setColour(juce::Label::textColourId, palette::display);
}

void VelvaneLook::drawPopupMenuSectionHeader(juce::Graphics& g, const juce::Rectangle<int>& area,
                                             const juce::String& sectionName)
{
    g.setFont(themeFont(11.5f, true, 0.12f));
    g.setColour(palette::accentPink);
    g.drawFittedText(sectionName, area.getX() + 12, area.getY(), juce::jmax(area.getWidth() - 24, 0),
                     juce::jmax(area.getHeight(), 0), juce::Justification::bottomLeft, 1);
}

juce::Font VelvaneLook::getPopupMenuFont()
{
    return themeFont(14.0f);
}

void VelvaneLook::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float position,
                                   float startAngle, float endAngle, juce::Slider& slider)
{
    const auto bounds = juce::Rectangle<int>(x, y, width, height).reduced(5).toFloat();
    const float radius = juce::jmin(bounds.getWidth(), bounds.getHeight()) * 0.5f;
    const float line = juce::jmax(0.12f * radius, 2.5f);
    const float arcRadius = radius - line * 0.5f;
    const float cx = bounds.getCentreX(), cy = bounds.getCentreY();

    const bool enabled = slider.isEnabled();
    const auto fillBase = slider.findColour(juce::Slider::rotarySliderFillColourId);
    const auto fill = fillBase.withMultipliedAlpha(enabled ? 1.0f : 0.35f);
    const juce::PathStrokeType arcStroke(line, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    // Track.
    {
        juce::Path track;
        addArc(track, cx, cy, arcRadius, startAngle, endAngle);
        g.setColour(palette::outline);
        g.strokePath(track, arcStroke);
    }

    // Value arc, from zero for a range that spans it, else from the start of the track.
    float anchor = startAngle;
    // For a range of -12 to 12 without skew the anchor is half way along the track, and the arc
    // grows from there to either side.
    if (slider.getMinimum() < 0.0 && slider.getMaximum() > 0.0)
        anchor = startAngle + static_cast<float>(slider.valueToProportionOfLength(0.0)) * (endAngle - startAngle);
    const float valueAngle = startAngle + position * (endAngle - startAngle);
    if (std::abs(valueAngle - anchor) > 0.001f)
    {
        juce::Path arc;
        addArc(arc, cx, cy, arcRadius, juce::jmin(anchor, valueAngle), juce::jmax(anchor, valueAngle));
        // Strength 0 takes the halo from a disabled knob and leaves the core, already dimmed to 35
        // %.
        strokeGlowPath(g, arc, fill, line, enabled ? 1.0f : 0.0f);
    }

    // Body.
    const float body = juce::jmax(arcRadius - 1.3f * line, 0.0f);
    // Optional per-slider property; a value below 1 lets what lies behind the knob show through
    // the body.
    const float bodyAlpha = static_cast<float>(static_cast<double>(slider.getProperties().getWithDefault("bodyAlpha", 1.0)));
    if (body > 0.0f)
    {
        g.setGradientFill(juce::ColourGradient(palette::controlFace.brighter(0.25f).withAlpha(bodyAlpha), cx, cy - body,
                                               palette::background.withAlpha(bodyAlpha), cx, cy + body, false));
        g.fillEllipse(cx - body, cy - body, 2.0f * body, 2.0f * body);
    }

    // Rim.
    const float rim = juce::jmax(2.0f * body - 1.0f, 0.0f);
    g.setColour(fillBase.withAlpha(enabled ? 0.18f : 0.18f * 0.3f));
    g.drawEllipse(cx - body + 0.5f, cy - body + 0.5f, rim, rim, 1.0f);

    // Pointer and, when enabled, the dot at its tip.
    const float s = std::sin(valueAngle), c = std::cos(valueAngle);
    const juce::Point<float> inner(cx + 0.25f * body * s, cy - 0.25f * body * c);
    const juce::Point<float> outer(cx + 0.8f * body * s, cy - 0.8f * body * c);
    g.setColour(enabled ? palette::text : palette::textDim);
    g.drawLine({ inner, outer }, juce::jmax(0.55f * line, 2.0f));
    if (enabled)
    {
        g.setColour(fillBase.withAlpha(static_cast<juce::uint8>(0x59)));
        g.fillEllipse(outer.x - 3.0f, outer.y - 3.0f, 6.0f, 6.0f);
    }
}

void VelvaneLook::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                   float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                                   juce::Slider& slider)
{
    // Only the bar styles get the pill; other linear styles keep the base class drawing.
    if (!slider.isBar())
    {
        juce::LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style,
                                               slider);
        return;
    }
    // The same pill as a text button's face.
    const auto face = slider.getLocalBounds().toFloat().reduced(1.5f);
    const float radius = juce::jmin(face.getWidth(), face.getHeight()) * 0.5f;
    juce::Path pill;
    pill.addRoundedRectangle(face, radius);
    g.setColour(palette::controlFace);
    g.fillPath(pill);

    // Restores the clip when the method returns, so that the pill shape set next does not limit
    // later drawing.
    juce::Graphics::ScopedSaveState state(g);
    g.reduceClipRegion(pill);
    g.setColour(slider.findColour(juce::Slider::trackColourId));
    // A horizontal bar fills from the left edge to the position, a vertical one from the position
    // down to the bottom, and the clip rounds the ends. The clamps keep a position before the
    // face's start from giving a negative size.
    if (slider.isHorizontal())
        g.fillRect(juce::Rectangle<float>::leftTopRightBottom(face.getX(), face.getY(), juce::jmax(face.getX(), sliderPos),
                                                              face.getBottom()));
    else
        g.fillRect(juce::Rectangle<float>::leftTopRightBottom(face.getX(), juce::jmin(face.getBottom(), sliderPos),
                                                              face.getRight(), face.getBottom()));
}

// Only the font differs from the base class's label; ownership of the new label passes to the
// slider that asked for it.
juce::Label* VelvaneLook::createSliderTextBox(juce::Slider& slider)
{
    auto* label = juce::LookAndFeel_V4::createSliderTextBox(slider);
    label->setFont(themeFont(11.5f));
    return label;
}
