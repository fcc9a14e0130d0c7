#pragma once
// Keeps a glitch upstream (one absurd sample from the host, or a run of them) out of a
// capture. The chain reads the host's input up to +60 dBFS; a guitar never comes near
// that, even through every gain before the capture (kGuitarInputPeak, +42 dB), while a
// clean capture passes whatever it hears, at its drive, as loud as it came: one such
// sample would leap out of it tens of dB over the guitar. So a sample beyond a guitar's
// reach is not played to the capture: it hears the line its signal was on instead (the
// last two samples carried on), and through a longer run that line levels out and fades
// to silence over a millisecond or two. It runs on the capture's input before anything
// that would spread the glitch over the samples around it (the oversampler that gives the
// capture path the amp path's latency), and decides sample by sample, whatever the
// host's block size. A signal within a guitar's reach passes untouched, to the bit.

#include "capture/CaptureEngine.h"
#include "dsp/FiniteGuard.h"

#include <cmath>

class CaptureInputGuard
{
public:
    void prepare(double rate) noexcept
    {
        const double usable = std::isfinite(rate) && rate > 0.0 ? rate : 48000.0;
        decay = static_cast<float>(std::exp(-1.0 / (kRunFadeSeconds * usable)));
        reset();
    }

    // The signal before the next sample is silence.
    void reset() noexcept
    {
        last = beforeLast = slope = 0.0f;
        inRun = false;
    }

    // In place, the capture's input of n samples.
    void process(float* x, int n) noexcept
    {
        if (n <= 0)
            return;
        if (!inRun && velvane::dsp::allWithin(x, n, kLimit))
        {
            beforeLast = n > 1 ? x[n - 2] : last;
            last = x[n - 1];
            return;
        }
        for (int i = 0; i < n; ++i)
        {
            float y = x[i];
            if (!velvane::dsp::allWithin(&y, 1, kLimit))
            {
                // The line through the last two samples, at first; then ever flatter, and
                // fading to silence.
                if (inRun)
                    slope *= 0.5f;
                else
                    slope = last - beforeLast;
                y = last + slope;
                if (inRun)
                    y *= decay;
                y = velvane::dsp::finiteWithin(y, kLimit);
                inRun = true;
            }
            else
            {
                inRun = false;
            }
            beforeLast = last;
            last = y;
            x[i] = y;
        }
    }

private:
    static constexpr float kLimit = CaptureEngine::kGuitarInputPeak;
    // The time constant of a run's fade to silence.
    static constexpr double kRunFadeSeconds = 0.001;

    float last = 0.0f, beforeLast = 0.0f; // the last two samples played to the capture
    float slope = 0.0f;                   // the line a run of glitch samples follows
    bool inRun = false;                   // the last sample was a glitch
    float decay = 0.98f;
};
