#pragma once

#include <algorithm>
#include <cmath>

namespace velvane::dsp
{
// A switch: a gain that moves between 0 and 1 along an S-curve over a fixed time, so that
// neither end bends the signal sharply; at either end it is exactly 0 or 1. It fades
// through silence for a change that can't be made while a section sounds
// (SwitchedChoice), mutes (the tuner), and weighs the two sides of a crossfade (the
// bypass, the capture against the built-in amp, one capture against the next).
class SwitchFade
{
public:
    // A full swing takes `seconds` (at least one sample); it starts up, or down.
    void prepare(double rate, double seconds = 0.008, bool down = false) noexcept
    {
        swing = seconds;
        length = std::max(1, static_cast<int>(seconds * rate));
        settle(down);
    }
    // The same fade counted at another rate: where it stands and what is left of a hold
    // keep their place in time.
    void setRate(double rate) noexcept
    {
        const int newLength = std::max(1, static_cast<int>(swing * rate));
        const double scale = static_cast<double>(newLength) / static_cast<double>(length);
        level = std::clamp(static_cast<int>(std::lround(level * scale)), 0, newLength);
        held = static_cast<int>(std::lround(held * scale));
        length = newLength;
    }
    // Moves one sample down, or up; returns the new gain.
    float next(bool down) noexcept
    {
        if (down ? level == 0 : level == length)
            return down ? 0.0f : 1.0f;
        if (held > 0)
        {
            --held;
            return gain();
        }
        level += down ? -1 : 1;
        return gain();
    }
    float gain() const noexcept
    {
        const float u = static_cast<float>(level) / static_cast<float>(length);
        return u * u * (3.0f - 2.0f * u);
    }
    bool silent() const noexcept { return level == 0; }
    bool settled() const noexcept { return level == length; }
    int samplesToSilence() const noexcept { return level; }
    // Samples until fully up, a hold included.
    int samplesToSettle() const noexcept { return held + length - level; }
    // The next `samples` moves away from where the gain stands keep it there: what comes
    // in starts from silence and runs unheard (warms up) before the fade leaves its end.
    void hold(int samples) noexcept { held = std::max(0, samples); }
    // Takes either end at once.
    void settle(bool down = false) noexcept
    {
        level = down ? 0 : length;
        held = 0;
    }

private:
    double swing = 0.008; // seconds of a full swing
    int length = 384;     // samples of a full swing
    int level = 384;  // samples up from silence; `length` is fully up
    int held = 0;     // moves left that keep the gain where it is
};
} // namespace velvane::dsp
