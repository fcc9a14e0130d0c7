#pragma once
// How much a switch clicks on a steady tone: the output's largest second difference
// just after the switch against its largest in the steady sound. A click or a jump
// stands out far above a smooth signal's second difference; a glide or a fade does not.
// And how much it bursts: the peak just after the switch against the steady peak.

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velvane::test
{
// A sine written block after block without a seam, the same in every channel:
// 440 Hz at -12 dBFS unless told otherwise.
struct SteadySine
{
    double frequency = 440.0;
    double rate = 48000.0;
    float amplitude = 0.25118864f; // -12 dBFS
    long long position = 0;
    // Optionally the phase moves by `phaseMove` radians along an S-curve over
    // `phaseMoveLength` samples from sample `phaseMoveAt` on: a clean change of the tone
    // (its level stays), for what a section does with such a change on its own.
    long long phaseMoveAt = -1;
    int phaseMoveLength = 1;
    double phaseMove = 0.0;

    double phaseAt(long long sample) const
    {
        if (phaseMoveAt < 0 || sample < phaseMoveAt)
            return 0.0;
        const double u = std::min(1.0, static_cast<double>(sample - phaseMoveAt) / phaseMoveLength);
        return phaseMove * u * u * (3.0 - 2.0 * u);
    }

    void fill(juce::AudioBuffer<float>& block)
    {
        for (int i = 0; i < block.getNumSamples(); ++i)
        {
            const double t = static_cast<double>(position + i) / rate;
            const auto v = amplitude
                           * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * t + phaseAt(position + i)));
            for (int ch = 0; ch < block.getNumChannels(); ++ch)
                block.setSample(ch, i, v);
        }
        position += block.getNumSamples();
    }
};

// The largest |x[i+1] - 2 x[i] + x[i-1]| of any channel with all three samples in
// [begin, end).
inline double largestSecondDifference(const juce::AudioBuffer<float>& b, int begin, int end)
{
    begin = std::max(begin, 0);
    end = std::min(end, b.getNumSamples());
    double largest = 0.0;
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
    {
        const float* x = b.getReadPointer(ch);
        for (int i = begin + 1; i + 1 < end; ++i)
            largest = std::max(largest, std::abs(static_cast<double>(x[i + 1]) - 2.0 * x[i] + x[i - 1]));
    }
    return largest;
}

// A switch that takes effect from sample `at` on: the largest second difference that
// involves any of the `watched` samples from `at` on, over `steady`, the largest second
// difference of the steady sound it is measured against.
inline double switchRatio(const juce::AudioBuffer<float>& output, int at, int watched, double steady)
{
    const double following = largestSecondDifference(output, at - 2, at + watched);
    return steady > 0.0 ? following / steady : (following > 0.0 ? HUGE_VAL : 1.0);
}

// The peak of any channel in [begin, end).
inline float peakIn(const juce::AudioBuffer<float>& b, int begin, int end)
{
    begin = std::max(begin, 0);
    end = std::min(end, b.getNumSamples());
    float peak = 0.0f;
    for (int ch = 0; ch < b.getNumChannels() && end > begin; ++ch)
        peak = std::max(peak, b.getMagnitude(ch, begin, end - begin));
    return peak;
}

// The steady sound a change is judged against: the rougher and the louder of the two
// settings' steady windows.
struct Steady
{
    double roughness = 0.0;
    float peak = 0.0f;

    void include(const juce::AudioBuffer<float>& b, int begin, int end)
    {
        roughness = std::max(roughness, largestSecondDifference(b, begin, end));
        peak = std::max(peak, peakIn(b, begin, end));
    }
};

struct Figures
{
    double ratio = 0.0;
    double burstDb = 0.0;

    void include(const Figures& other)
    {
        ratio = std::max(ratio, other.ratio);
        burstDb = std::max(burstDb, other.burstDb);
    }
    bool clean() const { return within({ 2.0, 1.0 }); }
    bool within(const Figures& limit) const { return ratio < limit.ratio && burstDb < limit.burstDb; }
    juce::String text() const { return juce::String::formatted("%.2f / %+.1f dB", ratio, burstDb); }
};

// The RMS level of channel 0 in [begin, end), in dB (-200 for silence).
inline double levelDb(const juce::AudioBuffer<float>& b, int begin, int end)
{
    begin = std::max(begin, 0);
    end = std::min(end, b.getNumSamples());
    double sum = 0.0;
    const float* x = b.getReadPointer(0);
    for (int i = begin; i < end; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return end > begin && sum > 0.0 ? 10.0 * std::log10(sum / (end - begin)) : -200.0;
}

// How far the output's level (RMS over `window` samples, every `step` samples) falls
// under the quieter of two renders of the same input with either setting held, between
// `begin` and `end`, in dB: a hole in a switch between two settings that both sound.
inline double dipUnderHeld(const juce::AudioBuffer<float>& output, const juce::AudioBuffer<float>& heldA,
                           const juce::AudioBuffer<float>& heldB, int begin, int end, int window, int step)
{
    double worst = -200.0;
    for (int i = begin; i < end; i += std::max(1, step))
    {
        const int from = i - window / 2, to = i + window / 2;
        const double held = std::min(levelDb(heldA, from, to), levelDb(heldB, from, to));
        worst = std::max(worst, held - levelDb(output, from, to));
    }
    return worst;
}

// What the samples from `at` to `end` do against the steady sound.
inline Figures judge(const juce::AudioBuffer<float>& output, int at, int end, const Steady& steady)
{
    Figures f;
    f.ratio = switchRatio(output, at, end - at, steady.roughness);
    const float peak = peakIn(output, at - 2, end);
    f.burstDb = juce::Decibels::gainToDecibels(peak, -200.0f) - juce::Decibels::gainToDecibels(steady.peak, -200.0f);
    return f;
}
} // namespace velvane::test
