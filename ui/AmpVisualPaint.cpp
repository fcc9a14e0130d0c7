// Painting of the amplifier screen: the floor grid, the trace in the current style
// (crossfaded with the previous one after a change), the particles, the worn-tape
// treatment and the soft edge fades.

#include "ui/AmpVisual.h"

#include "ui/PixelCache.h"
#include "ui/VelvaneLook.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <numbers>

namespace
{
namespace colours
{
const juce::Colour cyan { 0xff4deeff };
const juce::Colour iceWhite { 0xffe8fdff };
const juce::Colour pink { 0xffff4fd8 };
const juce::Colour electricBlue { 0xff22e6ff };
const juce::Colour amber { 0xffffe14d };
const juce::Colour violet { 0xffb57bff };
const juce::Colour white { 0xffffffff };
const juce::Colour black { 0xff000000 };
const juce::Colour rose { 0xffff7ad9 };
const juce::Colour sky { 0xff9fc4ff };
const juce::Colour blue { 0xff3d5bd6 };
const juce::Colour night { 0xff120a30 };
const juce::Colour purple { 0xff4a2f8f };
const juce::Colour lime { 0xff9dff4d };
const juce::Colour paleLime { 0xffeaffd8 };
const juce::Colour hotPink { 0xffff2f7e };
const juce::Colour blush { 0xffffd1e4 };
const juce::Colour cream { 0xfffff6d0 };
const juce::Colour magenta { 0xffff2fd6 };
} // namespace colours

// The colour with its alpha replaced by v (0..1); anything outside, NaN included, is limited.
juce::Colour withAlpha(juce::Colour c, float v) noexcept
{
    return c.withAlpha(v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f);
}

juce::PathStrokeType miteredButt(float width)
{
    return { width, juce::PathStrokeType::mitered, juce::PathStrokeType::butt };
}

// Vertical gradient from (0, y1) c1 to (0, y2) c2.
juce::ColourGradient vertical(juce::Colour c1, float y1, juce::Colour c2, float y2)
{
    return juce::ColourGradient(c1, 0.0f, y1, c2, 0.0f, y2, false);
}

// Smooths e[1..m-2] with the kernel (0.25, 0.5, 0.25), keeping the end values.
void smooth(std::vector<float>& e, std::vector<float>& scratch)
{
    // Each result needs its neighbours' old values, hence the copy: 0, 0, 1, 0, 0 becomes 0, 0.25,
    // 0.5, 0.25, 0. Writing the bound as k + 1 < size keeps an empty list from wrapping around.
    scratch.assign(e.begin(), e.end());
    for (size_t k = 1; k + 1 < e.size(); ++k)
        e[k] = 0.25f * scratch[k - 1] + 0.5f * scratch[k] + 0.25f * scratch[k + 1];
}
} // namespace

// Point 0 is the newest column at the right edge, and later points run left. With a width of 400
// there are 160 + 3 = 163 points; at scroll position 1000.4 point 0 is slot 1000 at x 399 and the
// last lies at x -6, past the left edge, so the trace has no gap there.
void AmpVisual::buildTracePoints()
{
    tracePoints.clear();
    const float width = (float) getWidth();
    const int count = (int) std::ceil(width / slotWidth) + 3;
    const double newest = std::floor(scrollPosition);
    const auto f = (std::int64_t) newest;
    const float frac = (float) (scrollPosition - newest);
    // Slot numbers are signed here: a scroll position below zero (an empty feed) and the
    // ring's oldest slot both lie outside the readable range instead of wrapping into it.
    const auto read = (std::int64_t) readPosition;

    for (int k = 0; k < count; ++k)
    {
        TracePoint p;
        p.slot = f - k;
        p.x = width - ((float) k + frac) * slotWidth;
        // Slots not yet read, or about to be overwritten in the ring, keep the zeros of a new
        // point and draw as a flat line on the baseline. The rest are scaled by signalPresence,
        // which lets the whole trace sink when the signal stops.
        if (p.slot >= 0 && p.slot <= read - 1 && p.slot >= read - (ringSize - 1))
        {
            const auto i = (size_t) (p.slot & (ringSize - 1));
            p.upper = signalPresence * displayMax[i];
            p.lower = signalPresence * displayMin[i];
        }
        tracePoints.push_back(p);
    }
}

// Builds the trace points once for the whole frame, then draws the scene, plain or through the
// tape treatment, and lays the edge fades over either. The styles and the tape path all read the
// same tracePoints, so those must be built before any of them runs.
void AmpVisual::paint(juce::Graphics& g)
{
    if (getWidth() < 1 || getHeight() < 1)
        return;

    buildTracePoints();

    // The frame is drawn at the output's own pixels into an image that lies on the device
    // pixel grid, then copied out pixel for pixel.
    const float scale = velvane::deviceScaleOf(g);
    const auto fraction = velvane::deviceOriginFraction(*this, scale);
    // Rounded up so that a partly covered last pixel is included: a width of 301 at scale 1.5 with
    // a fraction of 0.25 needs 451.75, so 452 pixels. The image is kept between frames without
    // being cleared here, so each path below has to replace the previous picture itself.
    const int w = std::max(1, (int) std::ceil((float) getWidth() * scale + fraction.x));
    const int h = std::max(1, (int) std::ceil((float) getHeight() * scale + fraction.y));
    if (! frameImage.isValid() || frameImage.getWidth() != w || frameImage.getHeight() != h)
        frameImage = juce::Image(juce::Image::ARGB, w, h, true, juce::SoftwareImageType());
    {
        juce::Graphics frame(frameImage);
        frame.addTransform(juce::AffineTransform::scale(scale).translated(fraction));
        // The raster gets the same scale and offset as the transform of the Graphics object, so
        // that shapes drawn through either of them line up.
        frameRaster.setTarget(frameImage, scale, fraction);
        Canvas canvas { frame, frameRaster };
        if (vhsEnabled && (vhsLevel > 0.02f || vhsDepth > 0.0f))
            drawVhs(canvas);
        else
        {
            startScene(canvas);
            drawScene(canvas);
        }
        // Drawn last and outside the tape branch, so the fades also cover particles, tape specks
        // and the on-screen display.
        drawEdgeFades(canvas);
    }
    velvane::drawDeviceImage(g, frameImage, scale, fraction);
}

