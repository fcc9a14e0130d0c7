/*
 * Keeps a component's picture at the output's own pixel density and paints again just what went
 * stale. paint() finds the scale and the sub-pixel position of the component, makes a new image
 * when either of them or the size differs, redraws the area missing from the valid list, then
 * draws the image back pixel for pixel. The invalidate methods only take area off that list, so
 * drawing waits for the next paint().
 */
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
    // The transforms' own scale, as the root of their area factor. deviceScale already includes
    // it: 3 at a component inside a 1.5 times transform leaves 2 for the top level.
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
        // floor keeps negative positions in range: -0.25 gives 0.75.
        const float f = v - std::floor(v);
        // Within a thousandth of a pixel of the grid counts as on it.
        return f < 0.001f || f > 0.999f ? 0.0f : f;
    };
    return { fraction(o.x), fraction(o.y) };
}

void drawDeviceImage(juce::Graphics& g, const juce::Image& image, float deviceScale, juce::Point<float> fraction,
                     float opacity)
{
    juce::Graphics::ScopedSaveState state(g);
    // Pixel for pixel: should the estimate of the origin be off, the picture moves by less
    // than a pixel rather than being resampled.
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    g.setColour(juce::Colours::black);
    g.setOpacity(opacity);
    g.drawImageTransformed(image, juce::AffineTransform::translation(-fraction.x, -fraction.y).scaled(1.0f / deviceScale));
}

void DeviceCachedImage::paint(juce::Graphics& g)
{
    const float newScale = deviceScaleOf(g);
    const auto newFraction = deviceOriginFraction(owner, newScale);
    const auto bounds = owner.getLocalBounds();
    // The offset counts towards the size: 100 units at scale 1.5, starting at 0.25, need 151
    // pixels. At least 1 keeps the image valid for an empty component.
    const int w = std::max(1, (int) std::ceil((float) bounds.getWidth() * newScale + newFraction.x));
    const int h = std::max(1, (int) std::ceil((float) bounds.getHeight() * newScale + newFraction.y));
    if (! image.isValid() || image.getWidth() != w || image.getHeight() != h || ! juce::exactlyEqual(scale, newScale)
        || fraction != newFraction)
    {
        image = juce::Image(juce::Image::ARGB, w, h, true, juce::SoftwareImageType());
        scale = newScale;
        fraction = newFraction;
        valid.clear();
    }

    if (! valid.containsRectangle(bounds))
    {
        // What changed, as whole device pixels: cleared, then the component painted again
        // with the drawing limited to them.
        juce::RectangleList<int> stale(bounds);
        stale.subtract(valid);
        juce::RectangleList<int> pixels;
        for (const auto& r : stale)
            pixels.addWithoutMerging((r.toFloat() * scale + fraction).getSmallestIntegerContainer().getIntersection(image.getBounds()));
        juce::Graphics ig(image);
        // The clip is set before the transform is added, so it is measured in image pixels.
        ig.reduceClipRegion(pixels);
        auto& context = ig.getInternalContext();
        context.setFill(juce::Colours::transparentBlack);
        // true replaces the pixels instead of blending, without which transparent black would
        // erase nothing.
        for (const auto& r : pixels)
            context.fillRect(r, true);
        context.setFill(juce::Colours::black);
        ig.addTransform(juce::AffineTransform::scale(scale).translated(fraction));
        // true leaves the component's alpha out here; drawDeviceImage applies it, once, at the
        // end.
        owner.paintEntireComponent(ig, true);
        valid = bounds;
    }

    drawDeviceImage(g, image, scale, fraction, owner.getAlpha());
}

bool DeviceCachedImage::invalidateAll()
{
    valid.clear();
    // true lets the normal repaint of the window go on as well.
    return true;
}

bool DeviceCachedImage::invalidate(const juce::Rectangle<int>& area)
{
    valid.subtract(area);
    return true;
}

void DeviceCachedImage::releaseResources()
{
    image = {};
    valid.clear();
}

void DeviceCachedImage::install(std::initializer_list<juce::Component*> components)
{
    // Each component takes ownership of its cached image.
    for (auto* c : components)
        c->setCachedComponentImage(new DeviceCachedImage(*c));
}
} // namespace velvane
