#pragma once

// What every section of the chain uses to follow its knobs and switches: knob glides,
// levels (a section's on/off fade, its mix, a gain), and switches (a fade along an
// S-curve: through silence for a choice that can't change while the section sounds, a
// mute, a crossfade).

#include "dsp/DspUtil.h"
#include "dsp/SwitchFade.h"
#include "plugin/RawParameters.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>

namespace velvane
{
// How long a knob takes to glide to a new setting, by what the knob moves. Short enough
// to feel immediate, long enough that nothing moves as a step. `level` and `tone` are the
// lengths of straight ramps; the others are the time constants of smooth glides
// (SmoothGlide), which cover about half a move in 1.7 time constants and nine tenths in
// 3.9.
namespace glideTime
{
// Gains, mixes, levels and thresholds: 30 ms.
inline constexpr double level = 0.03;
// Filter frequencies, tone and equaliser controls, times and rates: 50 ms.
inline constexpr double tone = 0.05;
// The cabinet's microphone position and the cuts, which a pitch glide moves smoothly:
// half a move in about 25 ms, nine tenths in about 60 ms.
inline constexpr double cutoff = 0.015;
// Modulation depths, which move a read position: half a move in about 35 ms.
inline constexpr double depth = 0.02;
// A line length (the detune's delay): half a move in about 85 ms; the read positions
// then move at a bounded speed, a small pitch bend.
inline constexpr double length = 0.05;
// The reverb's size, which moves its every line: half a move in about 0.35 s. Slower
// than the others: the lines carry the tail inside the network along as they move, and a
// room that shrinks raises its tail's pitch by as much as its lines shrink, however fast
// they do; moving slowly, the old tail has decayed before it is carried far.
inline constexpr double room = 0.2;
} // namespace glideTime

// One knob's glide: the framework's smoothed value. Settled, the section reads exactly
// the knob's value; when the knob moves, the value ramps to the new setting over a fixed
// time, one step a sample, so that the same automation gives the same sound whatever the
// host's block size. Linear, or multiplicative for frequencies (which then move evenly
// in pitch).
template <typename Smoothing = juce::ValueSmoothingTypes::Linear>
class Glide
{
public:
    void prepare(double rate, double seconds, float value) noexcept
    {
        ramp.reset(rate, seconds);
        ramp.setCurrentAndTargetValue(value);
    }
    // A setting that is not a finite number is ignored.
    void setTarget(float value) noexcept
    {
        if (std::isfinite(value))
            ramp.setTargetValue(value);
    }
    // Moves one sample on; false, changing nothing, when settled.
    bool step() noexcept
    {
        if (! ramp.isSmoothing())
            return false;
        ramp.getNextValue();
        return true;
    }
    void snap() noexcept { ramp.setCurrentAndTargetValue(ramp.getTargetValue()); }
    bool moving() const noexcept { return ramp.isSmoothing(); }
    float value() const noexcept { return ramp.getCurrentValue(); }

private:
    juce::SmoothedValue<float, Smoothing> ramp;
};

// A glide for a setting that moves a read position: the modulation depths (of the
// chorus and flanger, the echo and the tape's wobble), the detune's delay and the
// reverb's size.
using SmoothGlide = dsp::SmoothGlide;

// A glide for a filter's frequency (the microphone position's and the cuts'): it moves
// evenly in pitch, through two one-poles in cascade on the frequency's logarithm, so
// that it sets off and lands without a corner. (A ramp of the frequency stops at full
// speed, and the filter's phase, which a low note follows, bends there at once: a click
// where the glide ends.) Settled, it holds exactly the knob's value. A setting that is
// not a positive finite number is ignored.
class PitchGlide
{
public:
    // Snapped to `value`; each one-pole has the time constant `seconds`.
    void prepare(double rate, double seconds, float value) noexcept
    {
        setting = value > 0.0f && std::isfinite(value) ? value : 1.0f;
        pitch.prepare(rate, seconds, std::log2(setting));
    }
    void setTarget(float value) noexcept
    {
        if (! (value > 0.0f && std::isfinite(value)))
            return;
        setting = value;
        pitch.setTarget(std::log2(value));
    }
    // Moves one sample on; false, changing nothing, when settled.
    bool step() noexcept { return pitch.step(); }
    void snap() noexcept { pitch.snap(); }
    bool moving() const noexcept { return pitch.moving(); }
    float value() const noexcept { return pitch.moving() ? std::exp2(pitch.value()) : setting; }

private:
    SmoothGlide pitch; // log2 of the frequency
    float setting = 1.0f;
};

// A knob: a glide, and the parameter it follows (the parameter's value over `divisor`).
// A section lists its knobs once, as a tuple of these, and does everything with them
// through the functions below, so that giving it one more glide is one more line.
template <typename G>
struct Knob
{
    G& glide;
    RawParameters::Value RawParameters::*parameter;
    double time; // the glide's ramp length, or a smooth glide's time constant
    float divisor = 1.0f;

