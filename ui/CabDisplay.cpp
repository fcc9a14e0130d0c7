/*
 * Works out the frequency response of the cabinet in use and paints it as a curve over a small
 * labelled grid. update() builds a text key from the settings and stops there when it matches the
 * last one; otherwise it applies the cabinet, reads the impulse response back and has
 * computeCabinetCurve fill the curve that paint() draws. The curve's points are evenly spaced on a
 * log axis, so paint() can place them by index.
 */
#include "ui/CabDisplay.h"

#include "dsp/Biquad.h"
#include "plugin/ParamIDs.h"
#include "plugin/PluginProcessor.h"
#include "ui/VelvaneLook.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

namespace velvane
{
namespace
{
constexpr double kEqRate = 48000.0;     // the EQ and cuts are always evaluated here
constexpr double kResponseSeconds = 0.08; // only the first 80 ms of a response count
constexpr float kFloorDb = -60.0f;
constexpr double kLowestHz = 40.0;
constexpr double kFrequencySpan = 400.0; // 40 Hz x 400 = 16 kHz

// The filter's gain at one frequency: its transfer function at z^-1 on the unit circle, with
// coefficients already divided by a0.
double magnitudeAt(const Biquad& f, std::complex<double> zInverse) noexcept
{
    const auto z2 = zInverse * zInverse;
    return std::abs((f.b0 + f.b1 * zInverse + f.b2 * z2) / (1.0 + f.a1 * zInverse + f.a2 * z2));
}
} // namespace

double cabinetCurveFrequency(int point) noexcept
{
    // Dividing by one less than the count puts point 0 at 40 Hz and point 139 at 16 kHz.
    return kLowestHz * std::pow(kFrequencySpan, (double) point / (double) (cabinetCurvePoints - 1));
}

void computeCabinetCurve(std::vector<float>& curve, const std::vector<float>& h, double rate, float micPosition,
                         float lowCutHz, float highCutHz)
{
    // micPosition 0 gives a shelf value of 1.5 and a peak value of 0; 100 gives -7 and 2.
    const double m = (double) micPosition * 0.01;
    std::array<Biquad, 6> eq;
    designHighShelf(eq[0], kEqRate, 3000.0, 0.7, 1.5 - 8.5 * m);
    designPeak(eq[1], kEqRate, 1200.0, 0.8, 2.0 * m);
    // 0.5412 and 1.3066 are the Q values of the two sections of a fourth-order Butterworth filter.
    designHighPass(eq[2], kEqRate, lowCutHz, 0.5412);
    designHighPass(eq[3], kEqRate, lowCutHz, 1.3066);
    designLowPass(eq[4], kEqRate, highCutHz, 0.5412);
    designLowPass(eq[5], kEqRate, highCutHz, 1.3066);

    const bool rateUsable = std::isfinite(rate) && rate > 0.0;
    // The smaller value is taken before the cast, so a huge rate cannot overflow the int. At 48
    // kHz at most 3840 samples count; an unusable rate gives none and is never divided by.
    const int count = rateUsable ? (int) std::min((double) h.size(), rate * kResponseSeconds) : 0;

    curve.assign((size_t) cabinetCurvePoints, 0.0f);
    for (int j = 0; j < cabinetCurvePoints; ++j)
    {
        const double w = 2.0 * std::numbers::pi * cabinetCurveFrequency(j);

        std::complex<double> spectrum(0.0, 0.0);
        if (count > 0)
        {
            // One rotation per sample steps through the Fourier sum's factors without a sine and
            // cosine for each sample.
            const std::complex<double> rotation = std::polar(1.0, -w / rate);
            std::complex<double> phase(1.0, 0.0);
            for (int n = 0; n < count; ++n)
            {
                spectrum += (double) h[(size_t) n] * phase;
                phase *= rotation;
            }
        }

        double total = std::abs(spectrum);
        const std::complex<double> zInverse = std::polar(1.0, -w / kEqRate);
        for (const auto& f : eq)
            total *= magnitudeAt(f, zInverse);

        // Zero and non-finite totals have no usable logarithm and become the floor. A total of
        // 0.0001 is -80 dB and is raised to -60.
        curve[(size_t) j] = (total > 0.0 && std::isfinite(total))
                                ? std::max(kFloorDb, (float) (20.0 * std::log10(total)))
                                : kFloorDb;
    }
}
} // namespace velvane

CabDisplay::CabDisplay(VelvaneProcessor& p) : processor(p) {}

float CabDisplay::raw(const juce::String& parameterId) const
{
    return processor.valueTreeState.getRawParameterValue(parameterId)->load(std::memory_order_relaxed);
}

juce::String CabDisplay::buildCabinetKey() const
{
    // The microphone position enters with one decimal, so 50.02 and 50.04 give the same key and no
    // new curve.
    return juce::String(raw(ParamIDs::cab)) + "|" + juce::String(raw(ParamIDs::micPos), 1) + "|"
           + juce::String(raw(ParamIDs::lowCut)) + "|" + juce::String(raw(ParamIDs::highCut)) + "|"
           + processor.getCustomImpulseResponseName() + "|" + (processor.hasCustomImpulseResponse() ? "1" : "0");
}

