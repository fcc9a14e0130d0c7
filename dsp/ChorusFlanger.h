#pragma once

#include "dsp/DelayRing.h"
#include "dsp/DspUtil.h"

// The modulation effect: a chorus or a flanger on one modulated delay line read by
// two heads, turning a mono input into stereo. The chorus's heads run half an LFO
// cycle apart and never feed back; the flanger's run a quarter cycle apart and feed
// their mean back through a tanh saturator.
class ChorusFlanger
{
public:
    enum Mode
    {
        chorus = 0,
        flanger = 1
    };

    // Sizes the ring (the power of two at or above 50 ms) and resets. A rate that is
    // not a positive finite number is taken as 48 kHz. Allocates.
    void prepare(double rate);

    // Settings, whenever they change (every sample while a knob glides): mode (0
    // chorus, 1 flanger), LFO rate in Hz, depth 0..1 and mix 0..1.
    void setParameters(int mode, double rateHz, double depth, float mix) noexcept;

    // Clears the ring (in constant time: see DelayRing), the write index, the LFO
    // phase, the feedback state and both output filters; the ring's input fades in again
    // over 5 ms.
    void reset() noexcept;

    void process(float x, float& outLeft, float& outRight) noexcept
    {
        phase += increment;
        phase -= std::floor(phase);
        const double e = lfo(phase);
        const double f = lfo(phase + (mode == flanger ? 0.25 : 0.5));
        ring.write(static_cast<std::size_t>(writeIndex), velvane::dsp::finiteOrZero(feedbackState * feedback + x) * inputFade.next());
        const double w = static_cast<double>(writeIndex);
        const double l = filterLeft.lowPass(ring.readFractional(w - ((e + 1.0) * depthSamples * 0.5 + baseDelay)));
        const double r = filterRight.lowPass(ring.readFractional(w - ((f + 1.0) * depthSamples * 0.5 + baseDelay)));
        feedbackState = std::tanh(static_cast<float>((l + r) * 0.5));
        writeIndex = (writeIndex + 1) & mask;
        const float dry = dryGain * x;
        outLeft = wetGain * static_cast<float>(l) + dry;
        outRight = wetGain * static_cast<float>(r) + dry;
    }

    int getMode() const noexcept { return mode; }
    float getFeedback() const noexcept { return feedback; }
    double getIncrement() const noexcept { return increment; }
    double getBaseDelay() const noexcept { return baseDelay; }
    double getDepth() const noexcept { return depthSamples; }
    std::size_t getRingLength() const noexcept { return ring.size(); }
    // Calls visit(ring) for its one ring.
    template <typename Visit>
    void forEachRing(Visit&& visit) const
    {
        visit(ring);
    }

private:
    // Flanger: a sine. Chorus: a triangle from -1 to 1 with softened peaks.
    double lfo(double x) const noexcept
    {
        if (mode == flanger)
            return std::sin(2.0 * std::numbers::pi * x);
        const double f = x - std::floor(x);
        const double c = f < 0.5 ? 4.0 * f - 1.0 : 3.0 - 4.0 * f;
        return (1.5 - 0.5 * c * c) * c;
    }

    double sampleRate = 48000.0;
    double phase = 0.0;
    double increment = 0.0;
    double baseDelay = 300.0;
    double depthSamples = 100.0;
    velvane::dsp::DelayRing ring { 1024 };
    int writeIndex = 0;
    int mask = 1023;
    int mode = chorus;
    float mix = 0.0f;
    float feedback = 0.0f;
    float feedbackState = 0.0f;
    float wetGain = 0.0f, dryGain = 1.0f;
    velvane::dsp::OnePole filterLeft, filterRight;
    velvane::dsp::RingInputFade inputFade;
};
