#pragma once

#include "dsp/DelayRing.h"
#include "dsp/DspUtil.h"

// Two-head crossfading delay-line pitch shifter. Both heads sweep the delay through a
// window, half a window apart, and each is faded in and out with sin^2 so the two
// gains always add up to 1. A pitch ratio r comes from increment = (1 - r) / window:
// r < 1 lengthens the delay through the window (lower pitch), r > 1 shortens it.
class PitchShifter
{
public:
    PitchShifter() : ring(16) {}

    // Sizes the ring for delays up to maxMs + extraMs (plus 10 ms of margin) at
    // `rate` and clears it. A rate that is not a positive finite number is taken as
    // 48 kHz. Allocates: call it off the audio thread.
    void prepare(double rate, double maxMs, double extraMs);

    // Window and base delay in samples. They are kept inside the ring (the window at
    // least 1 and together with the base delay at most the ring length less 2 samples;
    // prepare applies the limits again to the values asked for). A value that is not
    // finite leaves the setting unchanged.
    void setWindow(double samples) noexcept;
    void setBaseDelay(double samples) noexcept;
    // Phase increment per sample; a value that is not finite becomes 0.
    void setIncrement(double increment) noexcept;
    // The increment that gives pitch ratio r with the current window.
    void setRatio(double r) noexcept { setIncrement((1.0 - r) / window); }

    // Clears the ring (in constant time: see DelayRing), the write index and the
    // phase; the input fades in again over 5 ms.
    void reset() noexcept;

    float process(float x) noexcept
    {
        ring.write(static_cast<std::size_t>(writeIndex), velvane::dsp::finiteOrZero(x) * inputFade.next());
        phase += increment;
        phase -= std::floor(phase);
        double q = phase + 0.5;
        q -= std::floor(q);
        const double w = static_cast<double>(writeIndex);
        const float a = ring.readFractional(w - (phase * window + baseDelay));
        const float b = ring.readFractional(w - (q * window + baseDelay));
        writeIndex = (writeIndex + 1) & mask;
        // sin^2(pi q) = 1 - sin^2(pi phase), q being half a cycle away.
        const double s = std::sin(std::numbers::pi * phase);
        const float ga = static_cast<float>(s * s);
        return ga * a + (1.0f - ga) * b;
    }

    double getSampleRate() const noexcept { return sampleRate; }
    double getWindow() const noexcept { return window; }
    double getBaseDelay() const noexcept { return baseDelay; }
    double getIncrement() const noexcept { return increment; }
    std::size_t getRingLength() const noexcept { return ring.size(); }
    // Calls visit(ring) for its one ring.
    template <typename Visit>
    void forEachRing(Visit&& visit) const
    {
        visit(ring);
    }

private:
    void limitDelays() noexcept;

    double sampleRate = 48000.0;
    double requestedWindow = 1000.0, requestedBaseDelay = 2.0;
    double window = 1000.0; // as used, within the ring
    double baseDelay = 2.0;
    double increment = 0.0;
    double phase = 0.0;
    velvane::dsp::DelayRing ring;
    int writeIndex = 0;
    int mask = 15;
    velvane::dsp::RingInputFade inputFade;
};
