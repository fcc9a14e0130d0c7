// The theme's drawing rules, checked on painted pixels.
#include "UiTestSupport.h"
#include "ui/VelvaneLook.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using velvane::test::describe;
using velvane::test::near;
using velvane::test::paintComponent;

TEST(Look, AmpAccentColoursClampTheIndex)
{
    EXPECT_EQ(ampAccentColour(0), juce::Colour(0xff4deeffu));
    EXPECT_EQ(ampAccentColour(-1), ampAccentColour(0));
    EXPECT_EQ(ampAccentColour(2), juce::Colour(0xffc9d6ffu));
    EXPECT_EQ(ampAccentColour(5), juce::Colour(0xffffe14du));
    EXPECT_EQ(ampAccentColour(9), ampAccentColour(5));
}

// Counts pixels with any alpha.
int coveredPixels(const juce::Image& image)
{
    int n = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            n += image.getPixelAt(x, y).getAlpha() > 0 ? 1 : 0;
    return n;
}

TEST(Look, GlowTextAddsAHaloOnlyWithStrength)
{
    auto draw = [](float strength, bool plain) {
        juce::Image image(juce::Image::ARGB, 120, 40, true, juce::SoftwareImageType());
        juce::Graphics g(image);
        g.setFont(themeFont(20.0f, true));
        const juce::Rectangle<float> area(10, 0, 100, 40);
        if (plain)
        {
            g.setColour(juce::Colours::white);
            g.drawText("AMP", area, juce::Justification::centredLeft, false);
        }
        else
            drawGlowText(g, "AMP", area, juce::Justification::centredLeft, juce::Colours::white, strength);
        return image;
    };
    const auto plain = draw(0.0f, true);
    const auto noGlow = draw(0.0f, false);
    for (int y = 0; y < plain.getHeight(); ++y)
        for (int x = 0; x < plain.getWidth(); ++x)
            ASSERT_EQ(plain.getPixelAt(x, y), noGlow.getPixelAt(x, y)) << x << "," << y;

    const auto glow = draw(1.0f, false);
    EXPECT_GT(coveredPixels(glow), coveredPixels(plain));
    // At strength 10 the near ring is drawn opaque: a pixel 1.5 px beside a letter's
    // edge is then as bright as the letter itself.
    const auto strong = draw(10.0f, false);
    bool opaqueOutside = false;
    for (int y = 0; y < plain.getHeight() && !opaqueOutside; ++y)
        for (int x = 0; x < plain.getWidth(); ++x)
            if (plain.getPixelAt(x, y).getAlpha() == 0 && strong.getPixelAt(x, y).getAlpha() == 255)
            {
                opaqueOutside = true;
                break;
            }
    EXPECT_TRUE(opaqueOutside);
}

// A component drawn by the look for the fixture's lifetime.
template <typename ComponentType>
struct Looked
{
    VelvaneLook look;
    ComponentType component;

    template <typename... Args>
    explicit Looked(Args&&... args) : component(std::forward<Args>(args)...)
    {
        component.setLookAndFeel(&look);
    }
    ~Looked() { component.setLookAndFeel(nullptr); }
};

// A 100 x 100 rotary knob as the editor builds them, on a transparent image.
struct KnobFixture
{
    Looked<juce::Slider> looked { juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox };
    juce::Slider& slider = looked.component;
    const juce::Colour fill { 0xff00ff00u };

    KnobFixture(double low, double high, double value, bool enabled = true)
    {
        slider.setRotaryParameters(1.25f * juce::MathConstants<float>::pi, 2.75f * juce::MathConstants<float>::pi, true);
        slider.setColour(juce::Slider::rotarySliderFillColourId, fill);
        slider.setRange(low, high);
        slider.setValue(value, juce::dontSendNotification);
        slider.setEnabled(enabled);
        slider.setBounds(0, 0, 100, 100);
    }

    // The pixel on the track's centre line at `angle` (radians clockwise from twelve).
    static juce::Colour onTrack(const juce::Image& image, float angle)
    {
        const float radius = 45.0f - juce::jmax(0.12f * 45.0f, 2.5f) * 0.5f;
        return image.getPixelAt(juce::roundToInt(50.0f + radius * std::sin(angle)),
                                juce::roundToInt(50.0f - radius * std::cos(angle)));
    }
};

