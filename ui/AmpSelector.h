#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class VelvaneProcessor;

// The column of six rows from which the user picks the amplifier: the five built-in amps
// and CAPTURE, each in its accent colour, the selected one lit and the one under the mouse
// highlighted. Releasing the mouse over a row sets the host parameter "amp". Which amp is
// selected is read from the parameter whenever it paints. Message thread only.
class AmpSelector : public juce::Component
{
public:
    static constexpr int rowCount = 6;

    explicit AmpSelector(VelvaneProcessor& processor);

    // The row at a point, or -1 for none (also in the 5 px gaps between rows).
    int rowAt(int x, int y) const noexcept;
    // The selected amp: the parameter's plain value, truncated and limited to 0..5.
    int selectedRow() const noexcept;
    int getHoveredRow() const noexcept { return hoveredRow; }

    void mouseMove(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;

    // Sets "amp" to a row inside one change gesture, notifying the host.
    void selectRow(int row);

private:
    float rowHeight() const noexcept { return ((float) getHeight() - 25.0f) / (float) rowCount; }
    float rowTop(int row) const noexcept { return (rowHeight() + 5.0f) * (float) row; }

    VelvaneProcessor& processor;
    int hoveredRow = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AmpSelector)
};
