#pragma once

#include "dsp/DspUtil.h"

#include <algorithm>
#include <cmath>

namespace velvane::dsp
{
// A switch: a gain that moves between 0 and 1 along an S-curve over a fixed time, so that
// neither end bends the signal sharply; at either end it is exactly 0 or 1. It fades
// through silence for a change that can't be made while a section sounds
// (SwitchedChoice), mutes (the tuner), and weighs the two sides of a crossfade (the
// bypass, the capture against the built-in amp, one amp or capture against the next).
//
// A fade sent back the way it came turns from where it stands: it slows down, stops and
// comes back along a curve that starts with the speed it had, so that the gain never
// changes its speed at once (a corner in a gain is a click on a low note), however often
// it is sent back and forth.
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
    // The same fade counted at another rate: where it stands, what is left of a hold and
    // of a turn keep their place in time.
    void setRate(double rate) noexcept
    {
        const int newLength = std::max(1, static_cast<int>(swing * rate));
        const double scale = static_cast<double>(newLength) / static_cast<double>(length);
        level = std::clamp(static_cast<int>(std::lround(level * scale)), 0, newLength);
        held = static_cast<int>(std::lround(held * scale));
        if (turnLeft > 0)
        {
            turnLength = std::max(1, static_cast<int>(std::lround(turnLength * scale)));
            turnLeft = std::clamp(static_cast<int>(std::lround(turnLeft * scale)), 1, turnLength);
        }
        length = newLength;
    }
    // Moves one sample down, or up; returns the new gain.
    float next(bool down) noexcept
    {
        if (turnLeft > 0) [[unlikely]]
        {
            if (down != turnDown)
                beginTurn(down, turnGain, turnSlope());
            return stepTurn();
        }
        if (down ? level == 0 : level == length)
            return down ? 0.0f : 1.0f;
        if (held > 0)
        {
            --held;
            direction = 0;
            return curve();
        }
        const int way = down ? -1 : 1;
        if (direction == -way && level < length && level > 0) [[unlikely]]
        {
            beginTurn(down, curve(), static_cast<float>(direction) * slopeAt(level));
            return stepTurn();
        }
        level += way;
        direction = way;
        return curve();
    }
    float gain() const noexcept { return turnLeft > 0 ? turnGain : curve(); }
    bool silent() const noexcept { return level == 0 && turnLeft == 0; }
    bool settled() const noexcept { return level == length && turnLeft == 0; }
    // Samples until silent when sent down from now on (a turn included).
    int samplesToSilence() const noexcept
    {
        if (turnLeft > 0)
            return turnDown ? turnLeft : turnLeft + length;
        if (direction > 0 && held == 0 && level < length)
            return turnSamples(gain());
        return level;
    }
    // Samples until fully up, a hold or a turn included.
    int samplesToSettle() const noexcept
    {
        if (turnLeft > 0)
            return turnDown ? turnLeft + length : turnLeft;
        return held + length - level;
    }
    // The next `samples` moves away from where the gain stands keep it there: what comes
    // in starts from silence and runs unheard (warms up) before the fade leaves its end.
    void hold(int samples) noexcept { held = std::max(0, samples); }
    // Takes either end at once.
    void settle(bool down = false) noexcept
    {
        level = down ? 0 : length;
        held = 0;
        direction = 0;
        turnLeft = 0;
    }

private:
    float curve() const noexcept { return smoothstep(static_cast<float>(level) / static_cast<float>(length)); }
    // The S-curve's change per sample at `at` samples up.
    float slopeAt(int at) const noexcept
    {
        const float u = static_cast<float>(at) / static_cast<float>(length);
        return 6.0f * u * (1.0f - u) / static_cast<float>(length);
    }
    // A turn to an end at distance `distance` takes as long as a swing from rest would
    // take to cover it with the same bend: the full swing's length for the whole way.
    int turnSamples(float distance) const noexcept
    {
        return std::max(1, static_cast<int>(std::lround(static_cast<float>(length) * std::sqrt(std::abs(distance)))));
    }
    // A cubic from the gain `from`, moving `slope` a sample, to the end `down` gives, where
    // it arrives at rest.
    void beginTurn(bool down, float from, float slope) noexcept
    {
        turnDown = down;
        turnFrom = from;
        turnLength = turnSamples((down ? 0.0f : 1.0f) - from);
        turnLeft = turnLength;
        turnTangent = slope * static_cast<float>(turnLength);
        turnGain = from;
        held = 0;
    }
    float turnPosition() const noexcept
    {
        return static_cast<float>(turnLength - turnLeft) / static_cast<float>(turnLength);
    }
    // The turn's change per sample where it stands.
    float turnSlope() const noexcept
    {
        const float t = turnPosition();
        const float to = turnDown ? 0.0f : 1.0f;
        const float d = (6.0f * t * t - 6.0f * t) * (turnFrom - to) + (3.0f * t * t - 4.0f * t + 1.0f) * turnTangent;
        return d / static_cast<float>(turnLength);
    }
    float stepTurn() noexcept
    {
        --turnLeft;
        if (turnLeft == 0)
        {
            level = turnDown ? 0 : length;
            direction = 0;
            return turnDown ? 0.0f : 1.0f;
        }
        const float t = turnPosition();
        const float to = turnDown ? 0.0f : 1.0f;
        const float g = (2.0f * t * t * t - 3.0f * t * t + 1.0f) * (turnFrom - to) + (t * t * t - 2.0f * t * t + t) * turnTangent + to;
        turnGain = std::clamp(g, 0.0f, 1.0f);
        return turnGain;
    }

    double swing = 0.008; // seconds of a full swing
    int length = 384;     // samples of a full swing
    int level = 384;      // samples up from silence; `length` is fully up
    int held = 0;         // moves left that keep the gain where it is
    int direction = 0;    // the way the last sample moved: 1 up, -1 down, 0 at rest
    // A turn under way: from the gain `turnFrom` with the tangent `turnTangent` (its speed
    // times the turn's length) to an end, over `turnLength` samples, `turnLeft` to go.
    bool turnDown = false;
    float turnFrom = 0.0f, turnTangent = 0.0f, turnGain = 0.0f;
    int turnLength = 0, turnLeft = 0;
};
} // namespace velvane::dsp
