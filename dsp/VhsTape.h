#pragma once

#include "dsp/Biquad.h"
#include "dsp/DelayRing.h"
#include "dsp/DspUtil.h"

#include <array>
#include <atomic>
#include <cstdint>

// Worn video-tape simulation, the last effect of the chain: wow and flutter (a
// modulated delay), tape saturation and band-limiting, random faults (dropouts, pitch
// jumps, stuck-tape repeats, bit-crushing, stereo faults and static bursts), hiss, hum
// and crackle. It publishes an activity level for the editor's tape light.
//
// All randomness comes from one xorshift32 generator seeded at construction and never
// reseeded: the fault sequence continues across prepare and reset.
//
// Driving it: prepare(rate) when the host prepares (the only call that allocates),
// update(...) whenever a setting changes (every sample while a knob glides),
// process(...) per sample, reset() when the section stops.
// update, process, reset and startEvent never allocate, lock or throw.
class VhsTape
{
public:
    enum class Event
    {
        Dropout,
        PitchJump,
        Repeat,
        BitCrush,
        StereoFault,
        StaticBurst
    };

    // The tape's activity level, 0.15 x amount plus the decaying level of the last
    // events (0 to 1.15); rewritten by every process call, read by the editor.
    std::atomic<float> activity { 0.0f };

    // Ready to run at 48 kHz until prepared for another rate.
    VhsTape() { prepare(48000.0); }

    // Sizes both rings (0.6 s) for the rate, designs the filters again for the last
    // settings and resets. A rate that is not a positive finite number is taken as 48 kHz.
    void prepare(double sampleRate);

    // Clears the rings (in constant time: see DelayRing), the filter states and every
    // running fault; leaves the generator. The input then fades in over 5 ms, so that the
    // empty rings never take in a step.
    void reset() noexcept;

    // amount (wear), wobble and noise, each 0..1 (clamped).
    void update(float amount, float wobble, float noise) noexcept;

    // One stereo sample, in place. A non-finite input is taken as silence so that it
    // never enters a ring.
    void process(float& left, float& right) noexcept;

    // Starts a fault of the given kind and severity (0.15..1) as a random event would,
    // drawing its durations and settings from the generator. A repeat is not started
    // while one runs.
    void startEvent(Event kind, float severity) noexcept;

    int getEventCount() const noexcept { return eventCount; }
    double getSampleRate() const noexcept { return sampleRate; }
    // Calls visit(ring) for each of the two rings, left then right.
    template <typename Visit>
    void forEachRing(Visit&& visit) const
    {
        visit(ringLeft);
        visit(ringRight);
    }

private:
    float uniform() noexcept;
    float bipolar() noexcept { return uniform() * 2.0f - 1.0f; }
    void randomEvent() noexcept;
    // Every setting-dependent value, from settings already brought into range.
    void design(float amount, float wobble, float noise) noexcept;
    // The noise levels, for the amount as it stands.
    void setNoise(float noise) noexcept;
    bool repeatRuns() const noexcept { return repeatCountdown > 0 || repeatMix > 0.0f; }

    double sampleRate = 48000.0;
    velvane::dsp::DelayRing ringLeft, ringRight;
    int ringMask = 0;
    velvane::dsp::RingInputFade inputFade;
    int writeIndex = 0;
    std::uint32_t generator = 6532u;

    float amount = 0.0f, wobble = 0.0f, noise = 0.0f;
    float excess = 0.0f;
    float drive = 1.0f;
    double bandwidthHz = 17600.0;
    float hissLevel = 0.0f, humLevel = 0.0f, crackleLevel = 0.0f;
    float eventRate = 0.0f;

    double wowPhase = 0.0, flutterPhase1 = 0.0, flutterPhase2 = 0.0, humPhase = 0.0, cracklePhase = 0.0;
    float drift = 0.0f, driftTarget = 0.0f, jitter = 0.0f;
    int driftCountdown = 0;
    float pitchOffsetMs = 0.0f, pitchDecay = 0.999f;

    float dropoutGain = 1.0f, dropoutTarget = 1.0f, heldLeft = 0.0f, heldRight = 0.0f;
    int dropoutCountdown = 0;

    int repeatCountdown = 0, repeatLength = 0;
    double repeatOffset = 0.0;
    std::int64_t repeatCounter = 0;
    float repeatMix = 0.0f;

    int crushCountdown = 0;
    float crushPeriod = 1.0f, crushLevels = 256.0f, crushCounter = 0.0f, crushedLeft = 0.0f, crushedRight = 0.0f;

    int stereoCountdown = 0, stereoType = 0;
    float stereoMix = 0.0f;

    int burstCountdown = 0;
    float burstLevel = 0.0f;

    float eventLevel = 0.0f;
    int eventCount = 0;

    float driftCoefficient = 0.0f, jitterCoefficient = 0.0f, repeatAttack = 0.0f, repeatRelease = 0.0f;
    float dropoutCoefficient = 0.0f, stereoCoefficient = 0.0f;

    // 0, 1: tape low-pass (left, right); 2, 3: second tape low-pass; 4, 5: tape
    // high-pass; 6: hiss colour low-pass; 7: hiss high-pass; 8: static-burst peak.
    std::array<Biquad, 9> filters;
};
