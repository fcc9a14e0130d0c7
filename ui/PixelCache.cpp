#include "ui/PixelCache.h"

#include <cmath>

namespace velvane
{
float deviceScaleOf(juce::Graphics& g) noexcept
{
    const float scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    return scale > 0.01f && scale < 100.0f ? scale : 1.0f;
}

juce::Point<float> deviceOrigin(const juce::Component& component, float deviceScale) noexcept
{
    // The component's local coordinates in its top-level component's, through every
    // position and transform on the way.
    juce::AffineTransform toTop;
    for (auto* c = &component; c->getParentComponent() != nullptr; c = c->getParentComponent())
        toTop = toTop.followedBy(juce::AffineTransform::translation(c->getPosition().toFloat()).followedBy(c->getTransform()));
    const float within = std::sqrt(std::abs(toTop.getDeterminant()));
    const float topScale = within > 1.0e-6f && std::isfinite(within) ? deviceScale / within : deviceScale;
    const auto origin = juce::Point<float>().transformedBy(toTop) * topScale;
    return std::isfinite(origin.x) && std::isfinite(origin.y) ? origin : juce::Point<float>();
}

juce::Point<float> deviceOriginFraction(const juce::Component& component, float deviceScale) noexcept
{
    const auto o = deviceOrigin(component, deviceScale);
    auto fraction = [](float v)
    {
        const float f = v - std::floor(v);
        // Within a thousandth of a pixel of the grid counts as on it.
        return f < 0.001f || f > 0.999f ? 0.0f : f;
    };
    return { fraction(o.x), fraction(o.y) };
}

void drawDeviceImage(juce::Graphics& g, const juce::Image& image, float deviceScale, juce::Point<float> fraction)
{
    juce::Graphics::ScopedSaveState state(g);
    // Pixel for pixel: should the estimate of the origin be off, the picture moves by less
    // than a pixel rather than being resampled.
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    g.setOpacity(1.0f);
    g.drawImageTransformed(image, juce::AffineTransform::translation(-fraction.x, -fraction.y).scaled(1.0f / deviceScale));
}
} // namespace velvane
