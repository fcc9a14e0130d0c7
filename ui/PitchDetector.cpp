#include "ui/PitchDetector.h"

#include "plugin/ReadOuts.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace velvane
{
namespace
{
constexpr int kFrame = 1024;         // samples analysed
constexpr int kWindow = 700;         // samples of each difference sum
constexpr int kLagCap = 323;         // kWindow + kLagCap stays inside the frame
constexpr float kThreshold = 0.12f;  // normalised difference that marks a period
constexpr double kSilence = 0.0015;  // RMS below which nothing is searched
} // namespace

float detectPitch(const TunerBuffer& buffer) noexcept
{
    // The write index is read once; the 1024 samples before it are the newest. Samples the
    // audio thread writes during the copy may mix old and new values, which only blurs one
    // analysis.
    std::array<float, kFrame> x;
    const int write = buffer.writeIndex.load(std::memory_order_acquire);
    const int start = ((write % TunerBuffer::size) + TunerBuffer::size + kFrame) % TunerBuffer::size;
    for (int k = 0; k < kFrame; ++k)
        x[(size_t) k] = buffer.ring[(size_t) ((start + k) % TunerBuffer::size)].load(std::memory_order_relaxed);

    return detectPitch(x.data(), buffer.sampleRate.load(std::memory_order_relaxed));
}

float detectPitch(const float* x, double rate) noexcept
{
    if (x == nullptr || ! std::isfinite(rate) || rate <= 0.0)
        return 0.0f;

    double sumSquares = 0.0;
    for (int k = 0; k < kFrame; ++k)
        sumSquares += (double) x[k] * (double) x[k];
    // A signal holding an infinity or NaN counts as no signal at all.
    const double rms = std::sqrt(sumSquares / kFrame);
    if (! (rms >= kSilence) || ! std::isfinite(rms))
        return 0.0f;

    // Lags from about 1100 Hz down to 38 Hz, limited so that no sum reads past the frame.
    const int minLag = std::max(2, (int) std::min(rate / 1100.0, (double) kLagCap));
    const int maxLag = (int) std::min(rate / 38.0, (double) kLagCap);
    if (maxLag <= minLag)
        return 0.0f;

    std::array<float, kFrame> difference {};
    std::array<float, kFrame> normalised {};
    normalised[0] = 1.0f;
    float runningSum = 0.0f;
    for (int t = 1; t <= maxLag; ++t)
    {
        float d = 0.0f;
        for (int n = 0; n < kWindow; ++n)
        {
            const float delta = x[n] - x[n + t];
            d += delta * delta;
        }
        difference[(size_t) t] = d;
        runningSum += d;
        normalised[(size_t) t] = runningSum > 0.0f ? (float) t * d / runningSum : 1.0f;
    }

    int t = minLag;
    while (t < maxLag && ! (normalised[(size_t) t] < kThreshold))
        ++t;
    if (t >= maxLag)
        return 0.0f;

    // Walk down to the bottom of the dip.
    while (t + 1 < maxLag && normalised[(size_t) t] > normalised[(size_t) t + 1])
        ++t;

    // Parabola through the raw differences around the dip.
    const float a = difference[(size_t) t - 1];
    const float b = difference[(size_t) t];
    const float c = difference[(size_t) t + 1];
    const float den = a - 2.0f * b + c;
    const float offset = std::abs(den) > 1.0e-9f ? 0.5f * (a - c) / den : 0.0f;
    const double period = (double) t + (double) offset;
    return period > 0.0 ? (float) (rate / period) : 0.0f;
}

NotePosition nearestNote(double semitones) noexcept
{
    NotePosition p;
    const double rounded = std::round(semitones); // halves away from zero
    p.note = (int) rounded;
    p.cents = (semitones - rounded) * 100.0;
    return p;
}

NotePosition noteForFrequency(double frequencyHz) noexcept
{
    return nearestNote(12.0 * std::log2(frequencyHz / 440.0) + 69.0);
}

juce::String noteNameWithOctave(int note)
{
    static const char* const names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    const int octave = note / 12 - 1;
    return juce::String(names[((note % 12) + 12) % 12]) + juce::String(octave);
}

juce::String tunerCentsText(float cents, bool inTune)
{
    if (inTune)
        return "IN TUNE";
    return (cents >= 0.0f ? "+" : "") + juce::String(cents, 1) + " cents";
}

juce::String tunerOctaveText(const juce::String& noteName, float frequencyHz)
{
    return "octave " + noteName.getLastCharacters(1) + "   " + juce::String(frequencyHz, 1) + " Hz";
}
} // namespace velvane
