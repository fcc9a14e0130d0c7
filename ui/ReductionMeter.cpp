/*
 * Draws a vertical bar whose length follows the stored gain reduction, read afresh in each paint,
 * so a new value shows only after a repaint.
 */
#include "ui/ReductionMeter.h"

#include "ui/VelvaneLook.h"

#include <algorithm>

float ReductionMeter::fillFraction(float dB) noexcept
{
    // The bar reaches the bottom of the track at 24 dB; a non-finite value shows nothing.
    return dB > 0.0f ? std::min(dB / 24.0f, 1.0f) : 0.0f;
}

void ReductionMeter::paint(juce::Graphics& g)
{
    const float W = (float) getWidth();
    const float H = (float) getHeight();
    const float L = std::min(H, 14.0f);
    // At a height of 100 the label takes 14 and the track 80, from y = 3 to 83, leaving 3 px above
    // the label.
    const float T = std::max(H - L - 6.0f, 0.0f);
    const float X = (W - 8.0f) / 2.0f;

    g.setColour(palette::outline);
    g.fillRoundedRectangle(X, 3.0f, 8.0f, T, 3.0f);

    const float t = fillFraction(reductionDb);
    // Below about 0.05 dB no bar is drawn.
    if (t > 0.002f)
    {
        g.setColour(palette::comp.withAlpha((juce::uint8) 64));
        g.fillRoundedRectangle(X - 2.0f, 3.0f, 12.0f, T * t, 3.0f);
        g.setColour(palette::comp);
        g.fillRoundedRectangle(X, 3.0f, 8.0f, T * t, 3.0f);
    }

    g.setColour(palette::textDim);
    g.setFont(themeFont(9.5f, true));
    g.drawText("GR", juce::Rectangle<float>(0.0f, H - L, W, L), juce::Justification::centred, true);
}
