/*
 * Draws a column of rows and turns a mouse release over one of them into a change of the host
 * parameter. Hit testing and painting share rowTop and rowHeight, so what is clicked matches what
 * is drawn. The selection is not stored here: selectRow writes it to the parameter and paint reads
 * it back through selectedRow. The hovered row is the one piece of mouse state kept between
 * events.
 */
#include "ui/AmpSelector.h"

#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "ui/VelvaneLook.h"

#include <algorithm>

namespace
{
constexpr const char* kRowNames[AmpSelector::rowCount] = { "GLASS", "PRISM", "CHROME", "STATIC", "LASER", "CAPTURE" };
}

AmpSelector::AmpSelector(VelvaneProcessor& p) : processor(p) {}

// Tests y against the rows from the top down, each holding its top edge but not its bottom one. At
// a height of 205 the rows are 30 tall and start at 0, 35, 70 and so on: y 36 gives row 1, while y
// 32 lies in a gap and gives -1. At a height of 25 or less no row has any extent, so nothing
// matches.
int AmpSelector::rowAt(int x, int y) const noexcept
{
    if (x < 0 || x >= getWidth())
        return -1;
    const float h = rowHeight();
    for (int i = 0; i < rowCount; ++i)
    {
        const float top = rowTop(i);
        if ((float) y >= top && (float) y < top + h)
            return i;
    }
    return -1;
}

int AmpSelector::selectedRow() const noexcept
{
    const float value = processor.valueTreeState.getRawParameterValue(ParamIDs::amp)->load(std::memory_order_relaxed);
    // Compared as a float first, so that a wild value never overflows the conversion.
    if (! (value > 0.0f))
        return 0;
    // 2.7 gives 2, and 5 or more gives 5. NaN has already gone to row 0, because it fails the
    // comparison above.
    return value >= (float) (rowCount - 1) ? rowCount - 1 : (int) value;
}

void AmpSelector::mouseMove(const juce::MouseEvent& e)
{
    const int row = rowAt(e.getPosition().x, e.getPosition().y);
    if (row != hoveredRow)
    {
        hoveredRow = row;
        repaint();
    }
    setMouseCursor(row >= 0 ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
}

void AmpSelector::mouseExit(const juce::MouseEvent&)
{
    hoveredRow = -1;
    repaint();
}

void AmpSelector::mouseUp(const juce::MouseEvent& e)
{
    // The choice is made where the button is released, wherever it was pressed.
    const int row = rowAt(e.getPosition().x, e.getPosition().y);
    if (row >= 0)
    {
        selectRow(row);
        repaint();
    }
}

void AmpSelector::selectRow(int row)
{
    auto* parameter = processor.valueTreeState.getParameter(ParamIDs::amp);
    if (parameter == nullptr)
        return;
    // The row number is a plain value, while the host is notified with a 0..1 one, so it is
    // snapped to a legal value first and then converted.
    const float plain = parameter->getNormalisableRange().snapToLegalValue((float) row);
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost(parameter->convertTo0to1(plain));
    parameter->endChangeGesture();
}

void AmpSelector::paint(juce::Graphics& g)
{
    const float W = (float) getWidth();
    const float h = rowHeight();
    const int selected = selectedRow();
    const auto nameFont = themeFont(13.0f, true, 0.16f);

    for (int i = 0; i < rowCount; ++i)
    {
        const juce::Colour accent = ampAccentColour(i);
        const float y0 = rowTop(i);
        const juce::Rectangle<float> row(0.0f, y0, W, std::max(h, 0.0f));

        if (i == selected)
        {
            g.setGradientFill(juce::ColourGradient::horizontal(accent.withAlpha((juce::uint8) 66), 0.0f,
                                                               accent.withAlpha((juce::uint8) 10), W));
            g.fillRoundedRectangle(row, 6.0f);
            g.setColour(accent.withAlpha((juce::uint8) 89));
            // Inset by half a pixel, so that the one-pixel outline stays inside the row.
            g.drawRoundedRectangle(0.5f, y0 + 0.5f, W - 1.0f, h - 1.0f, 6.0f, 1.0f);
            g.setColour(accent.withAlpha((juce::uint8) 64));
            g.fillRoundedRectangle(4.0f, y0 + 4.0f, 8.0f, std::max(h - 8.0f, 0.0f), 3.0f);
            g.setColour(accent);
            g.fillRoundedRectangle(6.5f, y0 + 6.0f, 3.0f, std::max(h - 12.0f, 0.0f), 1.5f);
        }
        else
        {
            g.setColour(i == hoveredRow ? palette::outline : palette::controlFace);
            g.fillRoundedRectangle(row, 6.0f);
            g.setColour(accent.withAlpha((juce::uint8) 153));
            g.fillEllipse(11.0f, y0 + h / 2.0f - 3.0f, 6.0f, 6.0f);
        }

        const juce::Rectangle<float> textArea(26.0f, y0, std::max(W - 26.0f, 0.0f), std::max(h, 0.0f));
        g.setFont(nameFont);
        if (i == selected)
        {
            drawGlowText(g, kRowNames[i], textArea, juce::Justification::centredLeft, accent, 1.0f);
        }
        else
        {
            g.setColour(palette::text.withAlpha(i == hoveredRow ? 0.9f : 0.55f));
            g.drawText(kRowNames[i], textArea, juce::Justification::centredLeft, true);
        }
    }
}