TEST(Look, KnobValueArcStartsAtZeroOrAtTheStart)
{
    const float pi = juce::MathConstants<float>::pi;
    struct Case
    {
        double low, high, value;
        float probe;   // angle of the probed track pixel
        bool lit;      // the value arc covers it
    };
    const Case cases[] = {
        { 0, 10, 5, 1.5f * pi, true },     // 0..10 at 5: lit from the start of the track to twelve
        { 0, 10, 5, 2.3f * pi, false },    // ...and dark past twelve
        { -24, 24, 12, 1.5f * pi, false }, // -24..24 at 12: dark left of the zero at twelve
        { -24, 24, 12, 2.25f * pi, true }, // ...and lit right of it
        { -24, 24, -12, 1.75f * pi, true },
        { -24, 24, 0, 2.0f * pi + 0.3f, false }, // at the anchor no arc at all
        { -24, 24, 0, 2.0f * pi - 0.3f, false },
    };
    for (const auto& c : cases)
    {
        KnobFixture knob(c.low, c.high, c.value);
        const auto image = paintComponent(knob.slider);
        const auto pixel = KnobFixture::onTrack(image, c.probe);
        EXPECT_TRUE(near(pixel, c.lit ? knob.fill : palette::outline, 12))
            << c.low << ".." << c.high << " at " << c.value << ", probe " << c.probe << ": " << describe(pixel);
    }
}

TEST(Look, DisabledKnobIsDimWithoutTipDot)
{
    const float pi = juce::MathConstants<float>::pi;
    KnobFixture enabled(0, 10, 5, true), disabled(0, 10, 5, false);
    const auto on = paintComponent(enabled.slider);
    const auto off = paintComponent(disabled.slider);
    // Value arc: at 35 % of the fill's alpha, composed over the track.
    const auto arc = KnobFixture::onTrack(off, 1.5f * pi);
    EXPECT_TRUE(near(arc, palette::outline.overlaidWith(enabled.fill.withAlpha(0.35f)), 6)) << describe(arc);
    // The pointer points at twelve; its middle is text-coloured when enabled, dim when not.
    const float line = juce::jmax(0.12f * 45.0f, 2.5f);
    const float body = 45.0f - line * 0.5f - 1.3f * line;
    const int pointerY = juce::roundToInt(50.0f - 0.5f * body);
    EXPECT_TRUE(near(on.getPixelAt(50, pointerY), palette::text)) << describe(on.getPixelAt(50, pointerY));
    EXPECT_TRUE(near(off.getPixelAt(50, pointerY), palette::textDim)) << describe(off.getPixelAt(50, pointerY));
    // The tip dot sits on the pointer's outer end; just beyond the end only it is drawn.
    const int tipY = juce::roundToInt(50.0f - 0.8f * body - 2.0f);
    EXPECT_GT(on.getPixelAt(50, tipY).getGreen(), off.getPixelAt(50, tipY).getGreen());
}

TEST(Look, ComboBoxOutlineOnlyInDisplayStyle)
{
    Looked<juce::ComboBox> looked;
    auto& box = looked.component;
    box.setBounds(0, 0, 120, 30);
    box.setColour(juce::ComboBox::outlineColourId, juce::Colours::red);
    auto hasRed = [](const juce::Image& image) {
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto p = image.getPixelAt(x, y);
                if (p.getRed() > 150 && p.getGreen() < 80)
                    return true;
            }
        return false;
    };
    const auto normal = paintComponent(box);
    EXPECT_FALSE(hasRed(normal));
    EXPECT_TRUE(near(normal.getPixelAt(60, 15), palette::controlFace));

    box.getProperties().set("vfd", true);
    const auto display = paintComponent(box);
    EXPECT_FALSE(hasRed(display));
    // Display style: a green outline over the dark display face (a 1 px line on y = 1
    // covers half of pixel row 1), and scanlines.
    const auto halfOutline = palette::display.withAlpha(static_cast<juce::uint8>(0x20));
    EXPECT_TRUE(near(display.getPixelAt(60, 1), palette::displayBackground.overlaidWith(halfOutline), 4))
        << describe(display.getPixelAt(60, 1));
    const auto row0 = display.getPixelAt(60, 12), row2 = display.getPixelAt(60, 14);
    EXPECT_NE(row0, row2); // y = 14 is a scanline row (every third row from the origin)
}

TEST(Look, ButtonsArePillsWithHaloWhenOnAndHalfAlphaWhenDisabled)
{
    Looked<juce::TextButton> looked;
    auto& button = looked.component;
    button.setBounds(0, 0, 80, 24);
    button.setColour(juce::TextButton::buttonOnColourId, juce::Colours::yellow);

    const auto off = paintComponent(button);
    EXPECT_EQ(off.getPixelAt(0, 12).getAlpha(), 0); // no halo beside the pill
    EXPECT_TRUE(near(off.getPixelAt(40, 3), palette::controlFace));

    button.setToggleState(true, juce::dontSendNotification);
    const auto on = paintComponent(button);
    EXPECT_GT(on.getPixelAt(0, 12).getAlpha(), 0); // the halo
    EXPECT_LT(on.getPixelAt(0, 12).getAlpha(), 60);
    EXPECT_TRUE(near(on.getPixelAt(40, 3), juce::Colours::yellow));

    button.setToggleState(false, juce::dontSendNotification);
    button.setEnabled(false);
    const auto disabled = paintComponent(button);
    EXPECT_NEAR(disabled.getPixelAt(40, 3).getAlpha(), 128, 2);
}