void AmpVisual::drawEdgeFades(Canvas& canvas)
{
    // Four linear fades into the edge colour: 90 pixels from the left, 24 from the right,
    // 12 from the top and 16 from the bottom, each sampled where the framework samples a
    // gradient (at a device pixel's leading edge) and limited to its rectangle.
    auto& raster = canvas.raster;
    const float s = raster.getScale();
    const auto o = raster.getOffset();
    const auto& image = raster.getImage();
    const auto fade = [](std::vector<float>& out, int count, float solid, float clear)
    {
        // Opaque at `solid`, clear at `clear` (device pixels), nothing beyond the rectangle
        // between them.
        out.resize((size_t) count);
        // The solid edge may lie on either side of the clear one, so the ends are sorted for the
        // coverage while the opacity keeps its direction.
        const float lo = std::min(solid, clear), hi = std::max(solid, clear);
        for (int i = 0; i < count; ++i)
        {
            const float position = (float) i - solid;
            // For the left fade at scale 1, pixel 45 gives 1 - 45 / 90 = 0.5. For the right one on
            // a width of 400, solid is 400 and clear is 376, so pixel 388 gives 1 - (-12 / -24) =
            // 0.5: the signs cancel.
            const float opacity = std::clamp(1.0f - position / (clear - solid), 0.0f, 1.0f);
            // The second factor is the share of the pixel inside the fade's rectangle. If the
            // rectangle starts at 0.25, pixel 0 gets 0.75 of its opacity; pixels beyond either end
            // get none.
            out[(size_t) i] = opacity * std::clamp(std::min(hi, (float) i + 1.0f) - std::max(lo, (float) i), 0.0f, 1.0f);
        }
    };
    const float width = (float) getWidth(), height = (float) getHeight();
    fade(fadeLeft, image.getWidth(), o.x, o.x + 90.0f * s);
    fade(fadeRight, image.getWidth(), o.x + width * s, o.x + (width - 24.0f) * s);
    fade(fadeTop, image.getHeight(), o.y, o.y + 12.0f * s);
    fade(fadeBottom, image.getHeight(), o.y + height * s, o.y + (height - 16.0f) * s);
    raster.fadeEdges(edgeColour, fadeLeft, fadeTop, fadeRight, fadeBottom);
}

