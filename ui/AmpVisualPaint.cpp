// Painting of the amplifier screen: the floor grid, the trace in the current style
// (crossfaded with the previous one after a change), the particles, the worn-tape
// treatment and the soft edge fades.

#include "ui/AmpVisual.h"

#include "ui/VelvaneLook.h"

#include <algorithm>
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

juce::PathStrokeType curvedButt(float width)
{
    return { width, juce::PathStrokeType::curved, juce::PathStrokeType::butt };
}

juce::PathStrokeType curvedRound(float width)
{
    return { width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded };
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

void fillCircle(juce::Graphics& g, float cx, float cy, float radius)
{
    g.fillEllipse(cx - radius, cy - radius, 2.0f * radius, 2.0f * radius);
}

// Smooths e[1..m-2] with the kernel (0.25, 0.5, 0.25), keeping the end values.
void smooth(std::vector<float>& e, std::vector<float>& scratch)
{
    scratch.assign(e.begin(), e.end());
    for (size_t k = 1; k + 1 < e.size(); ++k)
        e[k] = 0.25f * scratch[k - 1] + 0.5f * scratch[k] + 0.25f * scratch[k + 1];
}
} // namespace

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
        if (p.slot >= 0 && p.slot <= read - 1 && p.slot >= read - (ringSize - 1))
        {
            const auto i = (size_t) (p.slot & (ringSize - 1));
            p.upper = signalPresence * displayMax[i];
            p.lower = signalPresence * displayMin[i];
        }
        tracePoints.push_back(p);
    }
}

void AmpVisual::paint(juce::Graphics& g)
{
    if (getWidth() < 1 || getHeight() < 1)
        return;

    buildTracePoints();

    if (vhsEnabled && (vhsLevel > 0.02f || vhsDepth > 0.0f))
        drawVhs(g);
    else
        drawScene(g);

    drawEdgeFades(g);
}

void AmpVisual::drawEdgeFades(juce::Graphics& g)
{
    const float width = (float) getWidth();
    const float height = (float) getHeight();
    const juce::Colour c = edgeColour;
    const juce::Colour c0 = c.withAlpha((juce::uint8) 0);

    g.setGradientFill(juce::ColourGradient(c, 0.0f, 0.0f, c0, 90.0f, 0.0f, false));
    g.fillRect(0.0f, 0.0f, 90.0f, height);
    g.setGradientFill(juce::ColourGradient(c, width, 0.0f, c0, width - 24.0f, 0.0f, false));
    g.fillRect(width - 24.0f, 0.0f, 24.0f, height);
    g.setGradientFill(juce::ColourGradient(c, 0.0f, 0.0f, c0, 0.0f, 12.0f, false));
    g.fillRect(0.0f, 0.0f, width, 12.0f);
    g.setGradientFill(juce::ColourGradient(c, 0.0f, height, c0, 0.0f, height - 16.0f, false));
    g.fillRect(0.0f, height - 16.0f, width, 16.0f);
}

void AmpVisual::drawScene(juce::Graphics& g)
{
    drawBackground(g);
    if (styleMix < 1.0f && previousStyle != style)
        drawStyle(g, previousStyle, 1.0f - styleMix);
    drawStyle(g, style, styleMix);
    drawParticles(g);
}

