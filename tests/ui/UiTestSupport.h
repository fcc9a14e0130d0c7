#pragma once
// Helpers shared by the editor's tests: painting components into images and
// comparing the colours of their pixels.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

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

namespace juce::detail
{
// The framework's own step of its message loop on Linux (the test programs are built
// without modal loops, so runDispatchLoopUntil is not available).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace velvane::test
{
// Runs the message loop on this (the message) thread for about `milliseconds`, or
// until `done` returns true.
template <typename Done>
inline bool pumpMessagesUntil(Done done, int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;
    while (!done())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return false;
        if (!juce::detail::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
    }
    return true;
}

inline void pumpMessages(int milliseconds)
{
    pumpMessagesUntil([] { return false; }, milliseconds);
}
} // namespace velvane::test
