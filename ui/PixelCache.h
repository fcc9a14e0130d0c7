#pragma once
// Drawing at the output's own pixels: where a component's origin falls on the device
// pixel grid, and a cached picture of a component kept at that resolution and placement.

#include <juce_gui_basics/juce_gui_basics.h>

namespace velvane
{
// A usable pixel density of a graphics context: its physical pixel scale, or 1 when that
// is not a sensible number.
float deviceScaleOf(juce::Graphics& g) noexcept;

// Where the origin of `component` lies in device pixels, for painting that starts at its
// top-level component's origin (a window's peer, or a picture of the whole window), given
// the device scale at the component. Painting that starts elsewhere gets a picture placed
// at most half a device pixel away.
juce::Point<float> deviceOrigin(const juce::Component& component, float deviceScale) noexcept;

// The fractional part of `deviceOrigin`: 0 <= x, y < 1.
juce::Point<float> deviceOriginFraction(const juce::Component& component, float deviceScale) noexcept;

// Draws `image`, made at `deviceScale` pixels per unit with the painting's origin at the
// image position `fraction`, so that its pixels land exactly on the device's pixels (no
// resampling), at the context's origin, at the given opacity.
void drawDeviceImage(juce::Graphics& g, const juce::Image& image, float deviceScale, juce::Point<float> fraction,
                     float opacity = 1.0f);

// A component's picture kept between repaints, at the output's pixels and on its pixel
// grid, so that a cached component looks exactly as it would painted directly. Only the
// parts that were repainted since are drawn again (rounded out to whole device pixels);
// the picture is made anew when the size, the pixel density or the placement on the grid
// changes. Install it with Component::setCachedComponentImage.
class DeviceCachedImage : public juce::CachedComponentImage
{
public:
    explicit DeviceCachedImage(juce::Component& component) noexcept : owner(component) {}

    void paint(juce::Graphics& g) override;
    bool invalidateAll() override;
    bool invalidate(const juce::Rectangle<int>& area) override;
    void releaseResources() override;

    // Installs a cached picture on each component.
    static void install(std::initializer_list<juce::Component*> components);

private:
    juce::Component& owner;
    juce::Image image;
    juce::RectangleList<int> valid;
    float scale = 0.0f;
    juce::Point<float> fraction;

    JUCE_DECLARE_NON_COPYABLE(DeviceCachedImage)
};
} // namespace velvane