void AmpVisual::startScene(Canvas& canvas)
{
    // The floor grid's horizon and converging lines change only with the size, the
    // baseline, the style and the pixel grid: they are drawn once into a picture of the
    // whole canvas, which starts every scene in its place (a transparent canvas otherwise).
    auto& target = canvas.raster.getImage();
    const float scale = canvas.raster.getScale();
    const auto offset = canvas.raster.getOffset();
    const float H = (float) getHeight();
    const float h0 = baseline + 2.0f;
    const float F = H - h0;
    // Written as a negation so that NaN also ends here. The target still has to be cleared,
    // because it holds the previous frame.
    if (! (F >= 4.0f))
    {
        target.clear(target.getBounds());
        return;
    }

    // Everything the picture depends on is compared, the style because floorColour uses it.
    // Anything new that the drawing below reads must be added here and stored below, or an
    // outdated floor stays on the screen. The tape path draws at scale 1 without an offset, so
    // switching between it and a scaled plain path redraws the picture once.
    const bool stale = ! backgroundImage.isValid() || backgroundImage.getBounds() != target.getBounds()
                       || backgroundStyle != style || ! juce::exactlyEqual(backgroundBaseline, baseline)
                       || ! juce::exactlyEqual(backgroundScale, scale) || backgroundOffset != offset
                       || backgroundWidth != getWidth() || backgroundHeight != getHeight();
    if (stale)
    {
        backgroundWidth = getWidth();
        backgroundHeight = getHeight();
        backgroundStyle = style;
        backgroundBaseline = baseline;
        backgroundScale = scale;
        backgroundOffset = offset;
        // A new, cleared image: the translucent shapes below would otherwise build up on the old
        // ones.
        backgroundImage = juce::Image(juce::Image::ARGB, target.getWidth(), target.getHeight(), true, juce::SoftwareImageType());
        juce::Graphics b(backgroundImage);
        b.addTransform(juce::AffineTransform::scale(scale).translated(offset));

        const float width = (float) getWidth();
        const juce::Colour G = floorColour();
        // Glow above the horizon and the horizon line.
        b.setGradientFill(vertical(G.withAlpha((juce::uint8) 26), h0, G.withAlpha((juce::uint8) 0), h0 - 18.0f));
        b.fillRect(0.0f, h0 - 18.0f, width, 18.0f);
        b.setColour(G.withAlpha((juce::uint8) 56));
        b.fillRect(0.0f, h0, width, 1.0f);

        // Lines converging on a vanishing point on the horizon, fading in towards the viewer.
        const float v = 0.55f * width;
        for (int i = -16; i <= 16; ++i)
        {
            const float e = v + (float) i * width * 0.09f;
            b.setGradientFill(juce::ColourGradient(G.withAlpha((juce::uint8) 5), v, h0, G.withAlpha((juce::uint8) 33), e,
                                                   H, false));
            b.drawLine(v + (e - v) * 0.03f, h0, e, H, 1.0f);
        }
    }
    const juce::Image::BitmapData from(backgroundImage, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData to(target, juce::Image::BitmapData::writeOnly);
    // Replaces every pixel of the target, which is why it needs no clearing first. The rows are
    // copied one at a time because the two images may pad their lines differently; their sizes are
    // equal, as the test above made sure.
    for (int y = 0; y < target.getHeight(); ++y)
        std::memcpy(to.getLinePointer(y), from.getLinePointer(y), (size_t) target.getWidth() * (size_t) to.pixelStride);
}

// Mixes 45% of the style's accent with 55% magenta. It follows the new style at once, without the
// crossfade that the trace gets.
juce::Colour AmpVisual::floorColour() const
{
    return ampAccentColour(style).interpolatedWith(colours::magenta, 0.55f);
}

// Layers from back to front: moving floor lines, the outgoing style, the current style, particles.
// While styleMix runs from 0 to 1 the two weights add up to 1. Both styles use the same envelope,
// line and band buffers, so each must finish drawing before the other starts.
void AmpVisual::drawScene(Canvas& canvas)
{
    drawBackground(canvas);
    if (styleMix < 1.0f && previousStyle != style)
        drawStyle(canvas, previousStyle, 1.0f - styleMix);
    drawStyle(canvas, style, styleMix);
    drawParticles(canvas);
}

void AmpVisual::drawBackground(Canvas& canvas)
{
    const float width = (float) getWidth();
    const float H = (float) getHeight();
    const float h0 = baseline + 2.0f;
    const float F = H - h0;
    if (! (F >= 4.0f))
        return;

    // The fixed part is in place (startScene); cross lines move towards the viewer at
    // 1.6 lines a second.
    const juce::Colour G = floorColour();
    // Taken modulo 1 in double precision before the conversion, so that a large clock keeps its
    // fraction.
    const auto p = (float) std::fmod(clock * 1.6, 1.0);
    for (int j = 0; j < 14; ++j)
    {
        const float z = (float) j + 1.0f - p;
        if (z < 0.7f)
            continue;
        const float y = F / z + h0;
        if (y > H)
            continue;
        // The opacity grows from 0.03 at the horizon to 0.16 at the bottom edge.
        canvas.raster.fillRect({ 0.0f, y, width, 1.0f }, withAlpha(G, (y - h0) / F * 0.13f + 0.03f));
    }
}

void AmpVisual::drawStyle(Canvas& canvas, int styleIndex, float w)
{
    // Skips a style too faint to see, and a weight that is NaN, before any envelope work is done.
    if (! (w > 0.001f))
        return;
    switch (styleIndex)
    {
        case 0: paintGlass(canvas, w); break;
        case 1: paintPrism(canvas, w); break;
        case 2: paintChrome(canvas, w); break;
        case 3: paintStatic(canvas, w); break;
        case 5: paintCapture(canvas, w); break;
        default: paintLaser(canvas, w); break;
    }
}

// First step of each style: it refills both shared envelopes, so nothing is left of another
// style's changes. The upper one is kept at or above 0 and the lower one at or below 0, so they
// lie on opposite sides of the baseline even where a slot's minimum is positive. More passes give
// a rounder line.
void AmpVisual::buildEnvelopes(int passes)
{
    const size_t m = tracePoints.size();
    upperEnvelope.resize(m);
    lowerEnvelope.resize(m);
    for (size_t k = 0; k < m; ++k)
    {
        upperEnvelope[k] = std::max(tracePoints[k].upper, 0.0f);
        lowerEnvelope[k] = std::min(tracePoints[k].lower, 0.0f);
    }
    for (int pass = 0; pass < passes; ++pass)
    {
        smooth(upperEnvelope, smoothScratch);
        smooth(lowerEnvelope, smoothScratch);
    }
}

// Runs after buildEnvelopes, which sizes the lists, and before buildEnvelopeLines, which turns
// them into pixels. The amounts are fractions of the scales: at an upper scale of 50, a base of
// 0.02 is one pixel. Callers keep the base larger than the noise, so that the band stays open in
// silence; 0.02 with noise 0.01 varies between 0.01 and 0.03.
void AmpVisual::thickenEnvelopes(float base, float noise, double slotRate, double clockRate)
{
    for (size_t k = 0; k < tracePoints.size(); ++k)
    {
        float t = base;
        // The slot number ties the wobble to the waveform, so it scrolls along, while the clock
        // makes it change over time.
        if (noise > 0.0f)
            t += noise * valueNoise((double) tracePoints[k].slot * slotRate + clock * clockRate);
        upperEnvelope[k] += t;
        lowerEnvelope[k] -= t;
    }
}

// Screen y grows downwards, so subtracting a negative lower value puts it below the baseline: with
// the baseline at 100, an upper value of 0.5 at scale 50 gives y 75 and a lower value of -0.5 at
// scale 30 gives y 115. Strokes and bands use these lines, so this must run again after any change
// to the envelopes.
void AmpVisual::buildEnvelopeLines()
{
    const size_t m = std::min({ upperEnvelope.size(), lowerEnvelope.size(), tracePoints.size() });
    upperLine.resize(m);
    lowerLine.resize(m);
    for (size_t k = 0; k < m; ++k)
    {
        upperLine[k] = { tracePoints[k].x, baseline - upperEnvelope[k] * upperScale };
        lowerLine[k] = { tracePoints[k].x, baseline - lowerEnvelope[k] * lowerScale };
    }
}

void AmpVisual::strokeLine(Canvas& canvas, const std::vector<juce::Point<float>>& line,
                           std::span<const velvane::Raster::StrokeLayer> layers, velvane::Raster::Ends ends,
                           juce::Point<float> shift)
{
    if (line.empty())
        return;
    const juce::Point<float>* points = line.data();
    // The moved copy goes into a list that is kept between calls, so the caller's line stays
    // unchanged for its next use. The copy holds only until the next shifted stroke.
    if (! shift.isOrigin())
    {
        shiftedLine.resize(line.size());
        for (size_t k = 0; k < line.size(); ++k)
            shiftedLine[k] = line[k] + shift;
        points = shiftedLine.data();
    }
    const velvane::Raster::Line run { points, line.size() };
    canvas.raster.stroke({ &run, 1 }, layers, ends);
}

void AmpVisual::glowLine(Canvas& canvas, const std::vector<juce::Point<float>>& line, const Glow& glow)
{
    const auto strokes = glowStrokes(glow.colour, glow.width, glow.strength);
    // Room for the strokes that glowStrokes returns. If it ever returned more than three, this
    // array would have to grow with it.
    std::array<velvane::Raster::StrokeLayer, 3> layers;
    for (size_t i = 0; i < strokes.size(); ++i)
        layers[i] = { strokes[i].width, strokes[i].colour };
    strokeLine(canvas, line, layers, velvane::Raster::Ends::round);
}

void AmpVisual::glowEnvelopes(Canvas& canvas, const Glow& upper, const Glow& lower)
{
    glowLine(canvas, upperLine, upper);
    glowLine(canvas, lowerLine, lower);
}

// Needs the lines from buildEnvelopeLines. The band stays in place after the call and serves the
// styles both as the area to fill and as the clip for details inside it, until the next call
// replaces it.
void AmpVisual::setEnvelopeBand(Canvas& canvas, juce::Point<float> shift)
{
    // The area between the two lines, closed at both ends: nothing with fewer than two
    // columns.
    if (upperLine.size() < 2)
        band = {};
    else
        canvas.raster.setBand(band, upperLine, lowerLine, shift);
}

void AmpVisual::paintGlass(Canvas& canvas, float w)
{
    buildEnvelopes(1);
    thickenEnvelopes(0.02f, 0.01f, 0.15, 2.0);
    buildEnvelopeLines();
    setEnvelopeBand(canvas);

    const float width = (float) getWidth();
    const float B = baseline, Us = upperScale, Ls = lowerScale;
    auto& raster = canvas.raster;

    // The gradient spans the full range of the trace, from B - Us to B + Ls. The stop at Us / (Us
    // + Ls) falls on the baseline: with scales 50 and 30 it is 0.625, and 0.625 x 80 = 50 pixels
    // from the top. The glass is therefore densest along the baseline and nearly clear at its
    // peaks.
    juce::ColourGradient body = vertical(withAlpha(colours::cyan, 0.02f * w), B - Us, withAlpha(colours::cyan, 0.02f * w),
                                         B + Ls);
    body.addColour(Us / (Us + Ls), withAlpha(colours::cyan, 0.13f * w));
    raster.fill(band, body);

    // Inside the glass: glints at every ninth slot and a sheen sweeping across.
    const juce::Colour glintColour = withAlpha(colours::iceWhite, 0.1f * w);
    // Chosen by slot number and not by column, so the glints travel with the waveform.
    for (const auto& p : tracePoints)
        if (p.slot % 9 == 0)
            raster.fillRect({ p.x, B - Us, 1.0f, Us + Ls }, glintColour, &band);
    // Runs from -100 to the width plus 100 at 90 pixels a second, so the sheen enters, leaves and
    // wraps off the screen. On a width of 400 one sweep takes 600 / 90, or about 6.7 seconds.
    const auto c = (float) std::fmod(clock * 90.0, (double) width + 200.0) - 100.0f;
    raster.fillSlantedBand(B - Us, B + Ls, c, c - 40.0f, 26.0f, withAlpha(colours::iceWhite, 0.08f * w), &band);

    glowEnvelopes(canvas, { withAlpha(colours::cyan, 0.85f * w), 1.3f, w }, { withAlpha(colours::cyan, 0.6f * w), 1.1f, w });
}

void AmpVisual::paintPrism(Canvas& canvas, float w)
{
    buildEnvelopes(2);
    thickenEnvelopes(0.025f);
    buildEnvelopeLines();

    // The colours spread with loudness, from 2 pixels in silence to 9 at full level; a level of
    // 0.5 at full presence gives 5.5.
    const float s = level * 7.0f * signalPresence + 2.0f;
    struct Layer
    {
        juce::Colour colour;
        float dx, dy;
    };
    // Pink goes left, blue goes right and amber goes down by half as much, so the colours separate
    // at steep edges and overlap inside.
    const Layer layers[] = { { colours::pink, -s, 0.0f }, { colours::electricBlue, s, 0.0f },
                             { colours::amber, 0.0f, 0.5f * s } };
    using Stroke = velvane::Raster::StrokeLayer;
    constexpr auto butt = velvane::Raster::Ends::butt;
    for (const auto& layer : layers)
    {
        const juce::Point<float> move { layer.dx, layer.dy };
        // The band is set again for each colour with the same move as its two strokes, so that the
        // edges lie on the border of their fill.
        setEnvelopeBand(canvas, move);
        canvas.raster.fill(band, withAlpha(layer.colour, 0.08f * w));
        const Stroke edge { 1.2f, withAlpha(layer.colour, 0.5f * w) };
        strokeLine(canvas, upperLine, { &edge, 1 }, butt, move);
        strokeLine(canvas, lowerLine, { &edge, 1 }, butt, move);
    }

    // The white lines come last and unshifted, marking the true trace over the coloured copies.
    const Stroke top { 1.0f, withAlpha(colours::white, 0.75f * w) };
    strokeLine(canvas, upperLine, { &top, 1 }, butt);
    const Stroke bottom { 0.8f, withAlpha(colours::white, 0.4f * w) };
    strokeLine(canvas, lowerLine, { &bottom, 1 }, butt);
}

void AmpVisual::paintChrome(Canvas& canvas, float w)
{
    buildEnvelopes(2);
    thickenEnvelopes(0.05f);
    buildEnvelopeLines();
    setEnvelopeBand(canvas);

    const float width = (float) getWidth();
    const float B = baseline, Us = upperScale, Ls = lowerScale;
    // The baseline's place in the gradient, from 0 at the top of the range to 1 at the bottom.
    const float h = Us / (Us + Ls);
    auto& raster = canvas.raster;

    juce::ColourGradient body = vertical(withAlpha(colours::white, 0.55f * w), B - Us, withAlpha(colours::rose, 0.45f * w),
                                         B + Ls);
    // With h at 0.6 the stops lie at 0.33, 0.582, 0.61 and 0.72. The narrow step from 0.582 to
    // 0.61 is the sharp horizon between light and dark that makes the metal look. The upper limits
    // of 0.99 and 0.995 keep the last two stops in order and short of the end when the baseline
    // lies low.
    body.addColour(h * 0.55f, withAlpha(colours::sky, 0.42f * w));
    body.addColour(h * 0.97f, withAlpha(colours::blue, 0.45f * w));
    body.addColour(std::min(h + 0.01f, 0.99f), withAlpha(colours::night, 0.65f * w));
    body.addColour(std::min(h + 0.12f, 0.995f), withAlpha(colours::purple, 0.45f * w));
    raster.fill(band, body);

    // Reflection lines inside the chrome.
    for (float J : { 0.25f, 0.5f, 0.68f })
        raster.fillRect({ 0.0f, B - J * Us, width, 1.0f }, withAlpha(colours::white, (1.0f - 0.6f * J) * 0.22f * w), &band);
    // The counterpart below the baseline, at 35% of the lower scale. Like the lines above, it
    // spans the whole width and is cut to the band, so it shows only where the trace is tall
    // enough.
    raster.fillRect({ 0.0f, B + 0.35f * Ls, width, 1.0f }, withAlpha(colours::rose, 0.25f * w), &band);

    // The outline of the whole shape: along the top, back along the bottom, closed.
    if (upperLine.size() > 1)
    {
        outline.assign(upperLine.begin(), upperLine.end());
        // Appended in reverse, so that the path turns round at the left end instead of jumping
        // back to the right. With the first point repeated, m columns give 2m + 1 points.
        outline.insert(outline.end(), lowerLine.rbegin(), lowerLine.rend());
        outline.push_back(upperLine.front());
        const velvane::Raster::StrokeLayer edge { 1.0f, withAlpha(colours::white, 0.65f * w) };
        strokeLine(canvas, outline, { &edge, 1 }, velvane::Raster::Ends::round);
    }
}

void AmpVisual::paintStatic(Canvas& canvas, float w)
{
    // No smoothing pass, so the raw slots keep their jagged shape.
    buildEnvelopes(0);
    for (size_t k = 0; k < tracePoints.size(); ++k)
    {
        float& upper = upperEnvelope[k];
        float& lower = lowerEnvelope[k];
        // A hash of slot and frame, not the shared random sequence: each column gets a new value
        // in each frame without using up numbers that particles are spawned from.
        const float u = hash01((std::uint64_t) tracePoints[k].slot * 31u + (std::uint64_t) frameCount * 7919u);
        // The jitter grows with the column's size: up to 0.02 either way in silence and 0.245 at
        // full level. A positive j widens the column on both sides and a negative one narrows it.
        // The limits at 0 keep the sides from crossing the baseline, and the final 0.02 keeps the
        // band open.
        const float j = (u - 0.5f) * (std::max(-lower, upper) * 0.45f + 0.04f);
        upper = std::max(upper + j, 0.0f) + 0.02f;
        lower = std::min(lower - 0.8f * j, 0.0f) - 0.02f;
    }
    buildEnvelopeLines();
    setEnvelopeBand(canvas);

    const float width = (float) getWidth();
    const float height = (float) getHeight();
    const float B = baseline, Us = upperScale, Ls = lowerScale;
    auto& raster = canvas.raster;

    // TV snow, from the screen's shared random sequence.
    const int dots = 50 + (int) (260.0f * level * signalPresence);
    // Each dot takes five numbers from the sequence that also drives spawning, so painting more
    // often, or with other dot counts, changes the particles that follow. There are 50 dots in
    // silence and 180 at a level of 0.5 with full presence.
    for (int i = 0; i < dots; ++i)
    {
        const float x = width * nextRandom();
        const float y = height * nextRandom();
        const juce::Colour c = nextRandom() < 0.3f ? colours::paleLime : colours::lime;
        const juce::Colour dot = withAlpha(c, (0.05f + 0.25f * nextRandom()) * w);
        raster.fillRect({ x, y, 1.0f + 1.2f * nextRandom(), 1.0f }, dot);
    }

    // A scan band rolling down the screen.
    const auto b = (float) std::fmod(clock * 26.0, (double) height + 30.0) - 15.0f;
    // Clear at both ends and brightest in the middle. The centre runs from -15 to the height plus
    // 15 while the band reaches only 10 to either side, so it wraps out of sight.
    juce::ColourGradient scan = vertical(withAlpha(colours::lime, 0.0f), b - 10.0f, withAlpha(colours::lime, 0.0f), b + 10.0f);
    scan.addColour(0.5, withAlpha(colours::lime, 0.07f * w));
    canvas.g.setGradientFill(scan);
    canvas.g.fillRect(0.0f, b - 10.0f, width, 20.0f);

    // The flash set by a transient lifts the fill from 0.08 to 0.18, and advanceFrame lets it die
    // away in a third of a second.
    raster.fill(band, withAlpha(colours::lime, (0.1f * flash + 0.08f) * w));

    // A bar at every second column.
    const juce::Colour bar = withAlpha(colours::lime, 0.18f * w);
    // Counted by column and not by slot, so the bars stay within one column's width of their
    // places on the screen while the waveform passes through them.
    for (size_t k = 0; k < tracePoints.size(); k += 2)
    {
        const float upper = upperEnvelope[k], lower = lowerEnvelope[k];
        raster.fillRect({ tracePoints[k].x, B - upper * Us, 1.0f, upper * Us - lower * Ls }, bar);
    }

    glowEnvelopes(canvas, { withAlpha(colours::lime, 0.85f * w), 1.1f, w }, { withAlpha(colours::lime, 0.65f * w), 1.0f, w });
}

void AmpVisual::paintLaser(Canvas& canvas, float w)
{
    buildEnvelopes(2);
    thickenEnvelopes(0.015f, 0.008f, 0.3, 4.0);
    buildEnvelopeLines();
    setEnvelopeBand(canvas);
    auto& raster = canvas.raster;

    raster.fill(band, withAlpha(colours::hotPink, 0.05f * w));

    using Stroke = velvane::Raster::StrokeLayer;
    constexpr auto round = velvane::Raster::Ends::round;
    // Listed from the widest and faintest stroke to the thin, nearly opaque core, which gives a
    // hot centre with a soft falloff.
    const Stroke beam[] = { { 18.0f, withAlpha(colours::hotPink, 0.035f * w) },
                            { 10.0f, withAlpha(colours::hotPink, 0.07f * w) },
                            { 5.0f, withAlpha(colours::hotPink, 0.2f * w) },
                            { 2.2f, withAlpha(colours::hotPink, 0.85f * w) },
                            { 0.9f, withAlpha(colours::blush, 0.95f * w) } };
    strokeLine(canvas, upperLine, beam, round);
    const Stroke under[] = { { 6.0f, withAlpha(colours::electricBlue, 0.08f * w) },
                             { 1.1f, withAlpha(colours::electricBlue, 0.55f * w) } };
    strokeLine(canvas, lowerLine, under, round);

    // The glowing head at the newest column.
    if (! tracePoints.empty())
    {
        const juce::Point<float> head { tracePoints[0].x, baseline - upperEnvelope[0] * upperScale };
        // The radius unit: 0.05 x 8 + 3 = 3.4 pixels in silence, and 15.8 at full level with a
        // fresh flash.
        const float J = (0.6f * flash + std::max(0.05f, level * signalPresence)) * 8.0f + 3.0f;
        const juce::Colour halo = withAlpha(colours::hotPink, 0.04f * w);
        // Five overlapping discs of the same faint colour: the centre lies under all of them and
        // the rim under one, so the halo fades outwards without a gradient.
        for (float r : { 5.0f, 4.0f, 3.0f, 2.0f, 1.0f })
            raster.fillDisc(head, r * J, halo);
        raster.fillDisc(head, 2.5f, withAlpha(colours::blush, 0.9f * w));
    }
}

void AmpVisual::paintCapture(Canvas& canvas, float w)
{
    if (tracePoints.empty())
        return;

    buildEnvelopes(1);
    for (size_t k = 0; k < tracePoints.size(); ++k)
    {
        // Shrunk to 78% and moved 0.02 away from the baseline on each side, which keeps the two
        // lines apart in silence.
        upperEnvelope[k] = upperEnvelope[k] * 0.78f + 0.02f;
        lowerEnvelope[k] = lowerEnvelope[k] * 0.78f - 0.02f;
    }
    buildEnvelopeLines();
    setEnvelopeBand(canvas);

    const float B = baseline, Us = upperScale, Ls = lowerScale;
    auto& raster = canvas.raster;

    raster.fill(band, vertical(withAlpha(colours::amber, 0.1f * w), B - 0.6f * Us, withAlpha(colours::hotPink, 0.07f * w),
                               B + 0.6f * Ls));

    // A lattice crossing between the two lines at every eighth slot.
    lattice.clear();
    // The list's size stands for no earlier post yet, since it is not a valid index.
    size_t previous = tracePoints.size();
    for (size_t k = 0; k < tracePoints.size(); ++k)
    {
        // Picks slots divisible by eight, so the lattice moves with the waveform. The bit test
        // also holds for the negative slot numbers of a feed that has just started.
        if ((tracePoints[k].slot & 7) != 0)
            continue;
        if (previous < tracePoints.size())
        {
            // Two segments per cell, as pairs of points: from the upper line down to the lower and
            // from the lower up to the upper, making a cross 8 slots or 20 pixels wide.
            lattice.push_back(upperLine[previous]);
            lattice.push_back(lowerLine[k]);
            lattice.push_back(lowerLine[previous]);
            lattice.push_back(upperLine[k]);
        }
        previous = k;
    }
    raster.strokeSegments(lattice, 0.8f, withAlpha(colours::amber, 0.08f * w));

    glowEnvelopes(canvas, { withAlpha(colours::amber, 0.8f * w), 1.3f, 0.6f * w },
                  { withAlpha(colours::hotPink, 0.7f * w), 1.3f, 0.5f * w });

    // Beads on both lines at the same slots.
    for (size_t k = 0; k < tracePoints.size(); ++k)
    {
        if ((tracePoints[k].slot & 7) != 0)
            continue;
        // Loudness at this slot, from 0 to 1, sets the size and opacity of both beads: an envelope
        // of 0.5 gives L 0.7 and a radius of 2.18 pixels.
        const float L = std::min(std::max(upperEnvelope[k], -lowerEnvelope[k]) * 1.4f, 1.0f);
        const float r = 1.4f * L + 1.2f;
        raster.fillDisc(upperLine[k], r, withAlpha(colours::cream, (0.5f * L + 0.2f) * w));
        raster.fillDisc(lowerLine[k], r, withAlpha(colours::hotPink, (0.4f * L + 0.15f) * w));
    }
}

// Draws each particle from its age alone, in the order of spawning, without changing any of them;
// moveParticles does the moving. t is the part of its life that has passed and f the part that
// remains.
void AmpVisual::drawParticles(Canvas& canvas)
{
    const float height = (float) getHeight();
    auto& g = canvas.g;
    auto& raster = canvas.raster;

    for (const auto& p : particles)
    {
        // A life of zero counts as fully spent, which avoids dividing by zero.
        const float t = p.life > 0.0f ? p.age / p.life : 1.0f;
        const float f = 1.0f - t;

        switch (p.kind)
        {
            case spark:
            {
                // The brightness swings between 20% and 100% three times per turn, so the shard
                // glitters as it tumbles, and fades with f.
                const float q = (0.6f + 0.4f * std::sin(3.0f * p.angle)) * f;
                juce::Path shard;
                shard.startNewSubPath(0.0f, -p.size);
                shard.lineTo(0.55f * p.size, 0.6f * p.size);
                shard.lineTo(-0.45f * p.size, 0.4f * p.size);
                shard.closeSubPath();
                // The shard is built around the origin, so it must be rotated before it is moved;
                // the other way round it would swing about the screen's corner.
                const auto place = juce::AffineTransform::rotation(p.angle).translated(p.x, p.y);
                g.setColour(withAlpha(colours::cyan, 0.25f * q));
                g.fillPath(shard, place);
                g.setColour(withAlpha(colours::iceWhite, 0.8f * q));
                g.strokePath(shard, miteredButt(0.8f), place);
                break;
            }
            case ray:
            {
                // Zero at birth, full at half the life and zero again at the end, so the ray
                // swells and fades without popping.
                const float s = std::sin(std::numbers::pi_v<float> * t);
                juce::Colour c;
                // The seed is the ray's place in the fan, from 0 to 1, and picks a colour along
                // three blends. The middle ray has seed 0.5, and 3 x (0.5 - 0.33) = 0.51 puts it
                // about halfway from amber to electric blue.
                if (p.seed < 0.33f)
                    c = colours::pink.interpolatedWith(colours::amber, 3.0f * p.seed);
                else if (p.seed < 0.66f)
                    c = colours::amber.interpolatedWith(colours::electricBlue, 3.0f * (p.seed - 0.33f));
                else
                    c = colours::electricBlue.interpolatedWith(colours::violet, 3.0f * (p.seed - 0.66f));
                // Grows from 30% to 130% of the ray's size during its life, while the near end
                // stays at the particle.
                const float reach = (t + 0.3f) * p.size;
                const juce::Point<float> beam[] { { p.x, p.y }, { p.x + p.vx * reach, p.y + p.vy * reach } };
                raster.strokeSegments(beam, 5.0f, withAlpha(c, 0.12f * s));
                raster.strokeSegments(beam, 1.2f, withAlpha(c, 0.7f * s));
                break;
            }
            case glint:
            {
                const float s = std::sin(std::numbers::pi_v<float> * t);
                // The arms grow and shrink with the brightness, so the glint opens and closes like
                // a star.
                const float d = s * p.size;
                raster.fillDisc({ p.x, p.y }, 0.5f * d, withAlpha(colours::white, 0.18f * s));
                const juce::Point<float> cross[] { { p.x - d, p.y }, { p.x + d, p.y }, { p.x, p.y - d }, { p.x, p.y + d } };
                raster.strokeSegments({ cross, 2 }, 1.0f, withAlpha(colours::white, 0.9f * s));
                raster.strokeSegments({ cross + 2, 2 }, 1.0f, withAlpha(colours::white, 0.9f * s));
                const juce::Point<float> slash[] { { p.x - 0.45f * d, p.y - 0.45f * d }, { p.x + 0.45f * d, p.y + 0.45f * d } };
                raster.strokeSegments(slash, 0.7f, withAlpha(colours::rose, 0.5f * s));
                break;
            }
            case bolt:
            {
                // Half strength in every third frame makes the bolt flicker.
                const float strength = frameCount % 3 == 0 ? 0.5f * f : f;
                // Only the sign of vy is used: it sends the bolt to the top or the bottom edge.
                const float endY = p.vy < 0.0f ? 0.0f : height;
                // The shape holds for two frames, then changes.
                std::uint64_t local = (std::uint64_t) (frameCount / 2) + (std::uint64_t) (std::int64_t) (p.seed * 1000000.0f);
                boltLine.clear();
                float x = p.x;
                boltLine.push_back({ x, p.y });
                for (int k = 1; k <= 9; ++k)
                {
                    // The step lies between -9.6 and 6.4 pixels, on average -1.6, so a bolt leans
                    // about 14 pixels to the left over its nine steps. The numbers come from a
                    // local state seeded by the frame pair and the particle, which leaves the
                    // shared sequence untouched by painting.
                    x += (velvane::lcg48Float(local) - 0.6f) * 16.0f;
                    boltLine.push_back({ x, p.y + (endY - p.y) * (float) k / 9.0f });
                }
                glowLine(canvas, boltLine, { withAlpha(colours::paleLime, 0.9f * strength), 1.2f, strength });
                break;
            }
            case streak:
            {
                // The streak flies left, so its tail extends to the right of its position.
                const juce::Point<float> trail[] { { p.x, p.y }, { p.x + p.size, p.y } };
                raster.strokeSegments(trail, 6.0f, withAlpha(colours::hotPink, 0.18f * f));
                raster.strokeSegments(trail, 1.6f, withAlpha(p.seed < 0.3f ? colours::electricBlue : colours::blush, 0.95f * f));
                break;
            }
            case ring:
            {
                const float strength = f * f;
                // The square root makes the ring burst open and then slow down: at size 1 the
                // radius is 5 at birth, 22 after a quarter of its life and 39 at the end.
                const float R = std::sqrt(std::max(t, 0.0f)) * 34.0f * p.size + 5.0f;
                raster.strokeCircle({ p.x, p.y }, R, 1.2f, withAlpha(colours::amber, 0.28f * strength));
                raster.strokeCircle({ p.x, p.y }, 0.6f * R, 3.0f, withAlpha(colours::hotPink, 0.1f * strength));
                break;
            }
            default: // burst, and any unknown kind
            {
                const float a = f * f * 0.06f;
                // From the largest disc to the smallest, so the paler inner ones lie on top. At
                // size 0.5 the radii run from 70 down to 14.
                for (int n = 5; n >= 1; --n)
                    raster.fillDisc({ p.x, p.y }, (12.0f * p.size + 8.0f) * (float) n,
                                    withAlpha(colours::blush.interpolatedWith(colours::hotPink, (float) n / 5.0f), a));
                break;
            }
        }
    }
}

// Works on whole premultiplied ARGB words, so both images must hold four-byte ARGB pixels. Tables
// turn coverage into ghost colours, then each row is read three times at different offsets and
// blended from the bottom up: left ghost, right ghost, torn picture. The vector path and the plain
// loop have to give the same pixels, so a change to the arithmetic belongs in both.
void AmpVisual::composeTape(const juce::Image& scene, juce::Image& target, int ghostOffset, juce::Colour left,
                            juce::Colour right, std::span<const int> rowShifts)
{
    static_assert(std::endian::native == std::endian::little, "pixels are read as 0xAARRGGBB words");
    const int w = std::min(scene.getWidth(), target.getWidth());
    const int h = std::min(scene.getHeight(), target.getHeight());
    if (w <= 0 || h <= 0)
        return;

    // Per channel c x k / 255, rounded, on two channels of a word at a time.
    const auto scaled = [](std::uint32_t pixel, std::uint32_t k) noexcept
    {
        // Two channels 16 bits apart share one multiplication: 255 x 255 + 128 still fits in 16
        // bits, so neither spills into the other. Adding the high byte back and shifting divides
        // by 255 with rounding: 200 x 128 gives 100.
        auto rb = (pixel & 0x00ff00ffu) * k + 0x00800080u;
        rb = ((rb + ((rb >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
        auto ag = ((pixel >> 8) & 0x00ff00ffu) * k + 0x00800080u;
        // Alpha and green were moved down for the multiplication, so their results already sit in
        // the high bytes and need no final shift.
        ag = (ag + ((ag >> 8) & 0x00ff00ffu)) & 0xff00ff00u;
        return rb | ag;
    };
    // Each ghost is its colour at the picture's coverage: premultiplied, the colour's
    // channels times coverage / 255; the right one lies over the left one.
    std::array<std::uint32_t, 256> leftInk {}, rightInk {}, rightKeep {};
    const std::uint32_t l = left.getPixelARGB().getNativeARGB(), r = right.getPixelARGB().getNativeARGB();
    for (std::uint32_t m = 0; m < 256; ++m)
    {
        leftInk[m] = scaled(l, m);
        rightInk[m] = scaled(r, m);
        // How much of the left ghost shows through the right one at this coverage.
        rightKeep[m] = 255u - (rightInk[m] >> 24);
    }

#if VELVANE_RASTER_SSE2
    // Two pixels' channels in 16-bit lanes: c x k / 255 rounded per lane, as `scaled`;
    // each pixel's alpha in all its lanes; the ghosts of two pixels' alphas.
    const auto scaledLanes = [](__m128i c, __m128i k) noexcept
    {
        const __m128i t = _mm_add_epi16(_mm_mullo_epi16(c, k), _mm_set1_epi16(0x80));
        return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
    };
    // Copies the alpha, the fourth lane of each pixel, over that pixel's other lanes, so that all
    // four channels are scaled alike.
    const auto alphaLanes = [](__m128i c) noexcept { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(c, 0xff), 0xff); };
    const __m128i full = _mm_set1_epi16(255);
    const __m128i leftLanes = _mm_unpacklo_epi8(_mm_set1_epi32((int) l), _mm_setzero_si128());
    const __m128i rightLanes = _mm_unpacklo_epi8(_mm_set1_epi32((int) r), _mm_setzero_si128());
    const auto ghostOf = [&](__m128i leftShape, __m128i rightShape) noexcept
    {
        const __m128i rightGhost = scaledLanes(rightLanes, alphaLanes(rightShape));
        const __m128i leftGhost = scaledLanes(leftLanes, alphaLanes(leftShape));
        // The right ghost, plus the left one scaled by what the right leaves uncovered.
        return _mm_add_epi16(rightGhost, scaledLanes(leftGhost, _mm_sub_epi16(full, alphaLanes(rightGhost))));
    };
#endif

    // Each source row sits in a scratch row with transparent margins wide enough for every
    // offset, so the pixel loop reads without bounds checks. The screen paints on the
    // message thread only.
    int margin = std::abs(ghostOffset);
    // The largest distance any row is read at, with the shifts limited to the width just as in the
    // row loop below. With ghosts at 5 pixels and shifts up to 12, the margin is 12 and a
    // 300-pixel row needs 324 words.
    for (int y = 0; y < h && y < (int) rowShifts.size(); ++y)
        margin = std::max(margin, std::min(std::abs(rowShifts[(size_t) y]), w));
    thread_local std::vector<std::uint32_t> padded;
    // Clears the whole list, margins included. The copies below overwrite only the middle w words,
    // so the margins stay transparent for every row.
    padded.assign((size_t) (w + 2 * margin), 0u);
    const std::uint32_t* row = padded.data() + margin;

    const juce::Image::BitmapData source(scene, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData out(target, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < h; ++y)
    {
        std::memcpy(padded.data() + margin, source.getLinePointer(y), (size_t) w * sizeof(std::uint32_t));
        auto* o = reinterpret_cast<std::uint32_t*>(out.getLinePointer(y));
        // Rows past the end of the list are not shifted. The limit matches the one used for the
        // margin; without it a large shift would read outside the scratch row. At a shift of w the
        // torn picture has left the row, and only the ghosts remain.
        const int shift = std::clamp(y < (int) rowShifts.size() ? rowShifts[(size_t) y] : 0, -w, w);
        // The left ghost at x shows the picture at x + offset, the right one x - offset;
        // the torn band shows it at x - shift, over both.
        const std::uint32_t* leftSource = row + ghostOffset;
        const std::uint32_t* rightSource = row - ghostOffset;
        const std::uint32_t* bandSource = row - shift;
        int x = 0;
#if VELVANE_RASTER_SSE2
        // The same arithmetic on four pixels at a time, a channel in each 16-bit lane.
        const auto load = [](const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        for (; x + 4 <= w; x += 4)
        {
            const __m128i leftPixels = load(leftSource + x), rightPixels = load(rightSource + x), bandPixels = load(bandSource + x);
            // Where neither ghost's picture has anything, the torn band alone.
            const __m128i alphas = _mm_srli_epi32(_mm_or_si128(leftPixels, rightPixels), 24);
            // All sixteen mask bits set means that both ghost sources are empty in all four
            // pixels. The full blend would add nothing there, so the picture is stored as it is.
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(alphas, _mm_setzero_si128())) == 0xffff)
            {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), bandPixels);
                continue;
            }
            // Widens two of the four pixels to 16 bits a channel, builds their ghosts and lays the
            // picture over them; the low and high halves are then packed back into bytes in order.
            const auto half = [&](auto unpack)
            {
                const __m128i zero = _mm_setzero_si128();
                const __m128i ghost = ghostOf(unpack(leftPixels, zero), unpack(rightPixels, zero));
                const __m128i bandLanes = unpack(bandPixels, zero);
                return _mm_add_epi16(bandLanes, scaledLanes(ghost, _mm_sub_epi16(full, alphaLanes(bandLanes))));
            };
            const __m128i lo = half([](__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); });
            const __m128i hi = half([](__m128i a, __m128i b) { return _mm_unpackhi_epi8(a, b); });
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm_packus_epi16(lo, hi));
        }
#endif
        // Finishes the last 0 to 3 pixels after the vector loop, or the whole row where that loop
        // is not built in.
        for (; x < w; ++x)
        {
            const std::uint32_t ml = leftSource[x] >> 24, mr = rightSource[x] >> 24;
            const std::uint32_t band = bandSource[x];
            std::uint32_t ghost = (ml | mr) != 0 ? rightInk[mr] + scaled(leftInk[ml], rightKeep[mr]) : 0u;
            const std::uint32_t keep = 255u - (band >> 24);
            // Plain addition works on all channels at once: a premultiplied channel is at most its
            // alpha, and the ghost is scaled to the 255 - alpha that is left, so no channel
            // carries into the next. An opaque picture pixel hides the ghosts entirely.
            o[x] = band + (keep == 255u ? ghost : scaled(ghost, keep));
        }
    }
}