// A value field (a bar slider, as the interface level beside CALIBRATE): whatever its
// value, its face spans the whole slider, so the value's text is always inside a visible
// box; the value fills it from the left.
TEST(Look, BarSliderIsAFieldWhateverItsValue)
{
    Looked<juce::Slider> looked { juce::Slider::LinearBar, juce::Slider::TextBoxLeft };
    auto& field = looked.component;
    const auto track = juce::Colour(0xffffe14du).withAlpha(static_cast<juce::uint8>(0x4c));
    field.setColour(juce::Slider::trackColourId, track);
    field.setRange(-10.0, 30.0, 0.5);
    field.setTextValueSuffix(" dBu");
    field.setBounds(0, 0, 104, 26);
    const auto filled = palette::controlFace.overlaidWith(track);
    struct Case
    {
        double value;
        juce::Colour left, right; // inside the face's two ends, clear of the centred text
    };
    const Case cases[] = {
        { -10.0, palette::controlFace, palette::controlFace },
        { 12.0, filled, palette::controlFace },
        { 30.0, filled, filled },
    };
    for (const auto& c : cases)
    {
        field.setValue(c.value, juce::dontSendNotification);
        const auto image = paintComponent(field);
        EXPECT_TRUE(near(image.getPixelAt(6, 13), c.left, 4)) << c.value << ": " << describe(image.getPixelAt(6, 13));
        EXPECT_TRUE(near(image.getPixelAt(97, 13), c.right, 4)) << c.value << ": " << describe(image.getPixelAt(97, 13));
        EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0) << c.value; // a pill: its corners are open
    }
}

// Widths are given as the width of some text plus a hair, so the cases hold for any font.
TEST(Look, TextsAreShortenedOrSplitToFitAWidth)
{
    const auto font = themeFont(11.0f);
    auto width = [&](const juce::String& text) { return juce::GlyphArrangement::getStringWidth(font, text) + 0.01f; };
    const juce::String ellipsis = juce::String::charToString(0x2026);

    struct Shorten
    {
        juce::String text;
        float width;
        juce::String expected;
    };
    const Shorten shortenings[] = {
        { "Crunch", width("Crunch"), "Crunch" },
        { "Lead channel, gain 7", width("Lead chan" + ellipsis), "Lead chan" + ellipsis },
        // No space before the ellipsis: the cut start loses its trailing spaces.
        { "Lead channel, gain 7", width("Lead " + ellipsis), "Lead" + ellipsis },
        { "Lead", 0.0f, ellipsis },
    };
    for (const auto& c : shortenings)
        EXPECT_EQ(fitWithEllipsis(font, c.text, c.width), c.expected) << c.text << " in " << c.width;

    struct Split
    {
        juce::String text;
        float width;
        juce::StringArray expected;
    };
    const Split splits[] = {
        { "one two three four", width("one two three four"), { "one two three four" } },
        { "one two three four", width("one two th"), { "one two", "three four" } },
        { "one two three four", width("one"), { "one", "two three four" } }, // the rest may not fit: it is shortened
        { "one  two", width("one "), { "one", "two" } },
        { "unbreakable words", width("unbreak"), { "unbreakable words" } },
        { "First sentence.\nSecond one.", 1000.0f, { "First sentence.", "Second one." } },
        { "a\nb\nc", 1000.0f, { "a", "b c" } },
        { "", 10.0f, { "" } },
    };
    for (const auto& c : splits)
        EXPECT_EQ(splitIntoTwoLines(font, c.text, c.width), c.expected) << c.text << " in " << c.width;
}

TEST(Look, ScanlinesDarkenEveryThirdRowFromTheOrigin)
{
    juce::Image image(juce::Image::RGB, 8, 9, false, juce::SoftwareImageType());
    image.clear(image.getBounds(), juce::Colours::white);
    {
        juce::Graphics g(image);
        fillScanlines(g, image.getBounds(), 0.5f);
    }
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_NEAR(image.getPixelAt(x, y).getRed(), y % 3 == 2 ? 127.5 : 255.0, 1.0) << x << "," << y;
}
} // namespace