void CabDisplay::update()
{
    auto key = buildCabinetKey();
    // The stored key starts empty and a built one contains separators, so the first call goes
    // through.
    if (key == cabinetKey)
        return;
    cabinetKey = std::move(key);

    // The convolution follows the current choice first, so that the response read back is
    // the one that plays.
    processor.applyCabinet();

    std::vector<float> response;
    double rate = 48000.0;
    processor.getCurrentImpulseResponse(response, rate);

    velvane::computeCabinetCurve(curve, response, rate, raw(ParamIDs::micPos), raw(ParamIDs::lowCut),
                                 raw(ParamIDs::highCut));
    repaint();
}

float CabDisplay::xForFrequency(double frequencyHz, float w) noexcept
{
    // 800 Hz lands at half the width, since 800 / 40 is 20, the square root of 400.
    return w * (float) (std::log(frequencyHz / velvane::kLowestHz) / std::log(velvane::kFrequencySpan));
}

float CabDisplay::yForDecibels(float dB, float h) noexcept
{
    // +12 dB lies 4 px below the top and -30 dB 4 px above the bottom; with h = 100, 0 dB is at
    // about 30.3.
    return 4.0f + (h - 8.0f) * (12.0f - juce::jlimit(-30.0f, 12.0f, dB)) / 42.0f;
}

namespace
{
// In the same order as the texts in axisLabel().
constexpr double kGridHz[CabDisplay::axisLabelCount] = { 100.0, 1000.0, 10000.0 };
} // namespace

const char* CabDisplay::axisLabel(int index) noexcept
{
    static constexpr const char* labels[axisLabelCount] = { "100", "1k", "10k" };
    return labels[juce::jlimit(0, axisLabelCount - 1, index)];
}

juce::Font CabDisplay::axisLabelFont()
{
    return themeFont(9.0f, true);
}

CabDisplay::LabelPlace CabDisplay::axisLabelPlace(int index, float w, float h)
{
    const float x = xForFrequency(kGridHz[juce::jlimit(0, axisLabelCount - 1, index)], w);
    const float textWidth = juce::GlyphArrangement::getStringWidth(axisLabelFont(), axisLabel(index));
    // With w = 200 the 10 kHz line is at about 184.3, so its text stays on the right up to about
    // 10.7 px wide.
    if (x + 3.0f + textWidth <= w - 2.0f)
        return { { x + 3.0f, h - 14.0f, 30.0f, 12.0f }, juce::Justification::centredLeft };
    // Too close to the right edge for the text to follow its line: it ends 3 px before it.
    return { { x - 3.0f - 30.0f, h - 14.0f, 30.0f, 12.0f }, juce::Justification::centredRight };
}

void CabDisplay::paint(juce::Graphics& g)
{
    const float W = (float) getWidth();
    const float H = (float) getHeight();

    g.setColour(palette::background.withAlpha((juce::uint8) 191));
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 6.0f);

    if (H > 4.0f)
    {
        g.setColour(palette::outline.withAlpha((juce::uint8) 204));
        for (double f : kGridHz)
            g.fillRect(std::round(xForFrequency(f, W)), 2.0f, 1.0f, H - 4.0f);
    }
    if (W > 4.0f)
    {
        g.setColour(palette::outline.brighter(0.2f));
        g.fillRect(2.0f, std::round((H - 8.0f) * 12.0f / 42.0f + 4.0f), W - 4.0f, 1.0f);
    }

    const auto dim = palette::textDim.withAlpha((juce::uint8) 178);
    g.setColour(dim);
    g.setFont(axisLabelFont());
    for (int i = 0; i < axisLabelCount; ++i)
    {
        const auto place = axisLabelPlace(i, W, H);
        g.drawText(axisLabel(i), place.area, place.justification, true);
    }

    g.setFont(themeFont(10.0f));
    g.drawText(caption, juce::Rectangle<float>(8.0f, 5.0f, std::max(W - 16.0f, 0.0f), 14.0f),
               juce::Justification::centredLeft, true);

    // The curve is empty until the first update(); two points are also needed for the division by
    // n - 1.
    const size_t n = curve.size();
    if (n < 2)
        return;

    juce::Path line;
    for (size_t i = 0; i < n; ++i)
    {
        const float x = (float) i * W / (float) (n - 1);
        const float y = yForDecibels(curve[i], H);
        if (i == 0)
            line.startNewSubPath(x, y);
        else
            line.lineTo(x, y);
    }

    // A copy is closed for the fill, so that the stroke below follows just the curve.
    juce::Path area(line);
    area.lineTo(W, H);
    area.lineTo(0.0f, H);
    area.closeSubPath();
    g.setGradientFill(juce::ColourGradient::vertical(palette::accentPink.withAlpha((juce::uint8) 46), 0.0f,
                                                     palette::accentCyan.withAlpha((juce::uint8) 0), H));
    g.fillPath(area);

    strokeGlowPath(g, line, palette::cabinet.withAlpha((juce::uint8) 230), 1.4f, 0.8f);
}