void AmpVisual::drawBackground(juce::Graphics& g)
{
    const float width = (float) getWidth();
    const float H = (float) getHeight();
    const float h0 = baseline + 2.0f;
    const float F = H - h0;
    if (! (F >= 4.0f))
        return;

    const juce::Colour G = ampAccentColour(style).interpolatedWith(colours::magenta, 0.55f);

    // The horizon and the converging lines change only with the size, the baseline, the
    // style and the output's pixel density: they are drawn once into an image at the
    // output's resolution, from just above the horizon glow down, and copied every frame.
    float density = g.getInternalContext().getPhysicalPixelScaleFactor();
    if (! (density > 0.0f && density <= 8.0f))
        density = 1.0f;
    const int top = (int) std::floor(h0 - 18.0f);
    const bool stale = ! backgroundImage.isValid() || backgroundWidth != getWidth() || backgroundHeight != getHeight()
                       || backgroundStyle != style || ! juce::exactlyEqual(backgroundBaseline, baseline)
                       || ! juce::exactlyEqual(backgroundDensity, density);
    if (stale)
    {
        backgroundWidth = getWidth();
        backgroundHeight = getHeight();
        backgroundStyle = style;
        backgroundBaseline = baseline;
        backgroundDensity = density;
        backgroundImage = juce::Image(juce::Image::ARGB, std::max(1, (int) std::ceil(width * density)),
                                      std::max(1, (int) std::ceil((H - (float) top) * density)), true,
                                      juce::SoftwareImageType());
        juce::Graphics b(backgroundImage);
        b.addTransform(juce::AffineTransform::translation(0.0f, (float) -top).scaled(density));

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
    g.drawImageTransformed(backgroundImage, juce::AffineTransform::scale(1.0f / density).translated(0.0f, (float) top));

    // Cross lines that move towards the viewer at 1.6 lines a second.
    const auto p = (float) std::fmod(clock * 1.6, 1.0);
    for (int j = 0; j < 14; ++j)
    {
        const float z = (float) j + 1.0f - p;
        if (z < 0.7f)
            continue;
        const float y = F / z + h0;
        if (y > H)
            continue;
        g.setColour(withAlpha(G, (y - h0) / F * 0.13f + 0.03f));
        g.fillRect(0.0f, y, width, 1.0f);
    }
}

void AmpVisual::drawStyle(juce::Graphics& g, int styleIndex, float w)
{
    if (! (w > 0.001f))
        return;
    switch (styleIndex)
    {
        case 0: paintGlass(g, w); break;
        case 1: paintPrism(g, w); break;
        case 2: paintChrome(g, w); break;
        case 3: paintStatic(g, w); break;
        case 5: paintCapture(g, w); break;
        default: paintLaser(g, w); break;
    }
}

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

void AmpVisual::thickenEnvelopes(float base, float noise, double slotRate, double clockRate)
{
    for (size_t k = 0; k < tracePoints.size(); ++k)
    {
        float t = base;
        if (noise > 0.0f)
            t += noise * valueNoise((double) tracePoints[k].slot * slotRate + clock * clockRate);
        upperEnvelope[k] += t;
        lowerEnvelope[k] -= t;
    }
}

juce::Path AmpVisual::envelopeLine(bool upper) const
{
    juce::Path path;
    const auto& e = upper ? upperEnvelope : lowerEnvelope;
    const float scale = upper ? upperScale : lowerScale;
    const size_t m = std::min(e.size(), tracePoints.size());
    if (m == 0)
        return path;
    path.preallocateSpace((int) m * 3 + 3);
    path.startNewSubPath(tracePoints[0].x, baseline - e[0] * scale);
    for (size_t k = 1; k < m; ++k)
        path.lineTo(tracePoints[k].x, baseline - e[k] * scale);
    return path;
}

juce::Path AmpVisual::envelopeShape() const
{
    juce::Path path;
    const size_t m = std::min({ upperEnvelope.size(), lowerEnvelope.size(), tracePoints.size() });
    if (m < 2)
        return path;
    path.preallocateSpace((int) m * 6 + 4);
    path.startNewSubPath(tracePoints[0].x, baseline - upperEnvelope[0] * upperScale);
    for (size_t k = 1; k < m; ++k)
        path.lineTo(tracePoints[k].x, baseline - upperEnvelope[k] * upperScale);
    for (size_t k = m; k-- > 0;)
        path.lineTo(tracePoints[k].x, baseline - lowerEnvelope[k] * lowerScale);
    path.closeSubPath();
    return path;
}

void AmpVisual::glowEnvelopes(juce::Graphics& g, const Glow& upper, const Glow& lower)
{
    strokeGlowPath(g, envelopeLine(true), upper.colour, upper.width, upper.strength);
    strokeGlowPath(g, envelopeLine(false), lower.colour, lower.width, lower.strength);
}

void AmpVisual::paintGlass(juce::Graphics& g, float w)
{
    buildEnvelopes(1);
    thickenEnvelopes(0.02f, 0.01f, 0.15, 2.0);

    const float width = (float) getWidth();
    const float B = baseline, Us = upperScale, Ls = lowerScale;
    const juce::Path shape = envelopeShape();

    juce::ColourGradient body = vertical(withAlpha(colours::cyan, 0.02f * w), B - Us, withAlpha(colours::cyan, 0.02f * w),
                                         B + Ls);
    body.addColour(Us / (Us + Ls), withAlpha(colours::cyan, 0.13f * w));
    g.setGradientFill(body);
    g.fillPath(shape);

    {
        juce::Graphics::ScopedSaveState saved(g);
        g.reduceClipRegion(shape);
        // Glints at every ninth slot, filled together (they never overlap).
        juce::RectangleList<float> glints;
        glints.ensureStorageAllocated((int) tracePoints.size() / 9 + 1);
        for (const auto& p : tracePoints)
            if (p.slot % 9 == 0)
                glints.addWithoutMerging({ p.x, B - Us, 1.0f, Us + Ls });
        g.setColour(withAlpha(colours::iceWhite, 0.1f * w));
        g.fillRectList(glints);

        // A sheen sweeping across the glass.
        const auto c = (float) std::fmod(clock * 90.0, (double) width + 200.0) - 100.0f;
        juce::Path sheen;
        sheen.startNewSubPath(c, B - Us);
        sheen.lineTo(c + 26.0f, B - Us);
        sheen.lineTo(c - 14.0f, B + Ls);
        sheen.lineTo(c - 40.0f, B + Ls);
        sheen.closeSubPath();
        g.setColour(withAlpha(colours::iceWhite, 0.08f * w));
        g.fillPath(sheen);
    }

    glowEnvelopes(g, { withAlpha(colours::cyan, 0.85f * w), 1.3f, w }, { withAlpha(colours::cyan, 0.6f * w), 1.1f, w });
}

void AmpVisual::paintPrism(juce::Graphics& g, float w)
{
    buildEnvelopes(2);
    thickenEnvelopes(0.025f);

    const juce::Path shape = envelopeShape();
    const juce::Path upper = envelopeLine(true);
    const juce::Path lower = envelopeLine(false);
    const float s = level * 7.0f * signalPresence + 2.0f;

    struct Layer
    {
        juce::Colour colour;
        float dx, dy;
    };
    const Layer layers[] = { { colours::pink, -s, 0.0f }, { colours::electricBlue, s, 0.0f },
                             { colours::amber, 0.0f, 0.5f * s } };
    for (const auto& layer : layers)
    {
        const auto move = juce::AffineTransform::translation(layer.dx, layer.dy);
        g.setColour(withAlpha(layer.colour, 0.08f * w));
        g.fillPath(shape, move);
        g.setColour(withAlpha(layer.colour, 0.5f * w));
        g.strokePath(upper, curvedButt(1.2f), move);
        g.strokePath(lower, curvedButt(1.2f), move);
    }

    g.setColour(withAlpha(colours::white, 0.75f * w));
    g.strokePath(upper, curvedButt(1.0f));
    g.setColour(withAlpha(colours::white, 0.4f * w));
    g.strokePath(lower, curvedButt(0.8f));
}

void AmpVisual::paintChrome(juce::Graphics& g, float w)
{
    buildEnvelopes(2);
    thickenEnvelopes(0.05f);

    const float width = (float) getWidth();
    const float B = baseline, Us = upperScale, Ls = lowerScale;
    const float h = Us / (Us + Ls);
    const juce::Path shape = envelopeShape();

    juce::ColourGradient body = vertical(withAlpha(colours::white, 0.55f * w), B - Us, withAlpha(colours::rose, 0.45f * w),
                                         B + Ls);
    body.addColour(h * 0.55f, withAlpha(colours::sky, 0.42f * w));
    body.addColour(h * 0.97f, withAlpha(colours::blue, 0.45f * w));
    body.addColour(std::min(h + 0.01f, 0.99f), withAlpha(colours::night, 0.65f * w));
    body.addColour(std::min(h + 0.12f, 0.995f), withAlpha(colours::purple, 0.45f * w));
    g.setGradientFill(body);
    g.fillPath(shape);

    {
        juce::Graphics::ScopedSaveState saved(g);
        g.reduceClipRegion(shape);
        for (float J : { 0.25f, 0.5f, 0.68f })
        {
            g.setColour(withAlpha(colours::white, (1.0f - 0.6f * J) * 0.22f * w));
            g.fillRect(0.0f, B - J * Us, width, 1.0f);
        }
        g.setColour(withAlpha(colours::rose, 0.25f * w));
        g.fillRect(0.0f, B + 0.35f * Ls, width, 1.0f);
    }

    g.setColour(withAlpha(colours::white, 0.65f * w));
    g.strokePath(shape, curvedButt(1.0f));
}

void AmpVisual::paintStatic(juce::Graphics& g, float w)
{
    buildEnvelopes(0);
    for (size_t k = 0; k < tracePoints.size(); ++k)
    {
        float& upper = upperEnvelope[k];
        float& lower = lowerEnvelope[k];
        const float u = hash01((std::uint64_t) tracePoints[k].slot * 31u + (std::uint64_t) frameCount * 7919u);
        const float j = (u - 0.5f) * (std::max(-lower, upper) * 0.45f + 0.04f);
        upper = std::max(upper + j, 0.0f) + 0.02f;
        lower = std::min(lower - 0.8f * j, 0.0f) - 0.02f;
    }

    const float width = (float) getWidth();
    const float height = (float) getHeight();
    const float B = baseline, Us = upperScale, Ls = lowerScale;

    // TV snow, from the screen's shared random sequence.
    const int dots = 50 + (int) (260.0f * level * signalPresence);
    for (int i = 0; i < dots; ++i)
    {
        const float x = width * nextRandom();
        const float y = height * nextRandom();
        const juce::Colour c = nextRandom() < 0.3f ? colours::paleLime : colours::lime;
        g.setColour(withAlpha(c, (0.05f + 0.25f * nextRandom()) * w));
        g.fillRect(x, y, 1.0f + 1.2f * nextRandom(), 1.0f);
    }

    // A scan band rolling down the screen.
    const auto b = (float) std::fmod(clock * 26.0, (double) height + 30.0) - 15.0f;
    juce::ColourGradient band = vertical(withAlpha(colours::lime, 0.0f), b - 10.0f, withAlpha(colours::lime, 0.0f), b + 10.0f);
    band.addColour(0.5, withAlpha(colours::lime, 0.07f * w));
    g.setGradientFill(band);
    g.fillRect(0.0f, b - 10.0f, width, 20.0f);

    g.setColour(withAlpha(colours::lime, (0.1f * flash + 0.08f) * w));
    g.fillPath(envelopeShape());

    // A bar at every second column, filled together (they never overlap).
    juce::RectangleList<float> bars;
    bars.ensureStorageAllocated((int) tracePoints.size() / 2 + 1);
    for (size_t k = 0; k < tracePoints.size(); k += 2)
    {
        const float upper = upperEnvelope[k], lower = lowerEnvelope[k];
        bars.addWithoutMerging({ tracePoints[k].x, B - upper * Us, 1.0f, upper * Us - lower * Ls });
    }
    g.setColour(withAlpha(colours::lime, 0.18f * w));
    g.fillRectList(bars);

    glowEnvelopes(g, { withAlpha(colours::lime, 0.85f * w), 1.1f, w }, { withAlpha(colours::lime, 0.65f * w), 1.0f, w });
}

void AmpVisual::paintLaser(juce::Graphics& g, float w)
{
    buildEnvelopes(2);
    thickenEnvelopes(0.015f, 0.008f, 0.3, 4.0);

    g.setColour(withAlpha(colours::hotPink, 0.05f * w));
    g.fillPath(envelopeShape());

    const juce::Path upper = envelopeLine(true);
    struct Pass
    {
        float width;
        juce::Colour colour;
        float alpha;
    };
    const Pass beam[] = { { 18.0f, colours::hotPink, 0.035f }, { 10.0f, colours::hotPink, 0.07f },
                          { 5.0f, colours::hotPink, 0.2f },    { 2.2f, colours::hotPink, 0.85f },
                          { 0.9f, colours::blush, 0.95f } };
    for (const auto& pass : beam)
    {
        g.setColour(withAlpha(pass.colour, pass.alpha * w));
        g.strokePath(upper, curvedRound(pass.width));
    }

    const juce::Path lower = envelopeLine(false);
    g.setColour(withAlpha(colours::electricBlue, 0.08f * w));
    g.strokePath(lower, curvedRound(6.0f));
    g.setColour(withAlpha(colours::electricBlue, 0.55f * w));
    g.strokePath(lower, curvedRound(1.1f));

    // The glowing head at the newest column.
    if (! tracePoints.empty())
    {
        const float X = tracePoints[0].x;
        const float Y = baseline - upperEnvelope[0] * upperScale;
        const float J = (0.6f * flash + std::max(0.05f, level * signalPresence)) * 8.0f + 3.0f;
        g.setColour(withAlpha(colours::hotPink, 0.04f * w));
        for (float r : { 5.0f, 4.0f, 3.0f, 2.0f, 1.0f })
            fillCircle(g, X, Y, r * J);
        g.setColour(withAlpha(colours::blush, 0.9f * w));
        fillCircle(g, X, Y, 2.5f);
    }
}

void AmpVisual::paintCapture(juce::Graphics& g, float w)
{
    if (tracePoints.empty())
        return;

    buildEnvelopes(1);
    for (size_t k = 0; k < tracePoints.size(); ++k)
    {
        upperEnvelope[k] = upperEnvelope[k] * 0.78f + 0.02f;
        lowerEnvelope[k] = lowerEnvelope[k] * 0.78f - 0.02f;
    }

    const float B = baseline, Us = upperScale, Ls = lowerScale;
    const auto upperY = [&](size_t k) { return B - upperEnvelope[k] * Us; };
    const auto lowerY = [&](size_t k) { return B - lowerEnvelope[k] * Ls; };

    g.setGradientFill(vertical(withAlpha(colours::amber, 0.1f * w), B - 0.6f * Us, withAlpha(colours::hotPink, 0.07f * w),
                               B + 0.6f * Ls));
    g.fillPath(envelopeShape());

    // A lattice crossing between the two lines at every eighth slot.
    juce::Path lattice;
    size_t previous = tracePoints.size();
    for (size_t k = 0; k < tracePoints.size(); ++k)
    {
        if ((tracePoints[k].slot & 7) != 0)
            continue;
        if (previous < tracePoints.size())
        {
            const float px = tracePoints[previous].x, cx = tracePoints[k].x;
            lattice.startNewSubPath(px, upperY(previous));
            lattice.lineTo(cx, lowerY(k));
            lattice.startNewSubPath(px, lowerY(previous));
            lattice.lineTo(cx, upperY(k));
        }
        previous = k;
    }
    g.setColour(withAlpha(colours::amber, 0.08f * w));
    g.strokePath(lattice, miteredButt(0.8f));

    glowEnvelopes(g, { withAlpha(colours::amber, 0.8f * w), 1.3f, 0.6f * w },
                  { withAlpha(colours::hotPink, 0.7f * w), 1.3f, 0.5f * w });

    // Beads on both lines at the same slots.
    for (size_t k = 0; k < tracePoints.size(); ++k)
    {
        if ((tracePoints[k].slot & 7) != 0)
            continue;
        const float L = std::min(std::max(upperEnvelope[k], -lowerEnvelope[k]) * 1.4f, 1.0f);
        const float r = 1.4f * L + 1.2f;
        g.setColour(withAlpha(colours::cream, (0.5f * L + 0.2f) * w));
        fillCircle(g, tracePoints[k].x, upperY(k), r);
        g.setColour(withAlpha(colours::hotPink, (0.4f * L + 0.15f) * w));
        fillCircle(g, tracePoints[k].x, lowerY(k), r);
    }
}

void AmpVisual::drawParticles(juce::Graphics& g)
{
    const float height = (float) getHeight();

    for (const auto& p : particles)
    {
        const float t = p.life > 0.0f ? p.age / p.life : 1.0f;
        const float f = 1.0f - t;

        switch (p.kind)
        {
            case spark:
            {
                const float q = (0.6f + 0.4f * std::sin(3.0f * p.angle)) * f;
                juce::Path shard;
                shard.startNewSubPath(0.0f, -p.size);
                shard.lineTo(0.55f * p.size, 0.6f * p.size);
                shard.lineTo(-0.45f * p.size, 0.4f * p.size);
                shard.closeSubPath();
                const auto place = juce::AffineTransform::rotation(p.angle).translated(p.x, p.y);
                g.setColour(withAlpha(colours::cyan, 0.25f * q));
                g.fillPath(shard, place);
                g.setColour(withAlpha(colours::iceWhite, 0.8f * q));
                g.strokePath(shard, miteredButt(0.8f), place);
                break;
            }
            case ray:
            {
                const float s = std::sin(std::numbers::pi_v<float> * t);
                juce::Colour c;
                if (p.seed < 0.33f)
                    c = colours::pink.interpolatedWith(colours::amber, 3.0f * p.seed);
                else if (p.seed < 0.66f)
                    c = colours::amber.interpolatedWith(colours::electricBlue, 3.0f * (p.seed - 0.33f));
                else
                    c = colours::electricBlue.interpolatedWith(colours::violet, 3.0f * (p.seed - 0.66f));
                const float reach = (t + 0.3f) * p.size;
                const juce::Line<float> beam(p.x, p.y, p.x + p.vx * reach, p.y + p.vy * reach);
                g.setColour(withAlpha(c, 0.12f * s));
                g.drawLine(beam, 5.0f);
                g.setColour(withAlpha(c, 0.7f * s));
                g.drawLine(beam, 1.2f);
                break;
            }
            case glint:
            {
                const float s = std::sin(std::numbers::pi_v<float> * t);
                const float d = s * p.size;
                g.setColour(withAlpha(colours::white, 0.18f * s));
                fillCircle(g, p.x, p.y, 0.5f * d);
                g.setColour(withAlpha(colours::white, 0.9f * s));
                g.drawLine(p.x - d, p.y, p.x + d, p.y, 1.0f);
                g.drawLine(p.x, p.y - d, p.x, p.y + d, 1.0f);
                g.setColour(withAlpha(colours::rose, 0.5f * s));
                g.drawLine(p.x - 0.45f * d, p.y - 0.45f * d, p.x + 0.45f * d, p.y + 0.45f * d, 0.7f);
                break;
            }
            case bolt:
            {
                const float strength = frameCount % 3 == 0 ? 0.5f * f : f;
                const float endY = p.vy < 0.0f ? 0.0f : height;
                // The shape holds for two frames, then changes.
                std::uint64_t local = (std::uint64_t) (frameCount / 2) + (std::uint64_t) (std::int64_t) (p.seed * 1000000.0f);
                juce::Path zigzag;
                float x = p.x;
                zigzag.startNewSubPath(x, p.y);
                for (int k = 1; k <= 9; ++k)
                {
                    x += (velvane::lcg48Float(local) - 0.6f) * 16.0f;
                    zigzag.lineTo(x, p.y + (endY - p.y) * (float) k / 9.0f);
                }
                strokeGlowPath(g, zigzag, withAlpha(colours::paleLime, 0.9f * strength), 1.2f, strength);
                break;
            }
            case streak:
            {
                const juce::Line<float> trail(p.x, p.y, p.x + p.size, p.y);
                g.setColour(withAlpha(colours::hotPink, 0.18f * f));
                g.drawLine(trail, 6.0f);
                g.setColour(withAlpha(p.seed < 0.3f ? colours::electricBlue : colours::blush, 0.95f * f));
                g.drawLine(trail, 1.6f);
                break;
            }
            case ring:
            {
                const float strength = f * f;
                const float R = std::sqrt(std::max(t, 0.0f)) * 34.0f * p.size + 5.0f;
                g.setColour(withAlpha(colours::amber, 0.28f * strength));
                g.drawEllipse(p.x - R, p.y - R, 2.0f * R, 2.0f * R, 1.2f);
                g.setColour(withAlpha(colours::hotPink, 0.1f * strength));
                g.drawEllipse(p.x - 0.6f * R, p.y - 0.6f * R, 1.2f * R, 1.2f * R, 3.0f);
                break;
            }
            default: // burst, and any unknown kind
            {
                const float a = f * f * 0.06f;
                for (int n = 5; n >= 1; --n)
                {
                    g.setColour(withAlpha(colours::blush.interpolatedWith(colours::hotPink, (float) n / 5.0f), a));
                    fillCircle(g, p.x, p.y, (12.0f * p.size + 8.0f) * (float) n);
                }
                break;
            }
        }
    }
}

void AmpVisual::composeGhosts(int offset, juce::Colour left, juce::Colour right)
{
    const int w = vhsImage.getWidth();
    const int h = vhsImage.getHeight();
    if (! ghostImage.isValid() || ghostImage.getWidth() != w || ghostImage.getHeight() != h)
        ghostImage = juce::Image(juce::Image::ARGB, w, h, true, juce::SoftwareImageType());

    // Each ghost is its colour at the picture's coverage: premultiplied, the colour's
    // channels times coverage / 255. The right one is laid over the left one, as drawing
    // them one after the other would.
    const auto scaled = [](juce::uint32 channel, juce::uint32 coverage) { return (channel * coverage + 127u) / 255u; };
    const juce::PixelARGB l = left.getPixelARGB();  // premultiplied
    const juce::PixelARGB r = right.getPixelARGB();
    const juce::Image::BitmapData source(vhsImage, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData target(ghostImage, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < h; ++y)
    {
        const auto* in = reinterpret_cast<const juce::PixelARGB*>(source.getLinePointer(y));
        auto* out = reinterpret_cast<juce::PixelARGB*>(target.getLinePointer(y));
        for (int x = 0; x < w; ++x)
        {
            // The left ghost at x shows the picture at x + offset, the right one x - offset.
            const int xl = x + offset, xr = x - offset;
            const juce::uint32 ml = xl >= 0 && xl < w ? in[xl].getAlpha() : 0u;
            const juce::uint32 mr = xr >= 0 && xr < w ? in[xr].getAlpha() : 0u;
            const juce::uint32 ra = scaled(r.getAlpha(), mr);
            const juce::uint32 keep = 255u - ra;
            const auto channel = [&](juce::uint32 cl, juce::uint32 cr)
            { return (juce::uint8) (scaled(cr, mr) + scaled(scaled(cl, ml), keep)); };
            out[x].setARGB(channel(l.getAlpha(), r.getAlpha()), channel(l.getRed(), r.getRed()),
                           channel(l.getGreen(), r.getGreen()), channel(l.getBlue(), r.getBlue()));
        }
    }
}

juce::String AmpVisual::tapeCounterText(double clockSeconds)
{
    const auto seconds = std::isfinite(clockSeconds) && clockSeconds > 0.0 ? (long long) std::min(clockSeconds, 1.0e15) : 0LL;
    return juce::String::formatted("SP  %d:%02d", (int) ((seconds / 60) % 10), (int) (seconds % 60));
}

void AmpVisual::drawVhs(juce::Graphics& g)
{
    const int iw = getWidth();
    const int ih = getHeight();
    const float width = (float) iw;
    const float height = (float) ih;
    const float d = std::isfinite(vhsLevel) ? juce::jlimit(0.0f, 1.2f, vhsLevel) : 0.0f;
    const float D = std::isfinite(vhsDepth) ? vhsDepth : 0.0f;

    // The scene, drawn offscreen.
    if (! vhsImage.isValid() || vhsImage.getWidth() != iw || vhsImage.getHeight() != ih)
        vhsImage = juce::Image(juce::Image::ARGB, iw, ih, true, juce::SoftwareImageType());
    vhsImage.clear(vhsImage.getBounds());
    {
        juce::Graphics offscreen(vhsImage);
        drawScene(offscreen);
    }

    // Colour-split ghosts either side: the picture's shape filled in electric blue moved
    // left, then in pink moved right, both composed into one image and drawn together.
    const float ghostAlpha = juce::jlimit(0.0f, 1.0f, 0.2f + 0.6f * D + 0.5f * d) * 0.16f;
    const float offset = 1.5f + 2.5f * D + 6.0f * d;
    composeGhosts((int) offset, withAlpha(colours::electricBlue, ghostAlpha), withAlpha(colours::pink, ghostAlpha));
    g.setOpacity(1.0f);
    g.drawImageAt(ghostImage, 0, 0);

    // Torn bands: the picture in horizontal strips, each shifted sideways.
    std::uint64_t local = (std::uint64_t) (frameCount / 2) + 77u;
    const int bandMax = std::max(4, (int) (26.0f - 18.0f * d));
    const float jitter = 26.0f * d + 3.0f;
    const float chance = 0.5f * d + 0.08f;
    const auto clip = g.getClipBounds();
    for (int y = 0; y < ih;)
    {
        const int e = (int) (((std::uint64_t) bandMax * velvane::lcg48Step(local)) >> 32);
        const float r = velvane::lcg48Float(local);
        float j = 0.0f;
        if (chance > r)
            j = (2.0f * velvane::lcg48Float(local) - 1.0f) * jitter;
        const int shift = (int) (std::sin(0.05 * y + 9.0 * clock) * 1.2 * D + j);
        const int rows = std::min(e + 3, ih - y);
        if (clip.intersects(juce::Rectangle<int>(shift, y, iw, rows)))
            g.drawImage(vhsImage, shift, y, iw, rows, 0, y, iw, rows);
        y += e + 3;
    }

    // The tracking bar rolling down, with specks mostly inside it.
    const float bh = 16.0f * d + 8.0f;
    const auto by = (float) std::fmod((50.0 * d + 30.0) * clock, 2.0 * bh + height) - bh;
    g.setColour(withAlpha(colours::white, 0.08f * d + 0.03f));
    g.fillRect(0.0f, by, width, bh);

    const int specks = (int) (140.0f * d + 20.0f);
    const int inBar = 2 * specks / 3;
    const float k = 0.4f * d + 0.25f;
    for (int i = 0; i < specks; ++i)
    {
        const float r1 = velvane::lcg48Float(local);
        const float r2 = velvane::lcg48Float(local);
        const float r3 = velvane::lcg48Float(local);
        const float r4 = velvane::lcg48Float(local);
        const bool bar = i < inBar;
        g.setColour(withAlpha(colours::white, k * r1));
        g.fillRect(width * r4, bar ? by + bh * r3 : height * r3, 1.0f + 6.0f * r2 * (bar ? 1.0f : 0.3f), 1.0f);
    }

    // The deck's on-screen display, blinking at high wear.
    if (d > 0.7f && frameCount % 6 < 2)
        return;
    const auto font = themeFont(13.0f, true, 0.12f);
    const juce::String play("PLAY");
    const juce::String counter = tapeCounterText(clock);
    const float tw = juce::GlyphArrangement::getStringWidth(font, play);
    const float cw = juce::GlyphArrangement::getStringWidth(font, counter);
    const float X = width - 30.0f - tw - 18.0f - cw;
    g.setFont(font);
    for (int pass = 0; pass < 2; ++pass)
    {
        const float o = pass == 0 ? 1.0f : 0.0f;
        g.setColour(pass == 0 ? colours::black.withAlpha((juce::uint8) 128) : colours::white.withAlpha((juce::uint8) 217));
        g.drawText(play, juce::Rectangle<float>(X + o, 6.0f + o, tw + 2.0f, 18.0f), juce::Justification::centredLeft, true);
        juce::Path triangle;
        triangle.addTriangle(X + tw + 5.0f + o, 10.5f + o, X + tw + 5.0f + o, 19.5f + o, X + tw + 13.0f + o, 15.0f + o);
        g.fillPath(triangle);
        g.drawText(counter, juce::Rectangle<float>(X + tw + 18.0f + o, 6.0f + o, cw + 2.0f, 18.0f),
                   juce::Justification::centredLeft, true);
    }
}
