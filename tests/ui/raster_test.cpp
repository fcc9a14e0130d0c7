// The amplifier screen's rasteriser against the framework's own renderer: strokes of
// jagged lines (wide and thin, round and butt ends, a line that turns back on itself) and
// bands between two lines, at the device scales a screen is drawn at. The rasteriser
// measures coverage differently (by distance, by exact area), so single antialiased
// edge pixels may differ a little; a missed segment, row or run of columns differs by
// a whole colour.

#include "ui/Raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace
{
constexpr int kWidth = 203, kHeight = 71; // not multiples of four: every loop's tail runs

// A trace as the screen draws it, right to left, one point every 2.5 units: `lift` above
// the baseline (below it for a negative lift) plus a wave of the given height, which
// turns on itself where the height is signed.
std::vector<juce::Point<float>> jaggedLine(float baseline, float lift, float height, bool signedWave = true)
{
    std::vector<juce::Point<float>> points;
    for (int k = 0; k < 82; ++k)
    {
        const float x = 201.0f - 2.5f * (float) k;
        const float wave = std::sin(0.37f * (float) k) * (k % 5 == 0 ? 1.0f : 0.6f);
        points.push_back({ x, baseline - lift - height * (signedWave ? wave : std::abs(wave)) });
    }
    return points;
}

juce::Image blankImage()
{
    return juce::Image(juce::Image::ARGB, kWidth, kHeight, true, juce::SoftwareImageType());
}

struct Difference
{
    double mean = 0; // mean per channel, in levels
    int far = 0;     // pixels with a channel off by more than `tolerance`
};

Difference compare(const juce::Image& a, const juce::Image& b, int tolerance)
{
    Difference d;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
        {
            // Premultiplied, as the pixels hold them.
            const auto p = a.getPixelAt(x, y).getPixelARGB(), q = b.getPixelAt(x, y).getPixelARGB();
            const int channels[] = { std::abs(p.getAlpha() - q.getAlpha()), std::abs(p.getRed() - q.getRed()),
                                     std::abs(p.getGreen() - q.getGreen()), std::abs(p.getBlue() - q.getBlue()) };
            int most = 0;
            for (int c : channels)
            {
                d.mean += c;
                most = std::max(most, c);
            }
            d.far += most > tolerance ? 1 : 0;
        }
    d.mean /= 4.0 * kWidth * kHeight;
    return d;
}

juce::Path pathOf(const std::vector<juce::Point<float>>& points)
{
    juce::Path path;
    path.startNewSubPath(points.front());
    for (size_t k = 1; k < points.size(); ++k)
        path.lineTo(points[k]);
    return path;
}

struct Grid
{
    float scale;
    juce::Point<float> offset;
};
const Grid grids[] = { { 1.0f, {} }, { 1.5f, { 0.5f, 0.25f } } };
} // namespace

TEST(Raster, StrokesMatchTheFrameworksStroker)
{
    struct Case
    {
        float width;
        velvane::Raster::Ends ends;
        bool turnsBack; // along the line, then back along another
    };
    const Case cases[] = { { 18.0f, velvane::Raster::Ends::round, false },
                           { 5.0f, velvane::Raster::Ends::round, true },
                           { 1.2f, velvane::Raster::Ends::butt, false },
                           { 0.8f, velvane::Raster::Ends::round, true } };
    for (const auto& grid : grids)
        for (const auto& c : cases)
        {
            auto points = jaggedLine(24.0f / grid.scale + 6.0f, 0.0f, 9.0f);
            if (c.turnsBack)
            {
                const auto back = jaggedLine(24.0f / grid.scale + 14.0f, 0.0f, 5.0f);
                points.insert(points.end(), back.rbegin(), back.rend());
            }
            const juce::Colour colour(0xc0ff4fd8);

            auto ours = blankImage();
            velvane::Raster raster;
            raster.setTarget(ours, grid.scale, grid.offset);
            const velvane::Raster::StrokeLayer layer { c.width, colour };
            const velvane::Raster::Line line { points.data(), points.size() };
            raster.stroke({ &line, 1 }, { &layer, 1 }, c.ends);

            auto theirs = blankImage();
            {
                juce::Graphics g(theirs);
                g.addTransform(juce::AffineTransform::scale(grid.scale).translated(grid.offset));
                g.setColour(colour);
                const auto cap = c.ends == velvane::Raster::Ends::round ? juce::PathStrokeType::rounded
                                                                         : juce::PathStrokeType::butt;
                g.strokePath(pathOf(points), juce::PathStrokeType(c.width, juce::PathStrokeType::curved, cap));
            }
            const auto d = compare(ours, theirs, 64);
            SCOPED_TRACE("width " + std::to_string(c.width) + " scale " + std::to_string(grid.scale));
            EXPECT_LT(d.mean, 0.6);
            EXPECT_EQ(d.far, 0);
        }
}

TEST(Raster, BandsMatchTheFrameworksFill)
{
    for (const auto& grid : grids)
    {
        const auto top = jaggedLine(30.0f, 1.5f, 14.0f, false);
        const auto bottom = jaggedLine(30.0f, -1.5f, -11.0f, false);
        const juce::Colour colour(0xa04deeff);

        auto ours = blankImage();
        velvane::Raster raster;
        raster.setTarget(ours, grid.scale, grid.offset);
        velvane::Raster::Band band;
        raster.setBand(band, top, bottom);
        raster.fill(band, colour);

        auto theirs = blankImage();
        {
            juce::Graphics g(theirs);
            g.addTransform(juce::AffineTransform::scale(grid.scale).translated(grid.offset));
            auto outline = pathOf(top);
            for (auto p = bottom.rbegin(); p != bottom.rend(); ++p)
                outline.lineTo(*p);
            outline.closeSubPath();
            g.setColour(colour);
            g.fillPath(outline);
        }
        const auto d = compare(ours, theirs, 24);
        SCOPED_TRACE("scale " + std::to_string(grid.scale));
        EXPECT_LT(d.mean, 0.5);
        EXPECT_EQ(d.far, 0);
    }
}
