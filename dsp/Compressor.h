#pragma once

#include "dsp/DspUtil.h"

// Feed-forward compressor whose one Sustain control sets threshold, ratio and make-up
// together: from -16 dB, 2:1 at sustain 0 to -44 dB, 16:1 at sustain 1, with an 8 dB
// soft knee, a 180 ms release and the make-up that keeps a compressed note near the
// level it came in at.
class Compressor
{
public:
    // Sets the release and clears the envelope and the gain reduction.
    void prepare(double rate) noexcept;

    // Settings, whenever they change (every sample while a knob glides):
    // sustain 0..1, attack in ms, output level in dB.
    void setParameters(double sustain, double attackMs, double levelDb) noexcept;

    // Clears the envelope and the gain reduction.
    void reset() noexcept
    {
        envelope = 0.0f;
        reductionDb = 0.0f;
    }

    // The detector alone follows the signal, changing nothing else: while the compressor
    // isn't heard, so that it comes in with the reduction the signal calls for instead
    // of letting its first milliseconds through at the full make-up gain.
    void listen(float x) noexcept { follow(x); }

    float process(float x) noexcept
    {
        follow(x);
        const float levelDb = envelope > 0.0f ? std::max(20.0f * std::log10(envelope), -100.0f) : -100.0f;
        const float over = levelDb - thresholdDb;
        float reduction = 0.0f;
        if (over > 4.0f)
            reduction = slope * over;
        else if (over > -4.0f)
            reduction = slope * (over + 4.0f) * (over + 4.0f) / 16.0f;
        reductionDb = reduction;
        const float gainDb = makeUpDb - reduction;
        return gainDb <= -100.0f ? 0.0f : x * std::exp(gainDb * kDbToLog);
    }

    // The gain reduction of the last sample, in dB (0 or more).
    float getGainReductionDb() const noexcept { return reductionDb; }
    float getThresholdDb() const noexcept { return thresholdDb; }
    float getRatio() const noexcept { return ratio; }
    float getMakeUpDb() const noexcept { return makeUpDb; }

private:
    static constexpr float kDbToLog = 0.11512925464970229f; // ln(10) / 20

    void follow(float x) noexcept
    {
        const float magnitude = std::abs(velvane::dsp::finiteOrZero(x));
        envelope += (magnitude - envelope) * (magnitude > envelope ? attack : release);
    }

    double sampleRate = 48000.0;
    float envelope = 0.0f;
    float reductionDb = 0.0f;
    float attack = 0.0f, release = 0.0f;
    float thresholdDb = -30.0f, ratio = 4.0f, makeUpDb = 0.0f;
    float slope = 0.75f;
};