juce::String AmpVisual::tapeCounterText(double clockSeconds)
{
    // A clock that is negative, infinite or not a number shows as 0:00, and the limit keeps a huge
    // one within the integer's range. 605 seconds make 10 minutes and 5 seconds, shown as 0:05.
    const auto seconds = std::isfinite(clockSeconds) && clockSeconds > 0.0 ? (long long) std::min(clockSeconds, 1.0e15) : 0LL;
    return juce::String::formatted("SP  %d:%02d", (int) ((seconds / 60) % 10), (int) (seconds % 60));
}

// Draws the ordinary scene into vhsImage, tears it into shifted strips, adds the ghosts and puts
// the result into the frame, then lays the tracking bar, the specks and the display on top. d is
// the wear, limited to 0..1.2, and D the depth of the sway; a value that is not finite counts as
// 0.
void AmpVisual::drawVhs(Canvas& canvas)
{
    const int iw = getWidth();
    const int ih = getHeight();
    const float width = (float) iw;
    const float height = (float) ih;
    const float d = std::isfinite(vhsLevel) ? juce::jlimit(0.0f, 1.2f, vhsLevel) : 0.0f;
    const float D = std::isfinite(vhsDepth) ? vhsDepth : 0.0f;
    auto& raster = canvas.raster;
    auto& frame = raster.getImage();
    // Scale and offset are read now, because the raster is about to be pointed at vhsImage with
    // other ones and needs these to return to the frame.
    const float scale = raster.getScale();
    const auto fraction = raster.getOffset();

    // The scene, drawn offscreen at the screen's own size.
    if (! vhsImage.isValid() || vhsImage.getWidth() != iw || vhsImage.getHeight() != ih)
        vhsImage = juce::Image(juce::Image::ARGB, iw, ih, true, juce::SoftwareImageType());
    {
        juce::Graphics offscreen(vhsImage);
        // At scale 1 without an offset, one pixel of this picture is one unit of the screen, so
        // strips and ghosts are counted in the same units whatever the output's scale.
        raster.setTarget(vhsImage, 1.0f, {});
        Canvas scene { offscreen, raster };
        startScene(scene);
        drawScene(scene);
    }
    // Must come before the bar and the specks, which are meant for the frame and not for the
    // offscreen picture.
    raster.setTarget(frame, scale, fraction);

    // Torn bands: the picture in horizontal strips, each shifted sideways.
    std::uint64_t local = (std::uint64_t) (frameCount / 2) + 77u;
    // More wear means thinner strips that jump further and more often: at d 0.5 the limit is 17,
    // the jump up to 16 pixels and the chance 0.33. At d 1.2 the formula gives 4, which is also
    // the minimum.
    const int bandMax = std::max(4, (int) (26.0f - 18.0f * d));
    const float jitter = 26.0f * d + 3.0f;
    const float chance = 0.5f * d + 0.08f;
    rowShifts.resize((size_t) ih);
    for (int y = 0; y < ih;)
    {
        // Scales 32 random bits to 0..bandMax - 1 by taking the high half of the product. With the
        // 3 added below, a strip at d 0.5 is 3 to 19 rows high, and since it is at least 3 the
        // loop always moves on.
        const int e = (int) (((std::uint64_t) bandMax * velvane::lcg48Step(local)) >> 32);
        const float r = velvane::lcg48Float(local);
        float j = 0.0f;
        if (chance > r)
            j = (2.0f * velvane::lcg48Float(local) - 1.0f) * jitter;
        // A slow sine sway, scaled by the depth, plus the strip's own jump if it has one; the sum
        // is cut to whole pixels. The random part is seeded from half the frame count, so the
        // tears hold for two frames while the sway moves in each.
        const int shift = (int) (std::sin(0.05 * y + 9.0 * clock) * 1.2 * D + j);
        // The last strip is cut at the bottom of the picture, as the list has exactly one entry
        // per row.
        for (int row = y; row < std::min(ih, y + e + 3); ++row)
            rowShifts[(size_t) row] = shift;
        y += e + 3;
    }

    // Colour-split ghosts either side (the picture's shape in electric blue moved left,
    // then in pink moved right) under the torn picture, composed in one pass: straight
    // into the frame when it has the screen's own pixels, else drawn into it.
    const float ghostAlpha = juce::jlimit(0.0f, 1.0f, 0.2f + 0.6f * D + 0.5f * d) * 0.16f;
    // With D and d both 0.5 the ghosts lie 1.5 + 1.25 + 3 = 5.75, cut to 5 pixels, to each side at
    // an opacity of 0.12.
    const auto ghostOffset = (int) (1.5f + 2.5f * D + 6.0f * d);
    const auto blue = withAlpha(colours::electricBlue, ghostAlpha), pinkGhost = withAlpha(colours::pink, ghostAlpha);
    // composeTape copies pixel for pixel, so it can write into the frame only when both have the
    // same size, scale and origin.
    if (juce::exactlyEqual(scale, 1.0f) && fraction.isOrigin() && frame.getWidth() == iw && frame.getHeight() == ih)
        composeTape(vhsImage, frame, ghostOffset, blue, pinkGhost, rowShifts);
    else
    {
        if (! tapeImage.isValid() || tapeImage.getWidth() != iw || tapeImage.getHeight() != ih)
            tapeImage = juce::Image(juce::Image::ARGB, iw, ih, true, juce::SoftwareImageType());
        composeTape(vhsImage, tapeImage, ghostOffset, blue, pinkGhost, rowShifts);
        // Needed because the image is blended onto the frame, which still holds the previous
        // picture; composeTape in the other branch overwrites it instead.
        frame.clear(frame.getBounds());
        canvas.g.drawImageAt(tapeImage, 0, 0);
    }

    // The tracking bar rolling down, with specks mostly inside it.
    const float bh = 16.0f * d + 8.0f;
    // Runs from one bar height above the screen to one below it, so the bar wraps out of sight. At
    // d 0.5 on a height of 160 it covers 192 pixels at 55 a second, about 3.5 seconds a pass.
    const auto by = (float) std::fmod((50.0 * d + 30.0) * clock, 2.0 * bh + height) - bh;
    raster.fillRect({ 0.0f, by, width, bh }, withAlpha(colours::white, 0.08f * d + 0.03f));

    const int specks = (int) (140.0f * d + 20.0f);
    // Two thirds of the specks go into the bar: at d 0.5 that is 60 of 90.
    const int inBar = 2 * specks / 3;
    const float k = 0.4f * d + 0.25f;
    for (int i = 0; i < specks; ++i)
    {
        // All four numbers are drawn for each speck, in the bar or not: brightness, length, height
        // and position across. They continue the sequence used for the strips, so the specks also
        // depend on how the picture was torn.
        const float r1 = velvane::lcg48Float(local);
        const float r2 = velvane::lcg48Float(local);
        const float r3 = velvane::lcg48Float(local);
        const float r4 = velvane::lcg48Float(local);
        const bool bar = i < inBar;
        // Specks in the bar are up to 7 pixels long, those elsewhere up to 2.8.
        raster.fillRect({ width * r4, bar ? by + bh * r3 : height * r3, 1.0f + 6.0f * r2 * (bar ? 1.0f : 0.3f), 1.0f },
                        withAlpha(colours::white, k * r1));
    }

    // The deck's on-screen display, blinking at high wear.
    if (d > 0.7f && frameCount % 6 < 2)
        return;
    // Only the display is left by this point, so the early return above hides nothing else. At
    // high wear it is missing in two of every six frames.
    auto& g = canvas.g;
    const auto font = themeFont(13.0f, true, 0.12f);
    const juce::String play("PLAY");
    const juce::String counter = tapeCounterText(clock);
    const float tw = juce::GlyphArrangement::getStringWidth(font, play);
    const float cw = juce::GlyphArrangement::getStringWidth(font, counter);
    // Laid out from the right: play text, 18 pixels for the triangle, then the counter, which ends
    // 30 pixels from the right edge. The widths are measured, so the line keeps its right margin
    // as the digits change.
    const float X = width - 30.0f - tw - 18.0f - cw;
    g.setFont(font);
    // The first pass draws a translucent black shadow one pixel down and to the right, the second
    // the white text over it. The order matters, as the shadow would otherwise darken the text.
    for (int pass = 0; pass < 2; ++pass)
    {
        const float o = pass == 0 ? 1.0f : 0.0f;
        g.setColour(pass == 0 ? colours::black.withAlpha((juce::uint8) 128) : colours::white.withAlpha((juce::uint8) 217));
        g.drawText(play, juce::Rectangle<float>(X + o, 6.0f + o, tw + 2.0f, 18.0f), juce::Justification::centredLeft, true);
        juce::Path triangle;
        // Centred on y 15, the middle of the 18-pixel text row that starts at 6.
        triangle.addTriangle(X + tw + 5.0f + o, 10.5f + o, X + tw + 5.0f + o, 19.5f + o, X + tw + 13.0f + o, 15.0f + o);
        g.fillPath(triangle);
        g.drawText(counter, juce::Rectangle<float>(X + tw + 18.0f + o, 6.0f + o, cw + 2.0f, 18.0f),
                   juce::Justification::centredLeft, true);
    }
}
