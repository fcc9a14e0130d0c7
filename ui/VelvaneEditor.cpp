#include "ui/VelvaneEditor.h"

#include "plugin/PluginProcessor.h"

#include <cmath>

juce::AudioProcessorEditor* VelvaneProcessor::createEditor()
{
    return new VelvaneEditor(*this);
}

VelvaneEditor::VelvaneEditor(VelvaneProcessor& owner) : juce::AudioProcessorEditor(owner), view(owner)
{
    view.setOpaque(true); // it fills itself with the background first
    addAndMakeVisible(view);
    setLookAndFeel(&look);
    setResizable(true, true);
    setResizeLimits(minWidth, minHeight, maxWidth, maxHeight);
    if (auto* sizeLimits = getConstrainer())
        sizeLimits->setFixedAspectRatio(static_cast<double>(VelvaneView::designWidth) / VelvaneView::designHeight);
    setSize(VelvaneView::designWidth, VelvaneView::designHeight);
}

VelvaneEditor::~VelvaneEditor()
{
    // No child may still refer to the look while it is destroyed.
    setLookAndFeel(nullptr);
}

void VelvaneEditor::paint(juce::Graphics& g)
{
    // The window's background shows only where the (opaque) view does not cover it:
    // beside or below a view that a host's size off the aspect ratio leaves short.
    g.excludeClipRegion(view.getBoundsInParent());
    g.fillAll(palette::background);
}

void VelvaneEditor::resized()
{
    view.setBounds(0, 0, VelvaneView::designWidth, VelvaneView::designHeight);
    // The width alone sets the scale; a host that breaks the aspect ratio gets the view
    // cut off at the bottom or a strip of background below it. A window of no width
    // keeps the last scale rather than a transform that cannot be inverted.
    const float scale = static_cast<float>(getWidth()) / static_cast<float>(VelvaneView::designWidth);
    if (scale > 0.0f && std::isfinite(scale))
        view.setTransform(juce::AffineTransform::scale(scale));
}
