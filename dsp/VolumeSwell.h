#pragma once

#include "dsp/DspUtil.h"

// Automatic volume swell: every new note is muted at once (a 3 ms fade from the gain
// it had) and swells back in over the rise time along a squared smoothstep. A note is
// new when its envelope jumps above the sensitivity threshold and well above the
// slowly rising baseline of what was playing; no new note is taken within 70 ms of the
// last.
class VolumeSwell
{
public:
    // Sets the coefficients and clears every state. The swell starts fully open.
    void prepare(double rate) noexcept;

    // Settings, whenever they change (every sample while a knob glides): rise time in
    // ms (5 ms or more) and sensitivity threshold in dB.
    void setParameters(double riseMs, double sensitivityDb) noexcept;

    // Envelopes and hold 0, position 1 (open), countdown 0.
    void reset() noexcept;

    float process(float x) noexcept
    {
        const float magnitude = std::abs(velvane::dsp::finiteOrZero(x));
        envelope += (magnitude - envelope) * (magnitude > envelope ? attack : release);
        // The baseline falls at once and rises over 250 ms.
        if (baseline > envelope)
            baseline = envelope;
        else
            baseline += (envelope - baseline) * baselineRise;
        if (countdown <= 0)
        {
            if (envelope > threshold && envelope > 0.25f * threshold + 2.5f * baseline)
            {
                baseline = envelope;
                hold = std::max(hold, curve(position));
                position = 0.0f;
                countdown = lockout;
            }
        }
        else
        {
            // The note that started the lockout becomes the baseline as its attack
            // rises, so that it doesn't count as a new note once the lockout ends.
            baseline = envelope;
            --countdown;
        }
        hold -= hold * holdDecay;
        position = std::min(position + risePerSample, 1.0f);
        return x * std::max(curve(position), hold);
    }

    // The gain curve: a squared smoothstep of the position 0..1.
    static float curve(float p) noexcept
    {
        const float s = velvane::dsp::smoothstep(p);
        return s * s;
    }

    float getPosition() const noexcept { return position; }
    float getRisePerSample() const noexcept { return risePerSample; }

private:
    double sampleRate = 48000.0;
    float envelope = 0.0f, baseline = 0.0f;
    float attack = 0.0f, release = 0.0f, baselineRise = 0.0f;
    float position = 1.0f;
    float risePerSample = 0.0f;
    float hold = 0.0f, holdDecay = 0.0f;
    float threshold = 0.0f;
    int countdown = 0;
    int lockout = 0;
};