    float setting(const RawParameters& p) const noexcept { return RawParameters::get(p.*parameter) / divisor; }
};

template <typename G>
Knob(G&, RawParameters::Value RawParameters::*, double) -> Knob<G>;
template <typename G>
Knob(G&, RawParameters::Value RawParameters::*, double, float) -> Knob<G>;

// Each glide sized for the rate and snapped to its parameter.
template <typename Knobs>
void prepareKnobs(const Knobs& knobs, double rate, const RawParameters& p) noexcept
{
    std::apply([&](const auto&... k) { (k.glide.prepare(rate, k.time, k.setting(p)), ...); }, knobs);
}

// Once per chunk: each glide heads for its parameter.
template <typename Knobs>
void followKnobs(const Knobs& knobs, const RawParameters& p) noexcept
{
    std::apply([&](const auto&... k) { (k.glide.setTarget(k.setting(p)), ...); }, knobs);
}

// Moves every glide one sample on; true when any of them moved.
template <typename Knobs>
bool stepKnobs(const Knobs& knobs) noexcept
{
    return std::apply(
        [](const auto&... k) {
            bool moved = false;
            ((moved = k.glide.step() || moved), ...);
            return moved;
        },
        knobs);
}

// Takes every glide to its target at once; true when any of them was still moving.
template <typename Knobs>
bool snapKnobs(const Knobs& knobs) noexcept
{
    return std::apply(
        [](const auto&... k) {
            const bool moved = (k.glide.moving() || ...);
            (k.glide.snap(), ...);
            return moved;
        },
        knobs);
}

// A level: a gain, a mix or how much of a section plays. It follows its target through
// two one-poles in cascade (dsp::glideStep), so that it sets off without a corner (a
// single one-pole leaves at its full speed at once, which a low note hears as a click
// when a section fades in or out) and still lands on the target exactly and then holds
// it; settled, it is exactly its target. A section's level also says whether the
// section runs: while the target is above 0 or the level has not yet landed on 0; one
// that has stopped is reset once, and its level rests at 0. A section that isn't heard
// takes its settings at once, and starts on them.
class SectionLevel
{
public:
    // `stepCoefficient` is the per-sample step of a one-pole of the level's time
    // constant; each of the two in cascade has half that time constant, so that the
    // level moves about as fast as that one-pole would.
    void prepare(float stepCoefficient, float target) noexcept
    {
        const float keep = 1.0f - stepCoefficient;
        a = 1.0f - keep * keep;
        goal = leading = current = target;
        running = false;
    }
    void setTarget(float target) noexcept { goal = target; }
    // Takes the target at once (the first block after prepareToPlay).
    void settle() noexcept { leading = current = goal; }

    // Once per chunk: whether the section runs in it. When it has just stopped, stop()
    // runs once (the section resets). rest() takes the section's settings at once: in
    // every chunk it doesn't run, and once more as it starts, so that it starts on the
    // settings it is given rather than gliding from those it had while silent.
    template <typename Stop, typename Rest>
    bool runs(Stop&& stop, Rest&& rest) noexcept
    {
        if (goal > 0.0f || current > 0.0f)
        {
            if (!running)
                rest();
            running = true;
            return true;
        }
        if (running)
        {
            stop();
            running = false;
        }
        leading = current = 0.0f;
        rest();
        return false;
    }

