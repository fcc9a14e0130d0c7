#pragma once
// Helpers shared by the editor's tests: painting components into images and
// comparing the colours of their pixels.

#include "tools/render/PluginHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <functional>
#include <utility>

namespace velvane::test
{
// Paints `component` and its children into a new ARGB image (software renderer),
// transparent where nothing is drawn, at the given scale.
inline juce::Image paintComponent(juce::Component& component, float scale = 1.0f)
{
    const int w = juce::roundToInt(static_cast<float>(component.getWidth()) * scale);
    const int h = juce::roundToInt(static_cast<float>(component.getHeight()) * scale);
    juce::Image image(juce::Image::ARGB, juce::jmax(w, 1), juce::jmax(h, 1), true, juce::SoftwareImageType());
    juce::Graphics g(image);
    g.addTransform(juce::AffineTransform::scale(scale));
    component.paintEntireComponent(g, true);
    return image;
}

// True when every channel (alpha included) of the two colours is within `tolerance`.
inline bool near(juce::Colour a, juce::Colour b, int tolerance = 3)
{
    auto close = [tolerance](int x, int y) { return std::abs(x - y) <= tolerance; };
    return close(a.getAlpha(), b.getAlpha()) && close(a.getRed(), b.getRed()) && close(a.getGreen(), b.getGreen())
        && close(a.getBlue(), b.getBlue());
}

inline juce::String describe(juce::Colour c) { return "#" + c.toDisplayString(true); }
} // namespace velvane::test

namespace velvane::test
{
// Runs the message loop on this (the message) thread for about `milliseconds`, or
// until `done` returns true.
template <typename Done>
inline bool pumpMessagesUntil(Done done, int milliseconds)
{
    return velvane::host::runMessagesUntil(std::function<bool()>(std::move(done)), milliseconds);
}

inline void pumpMessages(int milliseconds)
{
    pumpMessagesUntil([] { return false; }, milliseconds);
}
} // namespace velvane::test
