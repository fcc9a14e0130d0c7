/*
 * Turns raw pitch detections into a steady tuner display. Each update passes one detected pitch
 * through a range check, a median over recent pitches and a smoothed deviation, then asks for a
 * repaint; painting only reads the resulting state. The miss count links the two: it lets the last
 * note stay through short gaps and, once past its limit, empties the history and brings back the
 * waiting text.
 */
#include "ui/TunerOverlay.h"

#include "plugin/PluginProcessor.h"
#include "ui/PitchDetector.h"
#include "ui/VelvaneLook.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float kLowestPitch = 30.0f;
constexpr float kHighestPitch = 1400.0f;
// Weight of each new deviation in the needle's smoothing.
constexpr float kNeedleSmoothing = 0.35f;
// Misses are counted up to here; any count past the limit means the same.
constexpr int kMissCountCeiling = 1000;
} // namespace

TunerOverlay::TunerOverlay(VelvaneProcessor& p) : processor(p) {}

void TunerOverlay::update()
{
    acceptPitch(velvane::detectPitch(processor.tunerBuffer));
    repaint();
}

void TunerOverlay::acceptPitch(float f)
{
    // Written as a negated range test so that NaN, which fails both comparisons, counts as a miss
    // just as 0 does.
    if (! (f > kLowestPitch && f < kHighestPitch))
    {
        missCount = std::min(missCount + 1, kMissCountCeiling);
        // The 20th miss in a row still keeps the note and the history; the 21st clears the old
        // pitches so that they cannot pull the next note's median.
        if (missCount > missLimit)
            history.fill(0.0f);
        return;
    }

    history[(size_t) historyIndex] = f;
    historyIndex = (historyIndex + 1) % (int) history.size();
    missCount = 0;

    // Median of the filled entries; with an even count the lower of the middle two.
    auto sorted = history;
    std::sort(sorted.begin(), sorted.end());
    const int filled = (int) std::count_if(sorted.begin(), sorted.end(), [](float v) { return v > 0.0f; });
    // Unused zeros sort to the front, so the filled entries end at index 4: three sit at 2 to 4
    // with the median at 4 - 1 = 3, four at 1 to 4 with index 2. The pitch just stored makes at
    // least one, so a zero is never picked.
    const float median = sorted[(size_t) (4 - filled / 2)];

    // Small wobbles follow the median; a jump of more than a semitone shows at once.
    if (std::abs(12.0 * std::log2((double) f / (double) median)) <= 1.0)
        f = median;

    const auto position = velvane::noteForFrequency(f);
    noteName = velvane::noteNameWithOctave(position.note);
    // Moves 35 % of the way each time: from 0 towards a steady 10 cents the needle reads 3.5, then
    // about 5.8.
    cents += ((float) position.cents - cents) * kNeedleSmoothing;
    frequency = f;
}

void TunerOverlay::paint(juce::Graphics& g)
{
    const float W = (float) getWidth();
    const float H = (float) getHeight();
    // Top of a 300 px block centred in the height; the note, scale and texts are placed relative
    // to it.
    const float C = H / 2.0f - 150.0f;
    const float G = std::max(0.0f, std::min(W - 80.0f, 620.0f));
    const float X0 = (W - G) / 2.0f;

    // Background.
    g.setColour(palette::panel);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 10.0f);
    g.setColour(palette::display.withAlpha((juce::uint8) 51));
    g.drawRoundedRectangle(getLocalBounds().toFloat().reduced(0.5f), 10.0f, 1.0f);

    // Title and the mute notice.
    const juce::Rectangle<float> titleArea(14.0f, 0.0f, std::max(0.0f, W - 28.0f), 40.0f);
    g.setFont(themeFont(13.0f, true, 0.1f));
    drawGlowText(g, "TUNER", titleArea, juce::Justification::centredLeft, palette::display, 1.0f);
    g.setFont(themeFont(11.0f));
    g.setColour(palette::textDim);
    g.drawText("Output is muted while the tuner is open", titleArea, juce::Justification::centredRight, true);

    const bool pitch = isShowingPitch();
    const bool inTune = pitch && isInTune();
    const juce::Colour state = pitch ? (inTune ? palette::display : palette::accentPink) : palette::outline;

    // Big note.
    const juce::Rectangle<float> noteArea(40.0f, C + 10.0f, std::max(0.0f, W - 80.0f), 120.0f);
    g.setFont(themeFont(104.0f, true));
    // The last character is the octave digit, so "A2" shows as "A" here; the octave follows in the
    // smaller line below.
    if (pitch)
        drawGlowText(g, noteName.dropLastCharacters(1), noteArea, juce::Justification::centred, state, 2.0f);
    else
        drawGlowText(g, "-", noteArea, juce::Justification::centred, state, 0.0f);

    if (pitch)
    {
        g.setFont(themeFont(14.0f, true));
        g.setColour(palette::textDim);
        g.drawText(velvane::tunerOctaveText(noteName, frequency),
                   juce::Rectangle<float>(40.0f, C + 132.0f, std::max(0.0f, W - 80.0f), 24.0f),
                   juce::Justification::centred, true);
    }

    // Scale bar, ticks and labels.
    g.setColour(palette::outline);
    g.fillRoundedRectangle(X0, C + 190.0f, G, 8.0f, 4.0f);
    g.setFont(themeFont(10.0f, true));
    for (int o = -50; o <= 50; o += 10)
    {
        const float x = X0 + (float) (o + 50) * G / 100.0f;
        const juce::Colour tick = o == 0 ? palette::text : palette::textDim.withAlpha((juce::uint8) 153);
        g.setColour(tick);
        g.fillRect(x - 0.5f, C + 202.0f, 1.0f, o == 0 ? 10.0f : 6.0f);
        if (o == -50 || o == 0 || o == 50)
            g.drawText((o > 0 ? "+" : "") + juce::String(o), juce::Rectangle<float>(x - 20.0f, C + 212.0f, 40.0f, 14.0f),
                       juce::Justification::centred, true);
    }

    // The band of plus or minus 3 cents.
    g.setColour(palette::display.withAlpha((juce::uint8) 89));
    // (50 - 3) / 100 gives the start 0.47 and 6 / 100 the width; both must change along with
    // inTuneCents.
    g.fillRoundedRectangle(X0 + 0.47f * G, C + 190.0f, 0.06f * G, 8.0f, 4.0f);

    const juce::Rectangle<float> lineArea(X0, C + 150.0f, G, 20.0f);
    if (pitch)
    {
        // Only the needle is held to the scale's ends; the text gets the unclamped value.
        const float x = X0 + (juce::jlimit(-50.0f, 50.0f, cents) + 50.0f) * G / 100.0f;
        g.setColour(state.withAlpha((juce::uint8) 64));
        g.fillRoundedRectangle(x - 6.0f, C + 175.0f, 12.0f, 38.0f, 6.0f);
        g.setColour(state);
        g.fillRoundedRectangle(x - 3.0f, C + 178.0f, 6.0f, 32.0f, 3.0f);

        g.setFont(themeFont(12.0f, true));
        g.setColour(palette::textDim);
        g.drawText(velvane::tunerCentsText(cents, inTune), lineArea, juce::Justification::centred, true);
    }
    else
    {
        g.setFont(themeFont(12.0f));
        g.setColour(palette::textDim);
        g.drawText("Play a single open string", lineArea, juce::Justification::centred, true);
    }

    // Comes last so that the film lies over everything painted before it.
    fillScanlines(g, getLocalBounds(), 0.15f);
}