    float next() noexcept
    {
        if (std::equal_to<float>()(current, goal) && std::equal_to<float>()(leading, goal))
            return current;
        leading = dsp::glideStep(leading, goal, a);
        current = dsp::glideStep(current, leading, a);
        return current;
    }

    float value() const noexcept { return current; }
    float target() const noexcept { return goal; }

private:
    float a = 0.0f;
    float goal = 0.0f;
    float leading = 0.0f; // the first one-pole, which the level follows
    float current = 0.0f;
    bool running = false;
};

// A choice that changes only in silence: while the chosen value differs from the one
// that plays, the switch fade falls; at silence the new value is taken and the fade
// rises again. A section that isn't running takes a new value at once.
class SwitchedChoice
{
public:
    // Each way of the fade takes `seconds`. After a change the fade stays silent for
    // `warmUpSeconds` more: what was changed starts from silence and runs unheard until
    // it has settled on the signal.
    void prepare(double rate, int choice, double seconds = 0.008, double warmUpSeconds = 0.0) noexcept
    {
        fade.prepare(rate, seconds);
        warmUpTime = warmUpSeconds;
        warmUp = static_cast<int>(warmUpSeconds * rate);
        applied = requested = choice;
    }
    // Counts the same fade at another rate (the amp's voicing, when the oversampling
    // factor changes): a change under way goes on where it stands, its warm-up included.
    void setRate(double rate) noexcept
    {
        fade.setRate(rate);
        warmUp = static_cast<int>(warmUpTime * rate);
    }
    void request(int choice) noexcept { requested = choice; }

    // The gain for the next sample. At silence the change is made: the new value is
    // taken, then apply() runs.
    template <typename Apply>
    float next(Apply&& apply) noexcept
    {
        const bool waiting = requested != applied;
        const float gain = fade.next(waiting);
        if (waiting && fade.silent())
        {
            applied = requested;
            apply();
            fade.hold(warmUp);
        }
        return gain;
    }

    // For a change that can only be made between chunks (the oversampling factor): the
    // gain for the next sample, changing nothing...
    float nextWithoutChange() noexcept { return fade.next(waiting()); }
    // ...the samples left until the fade is silent, where the chunk is to end...
    int samplesToSilence() const noexcept { return fade.samplesToSilence(); }
    // ...and the change, made at the start of a chunk once silent: apply(new value).
    template <typename Apply>
    void changeIfSilent(Apply&& apply) noexcept
    {
        if (waiting() && fade.silent())
        {
            applied = requested;
            fade.hold(warmUp);
            apply(applied);
        }
    }
    // Right after a change: the fade stays silent for `samples` (at least the warm-up):
    // for something else that changed in the same silence and warms up longer.
    void holdSilence(int samples) noexcept { fade.hold(std::max(warmUp, samples)); }

    // The gain where the fade stands, moving nothing: while something else fades the
    // same signal out (the amp stage's fade for a new oversampling factor), so that the
    // two never fall together, more steeply than either alone...
    float gain() const noexcept { return fade.gain(); }
    // ...and a change that waits, made at once where that other fade is silent: the new
    // value is taken, apply() runs, and the fade starts from silence and warms up as
    // after any change.
    template <typename Apply>
    void changeInSilence(Apply&& apply) noexcept
    {
        if (! waiting())
            return;
        applied = requested;
        fade.settle(true);
        apply();
        fade.hold(warmUp);
    }

    // Takes the chosen value at once, without a fade; true when that changed it.
    bool settle() noexcept
    {
        const bool changed = waiting();
        applied = requested;
        fade.settle();
        return changed;
    }

    bool waiting() const noexcept { return requested != applied; }
    int target() const noexcept { return requested; }
    // Whether the gain is still exactly 1 (a change asked for hasn't moved it yet).
    bool fullyUp() const noexcept { return fade.settled(); }
    // Whether the gain is anything but exactly 1 for now.
    bool fading() const noexcept { return waiting() || ! fade.settled(); }
    int value() const noexcept { return applied; }

private:
    dsp::SwitchFade fade;
    double warmUpTime = 0.0; // seconds of silence after a change...
    int warmUp = 0;          // ...in samples
    int applied = 0, requested = 0;
};
} // namespace velvane
